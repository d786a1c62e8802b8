// Pre-encoded stream frames and a writer thread that floods a socketpair
// with them, shared by the benchmarks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace pexor::bench {

// One frame as the service sends it: 4-byte big-endian length, then a Scene
// with a timestamp and `detections` detections with every field set.
std::string encode_frame(unsigned detections);

// A connected AF_UNIX stream pair. A thread writes `frame` over and over
// into one end, in chunks of whole frames, until the feeder is destroyed;
// the caller reads the other end. The stream is therefore always at a
// frame boundary after a whole number of frames has been read.
class Feeder {
public:
    explicit Feeder(const std::string &frame);
    ~Feeder();
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    int reader_fd() const { return reader_; }

private:
    void write_loop();

    std::string chunk_;
    int reader_ = -1;
    int writer_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace pexor::bench
