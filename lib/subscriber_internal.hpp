// Full definition of the handle and the library's internal entry points.
// Included by the library and by the tests; never installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pexor_subscriber.h"

struct pexor_subscriber {
    int32_t channel;
    bool receive_empty_hits;
    void *user_data;
    bool running;
    uint32_t session_id;
    int32_t socket_fd;
    pexor_detections_callback detections_cb;
    pexor_teardown_callback teardown_cb;
    uint8_t *buffer;
    uint32_t buffer_size;
    pexor_det_classes *classes;
    // Bytes at the start of `buffer` that may be non-zero (written, or new
    // after a growth) since it was last cleared; all the others are zero.
    uint32_t buffer_used;
};

namespace pexor {

inline constexpr uint32_t kInitialBufferSize = 8192;

}  // namespace pexor

// Internal, not exported.
pexor_det_classes *det_classes_read();
void det_classes_free(pexor_det_classes **classes);
int dbus_error_to_code(const char *error_name);
