// The service stand-in: one bus connection served by one thread. Calls are
// recorded as they arrive; the answer (normal or a scripted error) is chosen
// when the reply goes out, so a delayed call sees the script of that moment.
// A delayed reply is parked, not slept on, so the service keeps answering
// other callers while one waits.
#include "pexor_service/service.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "pexor_bus.hpp"

namespace pexor::standin {

namespace {

// The names come from the interface's description; what the service does
// with them is its own, written apart from the library's.
using pexor::bus::kInterface;
using pexor::bus::kName;
using pexor::bus::kPath;
using pexor::bus::ObjectClasses;
using pexor::bus::SubscribeSocket;
using pexor::bus::UnsubscribeSocket;
using pexor::bus::Version;
constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
constexpr const char *kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char *kScriptedMessage = "Error scripted by the test";

// Monotonic, because parked due times are compared with the deadline from sd_bus_get_timeout(),
// which is an absolute time on the same clock. Mixing in wall-clock time would break the minimum
// taken in serve().
uint64_t now_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct MessageUnref {
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A call whose reply waits for its delay to pass.
struct Parked {
    // Absolute time in now_usec() terms, filled in by park() together with the call reference;
    // callers pass 0 and null for both.
    uint64_t due_usec;
    MessagePtr call;
    std::string member;  // the script key: a method or a property name
    // Used by SubscribeSocket, as is channel; session_id belongs to UnsubscribeSocket. A parked
    // property read leaves the three at their defaults.
    bool empty_hits = false;
    int32_t channel = 0;
    uint32_t session_id = 0;
};

// The near end of a subscriber's socket pair. fd turns to -1 once take_stream() has handed it
// over, but the entry stays, so indexes and session ids remain valid.
struct StreamEnd {
    int fd;
    uint32_t session_id;
};

}  // namespace

struct Service::Impl {
    // Guards the script and the record below. Mutable so that const readers such as calls() can
    // lock it.
    mutable std::mutex mutex;
    // Notified after calls or streams has grown, the two things callers wait for.
    mutable std::condition_variable changed;

    // Script.
    std::vector<ClassEntry> classes{{0, "person"}, {1, "car"}, {2, "bicycle"}};
    uint32_t major = 1, minor = 0;
    // Keyed by method or property name; a missing entry means the normal answer.
    std::map<std::string, std::string> errors;
    std::map<std::string, std::chrono::milliseconds> delays;
    uint32_t next_session_id = 1;
    SubscribeHook on_subscribe;
    UnsubscribeHook on_unsubscribe;
    CallHook on_call;

    // Record.
    std::vector<ReceivedCall> calls;
    // Append-only, in the order the subscribe replies were sent; the position is the index that
    // take_stream() and the subscribe hook use.
    std::vector<StreamEnd> streams;

    // Serving. The bus is touched by the serving thread only while it runs,
    // and by start()/stop() only while it does not.
    sd_bus *bus = nullptr;
    // An eventfd that stop() writes to, so that a poll() with no deadline returns.
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stop_requested{false};
    // Also turns false when the loop ends by itself on a bus or poll error, while the thread still
    // waits to be joined.
    std::atomic<bool> serving{false};
    std::vector<Parked> parked;  // serving thread only

    // Closes the ends nobody took; the ones handed out are -1 here and belong to the caller.
    // ~Service() has stopped the thread by now, so no lock is needed.
    ~Impl() {
        for (const StreamEnd &s : streams) {
            if (s.fd >= 0)
                close(s.fd);
        }
    }

    // Returns a copy, so the caller sends its reply without holding the mutex.
    std::string error_for(const std::string &member) {
        std::lock_guard lock(mutex);
        auto it = errors.find(member);
        return it == errors.end() ? std::string() : it->second;
    }

    std::chrono::milliseconds delay_for(const std::string &member) {
        std::lock_guard lock(mutex);
        auto it = delays.find(member);
        return it == delays.end() ? std::chrono::milliseconds(0) : it->second;
    }

    void record(ReceivedCall call) {
        CallHook hook;
        {
            // The hook is copied under the lock and called after it is released, so it may use the
            // setters and calls(). It runs before the scripted error is looked up, so an error it
            // sets applies to this very call. It must not call stop(), which would make the
            // serving thread join itself.
            std::lock_guard lock(mutex);
            calls.push_back(call);
            hook = on_call;
        }
        changed.notify_all();
        if (hook)
            hook(call);
    }

    // Parks the call if its member is delayed. True when parked.
    bool park(sd_bus_message *m, Parked parked_call) {
        const auto delay = delay_for(parked_call.member);
        // Zero, negative or unset means answer at once.
        if (delay.count() <= 0)
            return false;
        // Milliseconds to microseconds: a delay of 250 is due 250000 after now.
        parked_call.due_usec = now_usec() + static_cast<uint64_t>(delay.count()) * 1000u;
        // The extra reference keeps the message alive after the sd-bus callback returns; the
        // MessagePtr drops it once the call is answered or discarded.
        parked_call.call.reset(sd_bus_message_ref(m));
        parked.push_back(std::move(parked_call));
        return true;
    }

    static int reply_error(sd_bus_message *m, const std::string &name) {
        return sd_bus_reply_method_errorf(m, name.c_str(), "%s", kScriptedMessage);
    }

    int answer_subscribe(sd_bus_message *m, bool empty_hits, int32_t channel) {
        const std::string error = error_for(SubscribeSocket::kName);
        if (!error.empty())
            return reply_error(m, error);

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
            const int e = errno;
            fprintf(stderr, "pexor service stand-in: socketpair: %s\n", strerror(e));
            return sd_bus_reply_method_errorf(m, pexor::bus::error::kInternal, "socketpair: %s", strerror(e));
        }
        uint32_t session;
        {
            std::lock_guard lock(mutex);
            session = next_session_id++;
        }
        // The reply holds its own duplicate of the client's end, so ours goes
        // before the send, and the reply's right after it: an in-process
        // client counting descriptors races only with that last close. The
        // stream is recorded after both, which take_stream() relies on.
        sd_bus_message *reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0)
            r = pexor::bus::append_subscribe_socket_reply(reply, pair[1], session);
        close(pair[1]);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        if (r < 0) {
            close(pair[0]);
            fprintf(stderr, "pexor service stand-in: cannot reply to SubscribeSocket: %s\n", strerror(-r));
            return r;
        }
        std::size_t index;
        SubscribeHook hook;
        {
            std::lock_guard lock(mutex);
            index = streams.size();
            streams.push_back({pair[0], session});
            hook = on_subscribe;
        }
        changed.notify_all();
        if (hook)
            hook(index, empty_hits, channel);
        return 1;
    }

    int answer_unsubscribe(sd_bus_message *m, uint32_t session) {
        const std::string error = error_for(UnsubscribeSocket::kName);
        if (!error.empty())
            return reply_error(m, error);
        const int r = sd_bus_reply_method_return(m, UnsubscribeSocket::kOut);
        if (r < 0)
            return r;
        UnsubscribeHook hook;
        {
            std::lock_guard lock(mutex);
            hook = on_unsubscribe;
        }
        if (hook)
            hook(session);
        return 1;
    }

    int append_property(sd_bus_message *reply, const std::string &property) {
        std::unique_lock lock(mutex);
        if (property == Version::kName)
            return pexor::bus::append_version(reply, major, minor);
        const std::vector<ClassEntry> snapshot = classes;
        lock.unlock();
        std::vector<ObjectClasses::Entry> entries;
        entries.reserve(snapshot.size());
        for (const ClassEntry &c : snapshot)
            entries.push_back({c.id, c.name.c_str()});
        return pexor::bus::append_object_classes(reply, entries);
    }

    // The reply to a parked Properties.Get, built as sd-bus builds it.
    int answer_get(sd_bus_message *m, const std::string &property) {
        const std::string error = error_for(property);
        if (!error.empty())
            return reply_error(m, error);
        sd_bus_message *reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        MessagePtr guard(reply);
        if (r >= 0)
            r = sd_bus_message_open_container(reply, SD_BUS_TYPE_VARIANT,
                                              property == Version::kName ? Version::kType : ObjectClasses::kType);
        if (r >= 0)
            r = append_property(reply, property);
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        return r;
    }

    void answer_parked(Parked &p) {
        int r;
        if (p.member == SubscribeSocket::kName)
            r = answer_subscribe(p.call.get(), p.empty_hits, p.channel);
        else if (p.member == UnsubscribeSocket::kName)
            r = answer_unsubscribe(p.call.get(), p.session_id);
        else
            r = answer_get(p.call.get(), p.member);
        if (r < 0)
            sd_bus_reply_method_errno(p.call.get(), r, nullptr);
    }

    void answer_due() {
        // One reading for the whole pass. With A due at 30 and B at 20, a pass at 40 answers A
        // first if A arrived first.
        const uint64_t now = now_usec();
        // Answered in arrival order; answering may not park anything new.
        std::vector<Parked> due;
        for (auto it = parked.begin(); it != parked.end();) {
            if (it->due_usec <= now) {
                due.push_back(std::move(*it));
                it = parked.erase(it);
            } else {
                ++it;
            }
        }
        for (Parked &p : due)
            answer_parked(p);
    }

    // --- sd-bus callbacks ---

    static int on_subscribe_socket(sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *self = static_cast<Impl *>(userdata);
        ReceivedCall call;
        call.member = SubscribeSocket::kName;
        bool empty_hits = false;
        const int r = pexor::bus::read_subscribe_socket(
            m,
            [&](const char *key, int32_t value) {
                call.options.emplace_back(key, value);
                if (strcmp(key, SubscribeSocket::options::kReceiveEmptyHits) == 0)
                    empty_hits = value != 0;
                return true;
            },
            call.channel);
        if (r < 0)
            return r;
        const int32_t channel = call.channel;
        self->record(std::move(call));

        Parked p{0, nullptr, SubscribeSocket::kName, empty_hits, channel, 0};
        if (self->park(m, std::move(p)))
            return 1;
        return self->answer_subscribe(m, empty_hits, channel);
    }

    static int on_unsubscribe_socket(sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *self = static_cast<Impl *>(userdata);
        ReceivedCall call;
        call.member = UnsubscribeSocket::kName;
        const int r = pexor::bus::read_unsubscribe_socket(m, call.session_id);
        if (r < 0)
            return r;
        const uint32_t session = call.session_id;
        self->record(std::move(call));
        Parked p{0, nullptr, UnsubscribeSocket::kName, false, 0, session};
        if (self->park(m, std::move(p)))
            return 1;
        return self->answer_unsubscribe(m, session);
    }

    static int get_property(sd_bus *bus, const char *, const char *, const char *property, sd_bus_message *reply,
                            void *userdata, sd_bus_error *error) {
        auto *self = static_cast<Impl *>(userdata);
        // GetAll was recorded once by the filter.
        if (sd_bus_message_is_method_call(sd_bus_get_current_message(bus), kProperties, "Get")) {
            ReceivedCall call;
            call.member = "Get";
            call.property = property;
            self->record(std::move(call));
        }
        const std::string scripted = self->error_for(property);
        // Gives the negative errno that makes sd-bus send the scripted error instead of a value.
        if (!scripted.empty())
            return sd_bus_error_set(error, scripted.c_str(), kScriptedMessage);
        return self->append_property(reply, property);
    }

    // Properties.Get of a delayed property is taken here, before sd-bus
    // answers it from the vtable at once; so is Introspect, answered with the
    // interface's description (with its argument names and error names)
    // rather than what sd-bus would write from the vtable. Nothing else is
    // answered here.
    static int filter(sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *self = static_cast<Impl *>(userdata);
        const char *path = sd_bus_message_get_path(m);
        if (!path || strcmp(path, kPath) != 0)
            return 0;
        if (sd_bus_message_is_method_call(m, kIntrospectable, "Introspect") && sd_bus_message_has_signature(m, ""))
            return sd_bus_reply_method_return(m, "s", pexor::bus::kIntrospection);
        if (sd_bus_message_is_method_call(m, kProperties, "GetAll")) {
            const char *interface = nullptr;
            if (sd_bus_message_read(m, "s", &interface) >= 0 && strcmp(interface, kInterface) == 0) {
                ReceivedCall call;
                call.member = "GetAll";
                self->record(std::move(call));
            }
            sd_bus_message_rewind(m, true);
            return 0;
        }
        if (!sd_bus_message_is_method_call(m, kProperties, "Get"))
            return 0;
        const char *interface = nullptr, *property = nullptr;
        const int r = sd_bus_message_read(m, "ss", &interface, &property);
        if (r < 0 || strcmp(interface, kInterface) != 0 ||
            (strcmp(property, ObjectClasses::kName) != 0 && strcmp(property, Version::kName) != 0) ||
            self->delay_for(property).count() <= 0) {
            sd_bus_message_rewind(m, true);
            return 0;
        }
        ReceivedCall call;
        call.member = "Get";
        call.property = property;
        const std::string name = property;
        self->record(std::move(call));
        self->park(m, Parked{0, nullptr, name, false, 0, 0});
        return 1;
    }

    static const sd_bus_vtable *vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD(SubscribeSocket::kName, SubscribeSocket::kIn, SubscribeSocket::kOut, on_subscribe_socket,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD(UnsubscribeSocket::kName, UnsubscribeSocket::kIn, UnsubscribeSocket::kOut,
                          on_unsubscribe_socket, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY(ObjectClasses::kName, ObjectClasses::kType, get_property, 0, 0),
            SD_BUS_PROPERTY(Version::kName, Version::kType, get_property, 0, 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    void serve() {
        while (!stop_requested.load()) {
            // Runs before each dispatch step, so a steady flow of messages cannot hold back
            // replies that have come due.
            answer_due();
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                if (!stop_requested.load())
                    fprintf(stderr, "pexor service stand-in: lost the bus: %s\n", strerror(-r));
                break;
            }
            // There may be more queued work; poll() is reached once sd-bus has nothing left to
            // process.
            if (r > 0)
                continue;

            // UINT64_MAX stands for no deadline and becomes an endless poll(). Otherwise the
            // earliest of sd-bus's own timeout and the parked calls wins.
            uint64_t deadline = UINT64_MAX;
            if (sd_bus_get_timeout(bus, &deadline) < 0)
                deadline = UINT64_MAX;
            for (const Parked &p : parked)
                deadline = std::min(deadline, p.due_usec);
            int timeout_ms = -1;
            if (deadline != UINT64_MAX) {
                const uint64_t now = now_usec();
                // Rounded up so poll() does not wake just short of the deadline and spin: 1500
                // microseconds left gives 2 ms. The cap of 60000 keeps the value within int; a
                // capped wait simply goes round the loop again.
                timeout_ms = deadline <= now ? 0 : static_cast<int>(std::min<uint64_t>((deadline - now + 999) / 1000, 60000));
            }
            pollfd fds[2] = {
                {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                {wake_fd, POLLIN, 0},
            };
            // An interrupted poll() leaves revents at zero, and the loop just starts over.
            if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
                fprintf(stderr, "pexor service stand-in: poll: %s\n", strerror(errno));
                break;
            }
            // Reading resets the eventfd counter; otherwise it would stay readable and poll()
            // would return at once each time.
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                (void)!read(wake_fd, &count, sizeof count);
            }
        }
        serving.store(false);
    }

    void close_bus() {
        // Calls still parked when the service stops are dropped without a reply.
        parked.clear();  // the parked calls hold references to the bus
        // Checked, as is wake_fd, because start() also comes here after failing partway. Flushing
        // lets replies already queued go out before the connection closes.
        if (bus) {
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
        if (wake_fd >= 0) {
            close(wake_fd);
            wake_fd = -1;
        }
    }
};

Service::Service() : impl_(std::make_unique<Impl>()) {}

// The thread uses Impl and must be joined before impl_ is destroyed; destroying a joinable
// std::thread terminates the process.
Service::~Service() { stop(); }

bool Service::start() {
    Impl &d = *impl_;
    // The thread stays joinable until stop(), even if its loop has ended by itself, so a restart
    // needs stop() first; running() tells the two states apart.
    if (d.thread.joinable())
        return true;
    d.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake_fd < 0) {
        fprintf(stderr, "pexor service stand-in: eventfd: %s\n", strerror(errno));
        return false;
    }
    // Names the step under way for the single failure message below.
    const char *step = "connect to the system bus";
    int r = sd_bus_open_system(&d.bus);
    if (r >= 0) {
        step = "add the filter";
        r = sd_bus_add_filter(d.bus, nullptr, Impl::filter, &d);
    }
    if (r >= 0) {
        step = "add the object";
        r = sd_bus_add_object_vtable(d.bus, nullptr, kPath, kInterface, Impl::vtable(), &d);
    }
    if (r >= 0) {
        step = "own the name";
        // Requested last, so a client that sees the name finds the object already in place. With
        // flags 0 the request fails if another connection owns the name.
        r = sd_bus_request_name(d.bus, kName, 0);
    }
    if (r < 0) {
        fprintf(stderr, "pexor service stand-in: cannot %s: %s\n", step, strerror(-r));
        d.close_bus();
        return false;
    }
    // Both flags are set before the thread starts. Setting serving afterwards could overwrite the
    // false that a loop ending early has stored.
    d.stop_requested.store(false);
    d.serving.store(true);
    d.thread = std::thread([&d] { d.serve(); });
    return true;
}

void Service::stop() {
    Impl &d = *impl_;
    if (!d.thread.joinable())
        return;
    // Set before the wake-up write, so the woken loop finds it true.
    d.stop_requested.store(true);
    const uint64_t one = 1;
    (void)!write(d.wake_fd, &one, sizeof one);
    // After the join this thread may touch the bus. Recorded calls, streams and the script
    // survive, so a later start() carries on with the same lists and session counter.
    d.thread.join();
    d.serving.store(false);
    if (d.bus)
        sd_bus_release_name(d.bus, kName);
    d.close_bus();
}

void Service::set_classes(std::vector<ClassEntry> classes) {
    std::lock_guard lock(impl_->mutex);
    impl_->classes = std::move(classes);
}

void Service::set_version(uint32_t major, uint32_t minor) {
    std::lock_guard lock(impl_->mutex);
    impl_->major = major;
    impl_->minor = minor;
}

void Service::set_error(const std::string &member, const std::string &error_name) {
    std::lock_guard lock(impl_->mutex);
    // An empty name restores the normal answer. Property names work as keys just as method names
    // do.
    if (error_name.empty())
        impl_->errors.erase(member);
    else
        impl_->errors[member] = error_name;
}

void Service::set_reply_delay(const std::string &member, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    // Affects calls that arrive later; those already parked keep their due time. Zero switches the
    // delay off.
    impl_->delays[member] = delay;
}

void Service::set_next_session_id(uint32_t id) {
    std::lock_guard lock(impl_->mutex);
    impl_->next_session_id = id;
}

std::vector<ReceivedCall> Service::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

bool Service::wait_for_calls(const std::string &member, std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts from the creation of the service, not from this wait, so earlier calls can satisfy it
    // at once. Property reads are recorded as "Get" or "GetAll", not under the property's name.
    // True means received, not yet answered. On timeout the result is false.
    return impl_->changed.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const ReceivedCall &c : impl_->calls)
            n += c.member == member;
        return n >= count;
    });
}

std::size_t Service::stream_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->streams.size();
}

int Service::take_stream(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Waits for the stream to be recorded, which happens after the subscribe reply has been sent.
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->streams.size() > index; }))
        return -1;
    // Ownership passes to the caller, who must close it. Taking the same index again returns -1,
    // the same value as a timeout.
    const int fd = impl_->streams[index].fd;
    impl_->streams[index].fd = -1;
    return fd;
}

std::optional<uint32_t> Service::stream_session(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    // Does not wait, unlike take_stream(), and still gives the id after the stream has been taken.
    if (index >= impl_->streams.size())
        return std::nullopt;
    return impl_->streams[index].session_id;
}

void Service::set_on_subscribe(SubscribeHook hook) {
    std::lock_guard lock(impl_->mutex);
    // Replacing a hook affects later events; one the serving thread has already copied may still
    // run after this returns. The same holds for the other two hook setters.
    impl_->on_subscribe = std::move(hook);
}

void Service::set_on_unsubscribe(UnsubscribeHook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_unsubscribe = std::move(hook);
}

void Service::set_on_call(CallHook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_call = std::move(hook);
}

bool Service::running() const { return impl_->serving.load(); }

const sd_bus_vtable *Service::vtable() { return Impl::vtable(); }

}  // namespace pexor::standin
