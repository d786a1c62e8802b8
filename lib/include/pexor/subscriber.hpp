// C++20 face of libpexor-subscriber, header only: everything here is inline
// over the C interface of <pexor_subscriber.h>, so the library exports no
// symbol for it and any C++20 compiler can use it with the shipped binary.
//
//   pexor::Subscriber subscriber;
//   pexor::Result r = subscriber.create(channel, [](pexor::Detections frame, pexor::Subscriber &s) {
//       for (const pexor_detection &d : pexor::entries(*frame))
//           std::printf("%s\n", s.class_name(d.det_class).data());
//   });                                     // frame is freed when it goes out of scope
//   if (r) r = subscriber.connect();
//   if (r) r = subscriber.listen();         // blocks; handlers run inside
//   // leaving scope disconnects (if connected) and closes
//
// No operation throws. Results are the library's codes, wrapped in Result.
// The handlers run on the thread that calls listen(), from inside it; an
// exception escaping a handler ends the program (std::terminate), because it
// would otherwise unwind through the library's C frames.
//
// Like the C handle, a Subscriber is for one thread at a time. The one
// cross-context call the library supports is disconnect() from a frame
// handler; from a signal handler, set a flag and act on it in the main flow
// (see examples/subscriber.cpp).
#ifndef PEXOR_SUBSCRIBER_HPP
#define PEXOR_SUBSCRIBER_HPP

#if __cplusplus < 202002L
#error "pexor/subscriber.hpp needs C++20 (std::span): compile with -std=c++20 or later, or link the CMake target PexorSubscriber::pexor-subscriber, which asks for it"
#else  // the rest only where it compiles, so that the message stands alone

#include <pexor_subscriber.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace pexor {

// Releases what the library allocated for the caller with malloc().
struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// One frame, owned by whoever holds it.
using Detections = std::unique_ptr<pexor_detections, FreeDeleter>;

// The entries of a frame, in received order.
inline std::span<const pexor_detection> entries(const pexor_detections &frame) noexcept {
    return {frame.detections, frame.num_detections};
}

// A return code of the library: 0 is success, every other value a failure.
// Besides the PEXOR_SUBSCRIBER_ERR_* codes, disconnect() may carry the bus
// library's own negative errno (see libpexor-subscriber(3)).
class [[nodiscard]] Result {
public:
    constexpr Result() noexcept = default;
    constexpr explicit Result(int code) noexcept : code_(code) {}

    constexpr int code() const noexcept { return code_; }
    constexpr bool ok() const noexcept { return code_ == PEXOR_SUBSCRIBER_OK; }
    constexpr explicit operator bool() const noexcept { return ok(); }
    friend constexpr bool operator==(Result, Result) noexcept = default;

    // What the code means in the library's table (for messages).
    constexpr std::string_view describe() const noexcept {
        switch (code_) {
        case PEXOR_SUBSCRIBER_OK: return "success";
        case PEXOR_SUBSCRIBER_ERR_GENERIC: return "general failure";
        case PEXOR_SUBSCRIBER_ERR_INVALID_SESSION: return "invalid session";
        case PEXOR_SUBSCRIBER_ERR_INVALID_CHANNEL: return "invalid channel";
        case PEXOR_SUBSCRIBER_ERR_UNAUTHORIZED: return "unauthorized";
        case PEXOR_SUBSCRIBER_ERR_INVALID_CONFIGURATION: return "invalid configuration";
        case PEXOR_SUBSCRIBER_ERR_INTERNAL: return "internal failure";
        default: return "bus failure";
        }
    }

private:
    int code_ = PEXOR_SUBSCRIBER_OK;
};

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
};

// The service's version; needs no subscriber. `out` is written only on success.
inline Result get_version(Version &out) noexcept {
    return Result(pexor_subscriber_get_version(&out.major, &out.minor));
}

// One subscription to one input channel. Empty until create() succeeds.
// Movable: the handlers keep working after a move (but not during one).
// While listen() runs, nothing replaces the handle under the listener:
// close(), create() and assigning to the subscriber are refused.
class Subscriber {
public:
    // Gets each frame with the subscriber it arrived on, for class lookups or
    // disconnect(). Must not call close() or destroy the subscriber.
    using FrameHandler = std::function<void(Detections frame, Subscriber &subscriber)>;
    // The service closed the stream; listen() returns next.
    using TeardownHandler = std::function<void()>;

    Subscriber() noexcept = default;
    ~Subscriber() { release(); }

    Subscriber(Subscriber &&other) noexcept : state_(std::move(other.state_)) {
        if (state_)
            state_->owner = this;
    }
    // Refused while this subscriber is listening (from one of its handlers):
    // both subscribers then stay as they were.
    Subscriber &operator=(Subscriber &&other) noexcept {
        if (this != &other && !listening()) {
            release();
            state_ = std::move(other.state_);
            if (state_)
                state_->owner = this;
        }
        return *this;
    }
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Create the handle and read the service's class table (one bus round
    // trip). An empty on_frame drops frames unread by the caller. A subscriber
    // that already holds a handle is released first, as by the destructor.
    // 0, or -7 (no service, no classes, out of memory) leaving it empty; -1
    // while listening (from a handler), changing nothing: listening goes on.
    Result create(int32_t channel, FrameHandler on_frame, TeardownHandler on_teardown = {}) noexcept {
        if (listening())
            return Result(PEXOR_SUBSCRIBER_ERR_GENERIC);
        release();
        auto state = std::unique_ptr<State>(new (std::nothrow) State);
        if (!state)
            return Result(PEXOR_SUBSCRIBER_ERR_INTERNAL);
        state->owner = this;
        state->on_frame = std::move(on_frame);
        state->on_teardown = std::move(on_teardown);
        const int rc = pexor_subscriber_create(&state->handle, state.get(), &Subscriber::frame_trampoline,
                                               &Subscriber::teardown_trampoline, channel);
        if (rc == PEXOR_SUBSCRIBER_OK)
            state_ = std::move(state);
        return Result(rc);
    }

    // Read by the next connect(). -1 when empty.
    Result set_receive_empty_hits(bool receive_empty_hits) noexcept {
        return Result(pexor_subscriber_set_receive_empty_hits(handle(), receive_empty_hits));
    }

    // Subscribe to the channel. -1 when empty or already connected (since
    // the last disconnect(), also when the service has ended the stream:
    // disconnect() releases the old stream socket); -7 on every failure.
    Result connect() noexcept {
        if (!state_ || state_->connected)
            return Result(PEXOR_SUBSCRIBER_ERR_GENERIC);
        const int rc = pexor_subscriber_connect(state_->handle);
        if (rc == PEXOR_SUBSCRIBER_OK)
            state_->connected = true;
        return Result(rc);
    }

    // Block, delivering frames to the handlers, until listening ends (the
    // service closed the stream, disconnect() from a handler, a signal, a
    // read error, an unusable frame). 0 for all of these; -1 when empty;
    // -7 without a stream socket.
    Result listen() noexcept {
        if (!state_)
            return Result(pexor_subscriber_event_listener(nullptr));
        state_->listening = true;
        const int rc = pexor_subscriber_event_listener(state_->handle);
        if (state_)
            state_->listening = false;
        return Result(rc);
    }

    // End the subscription and close the stream socket, whatever the service
    // answers. 0, -1 when empty, or the mapped service error.
    Result disconnect() noexcept {
        if (!state_)
            return Result(PEXOR_SUBSCRIBER_ERR_GENERIC);
        state_->connected = false;
        return Result(pexor_subscriber_disconnect(state_->handle));
    }

    // Release the handle, leaving the subscriber empty. -1 while connected
    // (disconnect() first) or while listening; 0 when already empty.
    Result close() noexcept {
        if (!state_)
            return Result();
        if (state_->connected || listening())
            return Result(PEXOR_SUBSCRIBER_ERR_GENERIC);
        const int rc = pexor_subscriber_close(&state_->handle);
        if (rc == PEXOR_SUBSCRIBER_OK)
            state_.reset();
        return Result(rc);
    }

    bool empty() const noexcept { return !state_; }
    explicit operator bool() const noexcept { return !empty(); }
    // Connected since the last disconnect() (the stream may have ended since).
    bool connected() const noexcept { return state_ && state_->connected; }

    // The class table, in the service's order; valid until close. Empty
    // when the subscriber is.
    std::span<const pexor_det_class> classes() const noexcept {
        if (!state_)
            return {};
        const pexor_det_classes *table = pexor_subscriber_available_det_classes(state_->handle);
        if (!table)
            return {};
        return {table->classes, table->num_classes};
    }

    // The name of a class id, valid until close; "None" for an unknown or
    // negative id, or when the subscriber is empty.
    std::string_view class_name(int32_t det_class) const noexcept {
        if (!state_)
            return "None";
        return pexor_subscriber_det_class_string(state_->handle, det_class);
    }

    // For calls into the C interface. Owned by this object: do not close it.
    pexor_subscriber *native_handle() const noexcept { return handle(); }

private:
    // Kept on the heap so that its address, the library's user data, stays
    // put when the Subscriber moves.
    struct State {
        pexor_subscriber *handle = nullptr;
        Subscriber *owner = nullptr;
        bool connected = false;
        bool listening = false;
        FrameHandler on_frame;
        TeardownHandler on_teardown;
    };

    pexor_subscriber *handle() const noexcept { return state_ ? state_->handle : nullptr; }
    // The listener reads the handle and runs the handlers held in State.
    bool listening() const noexcept { return state_ && state_->listening; }

    // The library refuses to close a running handle; disconnecting first
    // also ends the session at the service when the stream ended by itself.
    void release() noexcept {
        if (!state_)
            return;
        if (state_->connected) {
            state_->connected = false;
            (void)pexor_subscriber_disconnect(state_->handle);
        }
        (void)pexor_subscriber_close(&state_->handle);
        state_.reset();
    }

    static void frame_trampoline(pexor_detections **detections, pexor_subscriber *, void *user_data) noexcept {
        Detections frame(*detections);
        *detections = nullptr;
        auto *state = static_cast<State *>(user_data);
        if (state->on_frame)
            state->on_frame(std::move(frame), *state->owner);
    }

    static void teardown_trampoline(void *user_data) noexcept {
        auto *state = static_cast<State *>(user_data);
        if (state->on_teardown)
            state->on_teardown();
    }

    std::unique_ptr<State> state_;
};

}  // namespace pexor

#endif  // C++20
#endif  // PEXOR_SUBSCRIBER_HPP
