// A record of the public interface as a frame of the capture format, with
// the class names of the subscriber that received it. Header only: the
// tools that subscribe convert alike, each with its own subscriber.
#pragma once

#include <pexor_subscriber.h>

#include <cstdint>

#include "capture/capture.hpp"

namespace pexor::capture {

// `name_of(det_class)` gives the class's name (a const char * or a string).
// The frame's vector is reused, so a caller that keeps one frame allocates
// only when a record has more detections than any before.
template <class NameOf>
void frame_of_record(const pexor_detections &record, NameOf &&name_of, Frame *frame) {
    frame->timestamp = record.timestamp;
    frame->detections.resize(record.num_detections);
    for (uint32_t i = 0; i < record.num_detections; i++) {
        const pexor_detection &from = record.detections[i];
        Detection &to = frame->detections[i];
        to.id = from.id;
        to.det_class = from.det_class;
        to.name = name_of(from.det_class);
        to.score = from.score;
        to.left = from.left;
        to.top = from.top;
        to.right = from.right;
        to.bottom = from.bottom;
    }
}

inline void frame_of_record(const pexor_detections &record, pexor_subscriber *subscriber, Frame *frame) {
    frame_of_record(
        record, [subscriber](int32_t det_class) { return pexor_subscriber_det_class_string(subscriber, det_class); },
        frame);
}

}  // namespace pexor::capture
