// In-process stand-in for the device's detection service. A test starts it
// on its own thread; it owns the service's name on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names and answers exactly the service's interface.
// Everything it answers can be scripted, and every call it receives is
// recorded. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sd_bus_vtable;

namespace pexor::standin {

struct ClassEntry {
    uint32_t id;
    std::string name;
};

struct ReceivedCall {
    std::string member;  // "SubscribeSocket", "UnsubscribeSocket", "Get", "GetAll"
    // SubscribeSocket: the options dictionary in received order.
    std::vector<std::pair<std::string, int32_t>> options;
    int32_t channel = 0;      // SubscribeSocket
    uint32_t session_id = 0;  // UnsubscribeSocket
    std::string property;     // Get: "ObjectClasses" or "Version"
};

class Service {
public:
    Service();
    ~Service();  // stops the service if running
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Connect to the bus, own the name, serve on a thread of its own.
    // Returns once the name is owned; false (with a reason on stderr) on failure.
    bool start();
    // Release the name and end the thread. Open stream ends stay open until
    // taken or the Service is destroyed.
    void stop();

    // --- script (may be changed while running) ---
    void set_classes(std::vector<ClassEntry> classes);  // default: 0 person, 1 car, 2 bicycle
    void set_version(uint32_t major, uint32_t minor);   // default 1.0
    // Answer `member` ("SubscribeSocket", "UnsubscribeSocket", "ObjectClasses",
    // "Version") with this D-Bus error name; an empty name restores normal answers.
    void set_error(const std::string &member, const std::string &error_name);
    // Sleep this long before answering `member` (to test signals during a call).
    void set_reply_delay(const std::string &member, std::chrono::milliseconds delay);
    // Session id answered to the next SubscribeSocket; later ones count up from it.
    void set_next_session_id(uint32_t id);  // default 1

    // --- recorded calls ---
    std::vector<ReceivedCall> calls() const;
    // Wait until at least `count` calls of `member` were received.
    bool wait_for_calls(const std::string &member, std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // --- streams: one per successful SubscribeSocket, in order ---
    std::size_t stream_count() const;
    // Take ownership of the service's end of stream `index` (a connected
    // AF_UNIX stream socket, blocking), waiting up to `timeout` for that
    // subscription to arrive. Returns -1 on timeout. The caller closes it.
    // Once a stream is counted (here or by stream_count()), the service holds
    // no other descriptor of that subscription: an in-process test that
    // counts descriptors right after its client's call returns must wait for
    // this first, since the reply reaches the client just before the service
    // has closed its copies.
    int take_stream(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Called on the service's thread after each successful SubscribeSocket
    // reply was sent, with the stream's index, the RECEIVE_EMPTY_HITS value
    // (false when absent) and the channel. Used by pexor-sim to start writing.
    using SubscribeHook = std::function<void(std::size_t index, bool empty_hits, int32_t channel)>;
    void set_on_subscribe(SubscribeHook hook);

    // Called on the service's thread after a successful UnsubscribeSocket
    // reply was sent, with the session id the caller named.
    using UnsubscribeHook = std::function<void(uint32_t session_id)>;
    void set_on_unsubscribe(UnsubscribeHook hook);

    // Called on the service's thread as each call is recorded, before it is
    // answered (pexor-sim writes its record file from here).
    using CallHook = std::function<void(const ReceivedCall &call)>;
    void set_on_call(CallHook hook);

    // Session id answered with stream `index`; none if there is no such stream.
    std::optional<uint32_t> stream_session(std::size_t index) const;

    // True from a successful start() until stop(), and false as soon as the
    // serving thread lost its bus connection.
    bool running() const;

    // The sd-bus table the service's interface is served from, for tests
    // that hold what it answers against the interface's description.
    static const sd_bus_vtable *vtable();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pexor::standin
