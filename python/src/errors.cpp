/*
 * Turns failures of the subscriber library into Python's ServiceError and finds the words for
 * them. A numeric code is looked up in the bus interface's error table for a short name, the
 * system bus can be asked whether the service is there, and the pieces are joined into one
 * message. Raising needs the GIL, while the question to the bus runs without it.
 */
#include "errors.hpp"

#include <pexor_subscriber.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bus_call.hpp"
#include "held_lines.hpp"
#include "interpreter.hpp"
#include "pexor_bus.hpp"

namespace py = pybind11;

namespace pexor::python {
namespace {

py::object service_error_type() {
    return py::module_::import("pexor._errors").attr("ServiceError");
}

}  // namespace

const char *error_name(int code) {
    // The library's internal code is its own failures too (no bus, a broken
    // reply): it names no error of the service's.
    if (code == PEXOR_SUBSCRIBER_ERR_INTERNAL)
        return nullptr;
    // The service's errors and the library's codes for them, as the bus
    // interface's description gives them.
    for (const pexor::bus::ErrorCode &error : pexor::bus::kErrorCodes)
        if (error.code == code) {
            // Keeps what follows the last dot: "a.b.InvalidChannel" gives "InvalidChannel". The
            // result points into the name itself, so there is nothing to free.
            const char *dot = std::strrchr(error.name, '.');
            return dot ? dot + 1 : error.name;
        }
    return nullptr;
}

void raise_service_error(const std::string &message, int code, const char *name) {
    py::object error = service_error_type()(message, code, name ? py::object(py::str(name)) : py::object(py::none()));
    PyErr_SetObject(service_error_type().ptr(), error.ptr());
    throw py::error_already_set();
}

std::string where_is_the_service() {
    // Destroyed in reverse order: the bus call ends, then the hold on signals, and the GIL is
    // taken back last.
    MaybeRelease unlocked;
    SignalsHeld signals;
    pexor::BusCall call;
    const int r = call.open_system();
    if (r < 0) {
        const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        return std::string("the D-Bus system bus cannot be reached (") + (address ? address : "the default address") +
               "): " + strerror(-r);
    }
    int has_owner = 0;
    const int q = sd_bus_call_method(call.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", call.error.get(), pexor::out(call.reply),
                                     "s", pexor::bus::kName);
    if (q >= 0)
        sd_bus_message_read(call.reply.get(), "b", &has_owner);
    // A query that failed proves nothing about the service, so it falls through to the empty
    // string, which with_reason() leaves out.
    if (q >= 0 && !has_owner)
        return "the detection service is not on the system bus";
    return "";
}

std::string with_reason(std::string message, const std::string &reason, const std::string &lines) {
    if (!reason.empty())
        message += ": " + reason;
    if (!lines.empty())
        message += "\n" + trimmed(lines);
    return message;
}

}  // namespace pexor::python
