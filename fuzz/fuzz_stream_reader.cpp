// Fuzz target: arbitrary bytes as the detection stream. They travel through a
// real socketpair into pexor_subscriber_event_listener; the first input byte
// chooses how the rest is cut into writes (0: one write; n: pieces of n bytes,
// each read before the next is sent, for the first kMaxPieces pieces, then the
// rest at once, so that long inputs stay cheap). The stream model of the
// tests (tests/support/stream_model.hpp) predicts which frames are delivered
// and how listening ends; any difference aborts.
#include <endian.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "stream_model.hpp"
#include "subscriber_internal.hpp"

namespace {

using namespace pexor::test;

// Announcements beyond this only make the reader allocate a buffer that the
// input cannot fill; tests/reliability/malformed.cpp covers those
// lengths. Here they would spend the campaign on allocator work.
constexpr uint32_t kMaxAnnounced = 1u << 20;
constexpr int kMaxPieces = 32;
// Whole inputs are sent at once and must fit the socket's send buffer (about
// 200 KiB); campaigns run with -max_len=65536.
constexpr size_t kMaxInput = 64 * 1024;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "stream reader disagrees with the stream: %s\n", what);
    abort();
}

// Writes the stream in pieces of `piece` bytes, waiting until the reader has
// taken each piece, then ends the stream.
void write_stream(int fd, const uint8_t *data, size_t size, size_t piece, const std::atomic<bool> *reader_done) {
    size_t pos = 0;
    for (int pieces = 0; pos < size; pieces++) {
        if (pieces == kMaxPieces)
            piece = 0;
        const size_t n = piece == 0 ? size - pos : std::min(piece, size - pos);
        const ssize_t written = send(fd, data + pos, n, MSG_NOSIGNAL);
        if (written <= 0)
            break;  // the reader stopped listening and closed its end
        pos += static_cast<size_t>(written);
        if (piece == 0)
            continue;
        int queued = 0;
        while (!reader_done->load() && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
            sched_yield();
    }
    shutdown(fd, SHUT_WR);
}

pexor_subscriber *listening_handle(int fd, Seen *observed) {
    // Built as create builds it, minus the class read, which needs the bus.
    auto *handle = static_cast<pexor_subscriber *>(calloc(1, sizeof(pexor_subscriber)));
    handle->buffer = static_cast<uint8_t *>(calloc(pexor::kInitialBufferSize, 1));
    handle->buffer_size = pexor::kInitialBufferSize;
    handle->classes = static_cast<pexor_det_classes *>(calloc(1, sizeof(pexor_det_classes)));
    handle->classes->num_classes = 1;
    handle->classes->classes = static_cast<pexor_det_class *>(calloc(1, sizeof(pexor_det_class)));
    handle->classes->classes[0].name = strdup("person");
    handle->socket_fd = fd;
    handle->user_data = observed;
    handle->detections_cb = record_frame;
    handle->teardown_cb = count_teardown;
    handle->running = true;
    return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > kMaxInput)
        return 0;
    const size_t piece = data[0];
    const uint8_t *stream = data + 1;
    const size_t stream_size = size - 1;

    const std::optional<Prediction> predicted = predict(stream, stream_size, kMaxAnnounced);
    if (!predicted)
        return -1;  // keep it out of the corpus
    const Prediction &expected = *predicted;

    // libFuzzer's own SIGALRM would interrupt the wait in recv, which ends
    // listening as any signal does. Held back here (and in the writer, which
    // inherits the mask), it runs on libFuzzer's other thread instead.
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("no socketpair");
    std::atomic<bool> reader_done{false};
    std::thread writer;
    if (piece == 0) {
        // Inputs are far below the socket's buffer: no writer thread needed.
        if (stream_size > 0 && send(fds[1], stream, stream_size, MSG_NOSIGNAL) != static_cast<ssize_t>(stream_size))
            fail("stream did not fit the socket buffer");
        shutdown(fds[1], SHUT_WR);
    } else {
        writer = std::thread(write_stream, fds[1], stream, stream_size, piece, &reader_done);
    }

    Seen observed;
    pexor_subscriber *handle = listening_handle(fds[0], &observed);
    const int result = pexor_subscriber_event_listener(handle);
    reader_done = true;
    shutdown(fds[0], SHUT_RD);  // a writer blocked in send gets EPIPE
    if (writer.joinable())
        writer.join();
    close(fds[1]);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);

    if (result != 0)
        fail("listener result");
    if (handle->running)
        fail("still running after the stream was consumed");
    if (observed.records.size() != expected.records.size())
        fail("number of delivered frames");
    if (observed.records != expected.records)
        fail("content of a delivered frame");
    if (observed.teardowns != (expected.end == End::stream_closed ? 1 : 0))
        fail("teardown calls");
    if (handle->buffer_size != expected.buffer_size)
        fail("receive buffer size");

    // Close releases the socket the service ended, with the rest of the handle.
    if (pexor_subscriber_close(&handle) != 0 || handle)
        fail("close");
    return 0;
}
