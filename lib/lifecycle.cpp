// Creating, configuring and releasing a subscriber handle.
#include <unistd.h>

#include <cstdlib>

#include "alloc.hpp"
#include "lines.hpp"
#include "log.hpp"
#include "subscriber_internal.hpp"

using pexor::log_error;
namespace lines = pexor::lines;

namespace {

// A half-built handle goes through close like any other; its running flag is
// clear, so close releases whatever was allocated so far.
void discard(pexor_subscriber **variable, pexor_subscriber *half_built) {
    pexor_subscriber_close(&half_built);
    *variable = nullptr;
}

}  // namespace

extern "C" int pexor_subscriber_create(pexor_subscriber **subscriber, void *user_data,
                                       pexor_detections_callback detections_cb,
                                       pexor_teardown_callback teardown_cb, int32_t channel) {
    if (!subscriber) {
        log_error(lines::kNullSubscriber);
        return PEXOR_SUBSCRIBER_ERR_GENERIC;
    }
    auto *handle = static_cast<pexor_subscriber *>(pexor::lib_calloc(1, sizeof(pexor_subscriber)));
    if (!handle) {
        *subscriber = nullptr;
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    }
    handle->socket_fd = -1;  // zero is a valid descriptor, and close releases what it holds
    handle->buffer = static_cast<uint8_t *>(pexor::lib_calloc(pexor::kInitialBufferSize, 1));
    if (!handle->buffer) {
        discard(subscriber, handle);
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    }
    handle->buffer_size = pexor::kInitialBufferSize;

    handle->classes = det_classes_read();
    if (!handle->classes) {
        log_error(lines::kClassesFailed);
        discard(subscriber, handle);
        return PEXOR_SUBSCRIBER_ERR_INTERNAL;
    }
    handle->user_data = user_data;
    handle->detections_cb = detections_cb;
    handle->teardown_cb = teardown_cb;
    handle->channel = channel;
    handle->receive_empty_hits = false;
    handle->session_id = 0;

    *subscriber = handle;
    return PEXOR_SUBSCRIBER_OK;
}

extern "C" int pexor_subscriber_set_receive_empty_hits(pexor_subscriber *subscriber,
                                                       bool receive_empty_hits) {
    if (!subscriber) {
        log_error(lines::kNullSubscriber);
        return PEXOR_SUBSCRIBER_ERR_GENERIC;
    }
    subscriber->receive_empty_hits = receive_empty_hits;
    return PEXOR_SUBSCRIBER_OK;
}

extern "C" int pexor_subscriber_close(pexor_subscriber **subscriber) {
    if (!subscriber || !*subscriber)
        return PEXOR_SUBSCRIBER_OK;
    pexor_subscriber *handle = *subscriber;
    if (handle->running) {
        log_error(lines::kStillRunning);
        return PEXOR_SUBSCRIBER_ERR_GENERIC;
    }
    // A stream that ended by itself leaves its socket open; nothing could
    // ever close it once the handle is gone.
    if (handle->socket_fd >= 0)
        close(handle->socket_fd);
    std::free(handle->buffer);
    det_classes_free(&handle->classes);
    std::free(handle);
    *subscriber = nullptr;
    return PEXOR_SUBSCRIBER_OK;
}
