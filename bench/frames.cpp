#include "frames.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "scene.hpp"  // tests/support

namespace pexor::bench {

std::string encode_frame(unsigned detections) {
    test::SceneData scene{1'765'000'000'000'000ULL, {}};
    for (unsigned i = 0; i < detections; i++) {
        // Values typical of a 1080p scene: boxes somewhere in the frame,
        // tracked object ids in the thousands, scores as percentages.
        const float left = 0.1f + 0.0007f * static_cast<float>(i % 1000);
        const float top = 0.2f + 0.0005f * static_cast<float>(i % 1000);
        scene.detections.push_back({left, top, left + 0.05f, top + 0.08f, 1000 + i, i % 10, 50 + i % 50});
    }
    return test::frame(test::encode(scene));
}

Feeder::Feeder(const std::string &frame) {
    // About 64 KiB of whole frames per send keeps the socket full with few
    // writer wake-ups.
    const size_t copies = frame.size() >= 65536 ? 1 : 65536 / frame.size();
    chunk_.reserve(copies * frame.size());
    for (size_t i = 0; i < copies; i++)
        chunk_ += frame;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        perror("socketpair");
        std::abort();
    }
    reader_ = fds[0];
    writer_ = fds[1];
    thread_ = std::thread([this] { write_loop(); });
}

Feeder::~Feeder() {
    stop_ = true;
    // The writer may be blocked on a full socket: shutting down the reading
    // side makes its send fail and the thread end.
    shutdown(reader_, SHUT_RDWR);
    thread_.join();
    close(reader_);
    close(writer_);
}

void Feeder::write_loop() {
    while (!stop_.load(std::memory_order_relaxed)) {
        size_t sent = 0;
        while (sent < chunk_.size()) {
            const ssize_t n = send(writer_, chunk_.data() + sent, chunk_.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }
}

}  // namespace pexor::bench
