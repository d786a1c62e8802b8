// A frame of the capture format as the service sends it on the stream.
#include <endian.h>

#include <cstring>
#include <vector>

#include "capture.hpp"
#include "pexor.pb-c.h"

namespace pexor::capture {

// Replaces the content of `bytes` with a big-endian 32-bit length and the packed scene. The length
// counts the scene alone: a scene of 300 bytes gives 304 bytes that begin 00 00 01 2C. Detection
// names are not put into the scene.
void framed_scene_into(std::string &bytes, const Frame &frame) {
    // Kept between calls: a replay frames every line it sends.
    thread_local std::vector<PEXOR__Detection> storage;
    thread_local std::vector<PEXOR__Detection *> pointers;
    const std::size_t n = frame.detections.size();
    // Both vectors get their full size before the loop, since growing `storage` later would leave
    // the addresses in `pointers` dangling.
    storage.resize(n);
    pointers.resize(n);
    for (std::size_t i = 0; i < n; i++) {
        const Detection &from = frame.detections[i];
        PEXOR__Detection &d = storage[i];
        pexor__detection__init(&d);
        d.has_left = d.has_top = d.has_right = d.has_bottom = 1;
        d.left = from.left;
        d.top = from.top;
        d.right = from.right;
        d.bottom = from.bottom;
        // An id or class of -1 is sent as an absent field. Other negative values go out modulo
        // 2^32: -2 becomes 4294967294.
        d.has_id = from.id != -1;
        d.id = static_cast<uint32_t>(from.id);
        d.has_det_class = from.det_class != -1;
        d.det_class = static_cast<uint32_t>(from.det_class);
        d.has_score = 1;
        d.score = from.score;
        pointers[i] = &d;
    }
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = 1;
    scene.timestamp = frame.timestamp;
    scene.n_detections = n;
    scene.detections = pointers.data();
    const std::size_t size = pexor__scene__get_packed_size(&scene);
    bytes.resize(4 + size);
    const uint32_t prefix = htobe32(static_cast<uint32_t>(size));
    std::memcpy(bytes.data(), &prefix, 4);
    pexor__scene__pack(&scene, reinterpret_cast<uint8_t *>(bytes.data() + 4));
}

std::string framed_scene(const Frame &frame) {
    std::string bytes;
    framed_scene_into(bytes, frame);
    return bytes;
}

}  // namespace pexor::capture
