#include "frames.hpp"

#include <endian.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pexor.pb-c.h"

namespace pexor::bench {

std::string encode_frame(unsigned detections) {
    std::vector<PEXOR__Detection> items(detections);
    std::vector<PEXOR__Detection *> pointers(detections);
    for (unsigned i = 0; i < detections; i++) {
        PEXOR__Detection &d = items[i];
        pexor__detection__init(&d);
        // Values typical of a 1080p scene: boxes somewhere in the frame,
        // tracked object ids in the thousands, scores as percentages.
        d.has_left = d.has_top = d.has_right = d.has_bottom = true;
        d.left = 0.1f + 0.0007f * static_cast<float>(i % 1000);
        d.top = 0.2f + 0.0005f * static_cast<float>(i % 1000);
        d.right = d.left + 0.05f;
        d.bottom = d.top + 0.08f;
        d.has_id = d.has_det_class = d.has_score = true;
        d.id = 1000 + i;
        d.det_class = i % 10;
        d.score = 50 + i % 50;
        pointers[i] = &d;
    }
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = true;
    scene.timestamp = 1'765'000'000'000'000ULL;
    scene.n_detections = detections;
    scene.detections = detections ? pointers.data() : nullptr;

    const size_t size = pexor__scene__get_packed_size(&scene);
    std::string frame(4 + size, '\0');
    const uint32_t prefix = htobe32(static_cast<uint32_t>(size));
    frame.replace(0, 4, reinterpret_cast<const char *>(&prefix), 4);
    pexor__scene__pack(&scene, reinterpret_cast<uint8_t *>(frame.data() + 4));
    return frame;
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
