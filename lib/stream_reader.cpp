// Reading the detection stream: length-prefixed Scene messages, one record
// per frame handed to the caller.
#include <endian.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alloc.hpp"
#include "lines.hpp"
#include "log.hpp"
#include "pexor.pb-c.h"
#include "subscriber_internal.hpp"

using pexor::log_error;
using pexor::log_info;
namespace lines = pexor::lines;

namespace {

// Everything but a successful receive: kept out of line so the per-frame
// path stays a plain recv. `reader` is the function whose recv it was.
[[gnu::cold, gnu::noinline]] int read_failed(pexor_subscriber *subscriber, ssize_t n, const char *reader) {
    if (n < 0) {
        const int error = errno;
        if (error == EINTR)
            log_info(lines::kInterrupted, reader);
        else
            log_error(lines::kReadFailed, strerror(error));
        errno = 0;
        return -1;
    }
    log_info(lines::kStreamEnded);
    subscriber->running = false;
    if (subscriber->teardown_cb)
        subscriber->teardown_cb(subscriber->user_data);
    return -1;
}

// One recv: the count received (1 to length), or -1 when listening ends.
inline int socket_read(pexor_subscriber *subscriber, uint8_t *buffer, uint32_t length) {
    const ssize_t n = recv(subscriber->socket_fd, buffer, length, 0);
    if (n > 0) [[likely]]
        return static_cast<int>(n);
    return read_failed(subscriber, n, lines::kSocketReader);
}

// A stream socket may hand over any frame, prefix included, in pieces.
bool read_exact(pexor_subscriber *subscriber, uint8_t *destination, uint32_t length) {
    uint32_t received = 0;
    while (received < length) {
        const int n = socket_read(subscriber, destination + received, length - received);
        if (n < 0)
            return false;
        received += static_cast<uint32_t>(n);
    }
    return true;
}

bool grow_buffer(pexor_subscriber *subscriber, uint32_t length) {
    auto *grown = static_cast<uint8_t *>(pexor::lib_realloc(subscriber->buffer, length));
    if (!grown)
        return false;  // the old buffer and its size stay valid
    subscriber->buffer = grown;
    subscriber->buffer_size = length;
    return true;
}

// False when a required field is absent; the record is then incomplete.
bool fill_record(const PEXOR__Scene *scene, pexor_detections *record) {
    if (!scene->has_timestamp)
        return false;
    record->timestamp = scene->timestamp;
    record->num_detections = static_cast<uint32_t>(scene->n_detections);
    for (size_t i = 0; i < scene->n_detections; i++) {
        const PEXOR__Detection *d = scene->detections[i];
        if (!d->has_left || !d->has_top || !d->has_right || !d->has_bottom)
            return false;
        record->detections[i] = pexor_detection{
            d->left,
            d->top,
            d->right,
            d->bottom,
            d->has_id ? static_cast<int32_t>(d->id) : -1,
            d->has_det_class ? static_cast<int32_t>(d->det_class) : -1,
            d->has_score ? d->score : 0u,
        };
    }
    return true;
}

// Reads, decodes and delivers one frame. False when listening ends.
bool deliver_frame(pexor_subscriber *subscriber) {
    uint32_t prefix = 0;
    if (!read_exact(subscriber, reinterpret_cast<uint8_t *>(&prefix), sizeof prefix))
        return false;
    const uint32_t length = be32toh(prefix);
    if (length > subscriber->buffer_size && !grow_buffer(subscriber, length)) {
        log_error(lines::kNoBufferGrowth, length);
        subscriber->running = false;
        return false;
    }
    // Covers the payload and, after a growth, the new part, which is then
    // cleared with it when the next frame starts: clearing it now would
    // touch all of what a damaged length near 4 GiB reserved.
    subscriber->buffer_used = length;
    if (length > 0 && !read_exact(subscriber, subscriber->buffer, length))
        return false;

    PEXOR__Scene *scene = pexor__scene__unpack(nullptr, length, subscriber->buffer);
    if (!scene) {
        log_error(lines::kUndecodable);
        subscriber->running = false;
        return false;
    }
    const size_t count = scene->n_detections;
    auto *record = static_cast<pexor_detections *>(
        pexor::lib_malloc(sizeof(pexor_detections) + count * sizeof(pexor_detection)));
    if (!record) {
        log_error(lines::kNoRecord);
        pexor__scene__free_unpacked(scene, nullptr);
        subscriber->running = false;
        return false;
    }
    const bool complete = fill_record(scene, record);
    pexor__scene__free_unpacked(scene, nullptr);
    if (!complete) {
        log_error(lines::kRejected);
        std::free(record);
        subscriber->running = false;
        return false;
    }
    if (subscriber->detections_cb) {
        pexor_detections *handed_over = record;
        subscriber->detections_cb(&handed_over, subscriber, subscriber->user_data);
    } else {
        std::free(record);
    }
    return true;
}

}  // namespace

extern "C" int pexor_subscriber_event_listener(pexor_subscriber *subscriber) {
    if (!subscriber) {
        log_error(lines::kNullSubscriber);
        return PEXOR_SUBSCRIBER_ERR_GENERIC;
    }
    while (subscriber->running) {
        // Every frame starts on an all-zero buffer. Only what the last frame
        // wrote can be non-zero: clearing all of a buffer that one big frame
        // grew would cost every later small frame that buffer's size.
        memset(subscriber->buffer, 0, subscriber->buffer_used);
        subscriber->buffer_used = 0;
        if (subscriber->socket_fd == -1) {
            log_error(lines::kBadSocket);
            return PEXOR_SUBSCRIBER_ERR_INTERNAL;
        }
        if (!deliver_frame(subscriber))
            break;
    }
    return PEXOR_SUBSCRIBER_OK;
}
