// The least a caller can do with the library: subscribe, listen, free every
// record, and stop when the service ends the stream. The reference the
// client is measured against end to end. Prints the frames received.
#include <cstdio>
#include <cstdlib>

#include "pexor_subscriber.h"

namespace {

struct Counts {
    unsigned long long frames = 0;
    unsigned long long detections = 0;
};

void count_and_free(pexor_detections **detections, pexor_subscriber *, void *user_data) {
    auto *counts = static_cast<Counts *>(user_data);
    counts->frames++;
    counts->detections += (*detections)->num_detections;
    std::free(*detections);
    *detections = nullptr;
}

}  // namespace

int main() {
    Counts counts;
    pexor_subscriber *subscriber = nullptr;
    if (pexor_subscriber_create(&subscriber, &counts, count_and_free, nullptr, 0) != 0)
        return 1;
    if (pexor_subscriber_connect(subscriber) != 0) {
        pexor_subscriber_close(&subscriber);
        return 1;
    }
    pexor_subscriber_event_listener(subscriber);
    if (pexor_subscriber_close(&subscriber) != 0) {
        pexor_subscriber_disconnect(subscriber);
        pexor_subscriber_close(&subscriber);
    }
    std::printf("frames=%llu detections=%llu\n", counts.frames, counts.detections);
    return 0;
}
