// The service's object class table: read once at create, released at close.
#include <cstdlib>
#include <cstring>

#include "alloc.hpp"
#include "bus_call.hpp"
#include "lines.hpp"
#include "log.hpp"
#include "pexor_bus.hpp"
#include "subscriber_internal.hpp"

using pexor::log_error;
namespace lines = pexor::lines;

namespace {

constexpr const char *kNone = "None";

// Appends one entry per dictionary entry of the reply. On failure the table
// keeps what it holds so far, consistent with num_classes, for the caller
// to release whole.
bool read_entries(sd_bus_message *reply, pexor_det_classes *table) {
    const int r = pexor::bus::read_object_classes(reply, [table](uint32_t id, const char *name) {
        auto *grown = static_cast<pexor_det_class *>(pexor::lib_realloc(
            table->classes, (static_cast<size_t>(table->num_classes) + 1) * sizeof(pexor_det_class)));
        if (!grown) {
            log_error(lines::kNoClassArray);
            return false;
        }
        table->classes = grown;
        const size_t length = strlen(name);
        auto *copy = static_cast<char *>(pexor::lib_malloc(length + 1));
        if (!copy) {
            log_error(lines::kNoClassName);
            return false;
        }
        memcpy(copy, name, length + 1);
        table->classes[table->num_classes] = pexor_det_class{id, copy};
        table->num_classes++;
        return true;
    });
    // 0: an allocation failed, and said so.
    if (r < 0)
        log_error(lines::kPropertiesReadFailed, strerror(-r));
    return r > 0;
}

}  // namespace

pexor_det_classes *det_classes_read() {
    pexor::BusCall bus;
    if (bus.open_system() < 0)
        return nullptr;
    int r = sd_bus_get_property(bus.bus.get(), pexor::bus::kName, pexor::bus::kPath, pexor::bus::kInterface,
                                pexor::bus::ObjectClasses::kName, bus.error.get(), pexor::out(bus.reply),
                                pexor::bus::ObjectClasses::kType);
    if (r < 0) {
        log_error(lines::kPropertiesGetFailed, strerror(-r));
        return nullptr;
    }
    auto *table = static_cast<pexor_det_classes *>(pexor::lib_calloc(1, sizeof(pexor_det_classes)));
    if (!table) {
        log_error(lines::kNoObjectClasses);
        return nullptr;
    }
    if (!read_entries(bus.reply.get(), table)) {
        det_classes_free(&table);
        return nullptr;
    }
    if (table->num_classes == 0) {
        log_error(lines::kNoDetectionClasses);
        det_classes_free(&table);
        return nullptr;
    }
    return table;
}

void det_classes_free(pexor_det_classes **classes) {
    pexor_det_classes *table = *classes;
    if (!table) {
        log_error(lines::kAlreadyFreed);
        return;
    }
    for (uint32_t i = 0; i < table->num_classes; i++)
        std::free(table->classes[i].name);
    std::free(table->classes);
    std::free(table);
    *classes = nullptr;
}

extern "C" const pexor_det_classes *pexor_subscriber_available_det_classes(pexor_subscriber *subscriber) {
    if (!subscriber) {
        log_error(lines::kNullSubscriber);
        return nullptr;
    }
    if (!subscriber->classes) {
        log_error(lines::kClassesNotSet);
        return nullptr;
    }
    return subscriber->classes;
}

extern "C" const char *pexor_subscriber_det_class_string(pexor_subscriber *subscriber, int32_t det_class) {
    if (!subscriber) {
        log_error(lines::kNullSubscriber);
        return kNone;
    }
    if (det_class < 0 || !subscriber->classes)
        return kNone;
    const pexor_det_classes *table = subscriber->classes;
    const uint32_t n = table->num_classes;
    if (n == 0)
        return kNone;
    const auto id = static_cast<uint32_t>(det_class);
    // Start at the slot the id would hold in a table numbered 0..n-1, then
    // wrap around; stepping instead of adding keeps the slot from overflowing.
    uint32_t slot = id % n;
    for (uint32_t k = 0; k < n; k++) {
        if (table->classes[slot].id == id)
            return table->classes[slot].name;
        if (++slot == n)
            slot = 0;
    }
    return kNone;
}
