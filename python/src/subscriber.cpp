// pexor.Subscriber: one subscription, read by a thread of its own (stream.hpp).
#include <pybind11/pybind11.h>

#include <pexor_subscriber.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "errors.hpp"
#include "held_lines.hpp"
#include "interpreter.hpp"
#include "lines.hpp"
#include "slots.hpp"
#include "stream.hpp"
#include "values.hpp"

namespace pexor::python {
namespace {

py::object make_frame(const Scene &scene, const Names &names) {
    py::tuple detections(scene.detections.size());
    for (std::size_t i = 0; i < scene.detections.size(); i++) {
        const pexor_detection &d = scene.detections[i];
        py::object one = new_detection(d.id, d.det_class, names.of(d.det_class), d.score, d.left, d.top, d.right,
                                       d.bottom);
        PyTuple_SET_ITEM(detections.ptr(), static_cast<Py_ssize_t>(i), one.release().ptr());
    }
    return frame_object(Frame{scene.timestamp, std::move(detections)});
}

class Subscriber;

// Every Subscriber of this process, for what has to reach them all: the
// end of the interpreter and fork. Changed and read with the GIL held;
// never destroyed, since it is used at exit.
std::unordered_set<Subscriber *> &live_subscribers() {
    static auto *live = new std::unordered_set<Subscriber *>;
    return *live;
}

class Subscriber {
public:
    Subscriber(int32_t channel, bool empty_hits) : listed_(this), channel_(channel), empty_hits_(empty_hits) {
        fill_closed_standard_descriptors();
        stream_ = std::make_unique<Stream>(channel, empty_hits);
        pexor::common::Result opened;
        std::string lines;
        {
            HeldLines held;
            {
                MaybeRelease unlocked;
                SignalsHeld signals;
                opened = stream_->open();
            }
            lines = held.text();
        }
        if (opened.outcome == pexor::common::Outcome::kCreateFailed) {
            const std::string reason = where_is_the_service();
            raise_service_error(with_reason("cannot create a subscriber", reason, lines), opened.code, nullptr);
        }
        if (opened.outcome != pexor::common::Outcome::kSubscribed)
            refused(opened.code, lines);
        read_classes();
        subscribed_ = true;
    }

    ~Subscriber() { end(); }

    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    py::dict classes() const { return classes_.attr("copy")(); }
    int32_t channel() const { return channel_; }
    bool empty_hits() const { return empty_hits_; }
    bool subscribed() const { return subscribed_; }

    py::object next() {
        if (forked_from_)
            throw std::runtime_error("this pexor.Subscriber belongs to process " + std::to_string(forked_from_) +
                                     ", which forked this one; a forked process cannot read or end its parent's "
                                     "subscription: make a new pexor.Subscriber in this process");
        if (!subscribed_)
            throw py::stop_iteration();
        bool expected = false;
        if (!in_next_.compare_exchange_strong(expected, true))
            throw std::runtime_error("this subscriber is being read by another thread");
        // The lock and the notification only for a close() that waits: taken
        // for every frame, the lock is the reader's, once a frame too.
        struct Leave {
            Subscriber *s;
            ~Leave() {
                s->in_next_ = false;
                if (s->closers_waiting_ > 0) {
                    std::lock_guard lock(s->stream_->mutex);
                    s->stream_->frames_ready.notify_all();
                }
            }
        } leave{this};

        if (next_in_batch_ < batch_.size())
            return take();
        start_reader();
        Stream &s = *stream_;
        for (;;) {
            bool done = false, interrupted = false, reader_waits = false;
            {
                MaybeRelease unlocked;
                std::unique_lock lock(s.mutex);
                const auto ready = [&s] { return !s.queue.empty() || s.reader_done || s.interrupted; };
                if (!ready()) {
                    s.consumer_waiting = true;
                    s.frames_ready.wait_for(lock, kSignalCheck, ready);
                    s.consumer_waiting = false;
                }
                // Everything queued at once: one lock for the whole batch.
                if (!s.queue.empty()) {
                    for (Scene &used : batch_)
                        s.spare.push_back(std::move(used));
                    batch_.clear();
                    batch_.swap(s.queue);
                    next_in_batch_ = 0;
                    reader_waits = s.reader_waiting;
                }
                done = s.reader_done;
                interrupted = s.interrupted;
                lock.unlock();
                if (reader_waits)
                    s.space_free.notify_one();
            }
            if (next_in_batch_ < batch_.size())
                return take();
            if (interrupted)
                throw py::stop_iteration();
            if (done)
                finish();  // raises
            if (PyErr_CheckSignals() != 0) {
                py::error_already_set pending;
                end();
                throw pending;
            }
        }
    }

    // Ends the subscription; from another thread too, where a waiting
    // __next__ then stops.
    void close() {
        if (!subscribed_)
            return;
        if (in_next_) {
            MaybeRelease unlocked;
            stream_->interrupt();
            std::unique_lock lock(stream_->mutex);
            // Counted before in_next_ is looked at (both sequentially
            // consistent): a __next__ that ends after the look sees the count.
            closers_waiting_++;
            stream_->frames_ready.wait(lock, [this] { return !in_next_; });
            closers_waiting_--;
        }
        end();
    }

    // Makes a __next__ waiting on another thread stop, without waiting for
    // it: for pexor.frames(), whose waits hold the executor's threads that
    // its close() then needs.
    void stop_waiting() {
        if (subscribed_)
            stream_->interrupt();
    }

    // In a child made by fork: the reader thread and the session are the
    // parent's. The child must neither wait for that thread nor end that
    // session, nor take the stream's lock, which a thread it does not have
    // may have held at the fork; it leaves them all alone.
    void forget_in_child(pid_t parent) {
        forked_from_ = parent;
        subscribed_ = false;
        if (reader_.joinable())
            (void)new std::thread(std::move(reader_));  // never joined, never destroyed
        (void)stream_.release();
        batch_.clear();
        next_in_batch_ = 0;
    }

private:
    // Listed for as long as the object exists, also when its constructor
    // fails after this.
    struct Listed {
        explicit Listed(Subscriber *s) : s(s) { live_subscribers().insert(s); }
        ~Listed() { live_subscribers().erase(s); }
        Listed(const Listed &) = delete;
        Listed &operator=(const Listed &) = delete;
        Subscriber *s;
    };

    void read_classes() {
        const pexor_det_classes *table = pexor_subscriber_available_det_classes(stream_->subscriber());
        if (!table)
            return;
        for (uint32_t i = 0; i < table->num_classes; i++) {
            py::str name(table->classes[i].name);
            classes_[py::int_(table->classes[i].id)] = name;
            names_.add(table->classes[i].id, name);
        }
    }

    // The service refused the subscription: `lines` are the library's of
    // the attempt.
    [[noreturn]] void refused(int rc, const std::string &lines) {
        // The service's error, as the library names it in its closing line.
        int code = rc;
        static constexpr std::string_view kClosing = pexor::lines::text_before_value(pexor::lines::kConnectFailed);
        const auto at = lines.rfind(kClosing);
        if (at != std::string::npos)
            code = std::atoi(lines.c_str() + at + kClosing.size());
        std::string reason;
        if (code == PEXOR_SUBSCRIBER_ERR_INTERNAL || code == PEXOR_SUBSCRIBER_ERR_GENERIC)
            reason = where_is_the_service();
        const char *name = error_name(code);
        std::string message = "cannot subscribe to channel " + std::to_string(channel_);
        if (name)
            message += std::string(": the service answered ") + name;
        raise_service_error(with_reason(message, reason, lines), code, name);
    }

    void start_reader() {
        if (reader_.joinable())
            return;
        install_wake_handler_once();
        Stream *s = stream_.get();
        reader_ = std::thread([s] { s->read(); });
    }

    void stop_reader() {
        if (!reader_.joinable())
            return;
        Stream &s = *stream_;
        s.request_stop();
        std::unique_lock lock(s.mutex);
        s.frames_ready.wait(lock, [&s] { return s.reader_done; });
        lock.unlock();
        reader_.join();
    }

    // Stops reading, unsubscribes (the service's record shows the session:
    // the reader's last act, or here when no reader ever ran), and drops
    // what was queued.
    void end() {
        if (!subscribed_)
            return;
        subscribed_ = false;
        {
            MaybeRelease unlocked;
            if (!reader_.joinable()) {
                HeldLines held;
                SignalsHeld signals;
                stream_->end_unread();
            }
            stop_reader();
            std::string lines;
            {
                std::lock_guard lock(stream_->mutex);
                stream_->queue.clear();
                lines.swap(stream_->reader_lines);
            }
            // The listener's note on our own wake-up is no news to anyone.
            drop_line(lines, interrupted_line());
            write_fd2(lines.data(), lines.size());
        }
        batch_.clear();
        next_in_batch_ = 0;
    }

    // The listener returned on its own: the stream ended or broke off.
    [[noreturn]] void finish() {
        bool ended;
        std::string lines;
        {
            std::lock_guard lock(stream_->mutex);
            ended = stream_->ended;
            lines = stream_->reader_lines;
            stream_->reader_lines.clear();
        }
        write_fd2(lines.data(), lines.size());
        end();
        if (ended)
            throw py::stop_iteration();
        raise_service_error(with_reason("the stream broke off", "", lines), PEXOR_SUBSCRIBER_ERR_INTERNAL, nullptr);
    }

    // The reader wrote the batch on another core: each scene's first read
    // here missed the cache, a third of the time spent making its frame.
    // The next scene's detections and the one after's bounds are fetched
    // while this frame is made and used.
    py::object take() {
        const std::size_t i = next_in_batch_++;
        if (i + 2 < batch_.size())
            __builtin_prefetch(&batch_[i + 2]);
        if (i + 1 < batch_.size())
            prefetch(batch_[i + 1]);
        return make_frame(batch_[i], names_);
    }

    static void prefetch(const Scene &scene) {
        const auto *at = reinterpret_cast<const char *>(scene.detections.data());
        const auto *end = reinterpret_cast<const char *>(scene.detections.data() + scene.detections.size());
        for (; at < end; at += 64)
            __builtin_prefetch(at);
    }

    Listed listed_;
    int32_t channel_;
    bool empty_hits_;
    pid_t forked_from_ = 0;  // in a forked child: the parent that subscribed
    std::unique_ptr<Stream> stream_;
    py::dict classes_;
    Names names_;
    bool subscribed_ = false;
    std::atomic<bool> in_next_{false};
    std::atomic<int> closers_waiting_{0};  // close() calls waiting for in_next_ to clear
    std::thread reader_;
    std::vector<Scene> batch_;  // taken from the queue; handed out up to next_in_batch_
    std::size_t next_in_batch_ = 0;
};

// The end of the interpreter (atexit): every session ends while threads can
// still run. A daemon thread waiting in __next__ is made to give up first;
// left waiting, it would be killed inside the module when the interpreter is
// torn down. Each subscriber is held by a reference of its own meanwhile:
// the thread that reads it runs while close() waits, and may drop the last
// other reference.
void close_all_at_exit() {
    std::vector<py::object> all;
    for (Subscriber *s : live_subscribers())
        all.push_back(py::cast(s, py::return_value_policy::reference));
    for (py::object &s : all)
        s.cast<Subscriber &>().close();
}

// os.register_at_fork(after_in_child=...).
void forget_all_in_child() {
    const pid_t parent = getppid();
    for (Subscriber *s : live_subscribers())
        s->forget_in_child(parent);
}

PyObject *subscriber_iternext(PyObject *self) {
    return python_slot([self] { return made<Subscriber>(self).next().release().ptr(); });
}

}  // namespace

void bind_subscriber(py::module_ &m) {
    py::class_<Subscriber> subscriber_class = py::class_<Subscriber>(m, "Subscriber", R"(A subscription to one input channel of the detection service.

Subscriber(channel=0, empty_hits=False) reads the service's class table and
subscribes; it raises pexor.ServiceError when either fails (no bus, no
service, or the service's refusal: e.code, e.name). Iterating yields one
pexor.Frame per frame, blocking (with the GIL released) until the next one
arrives; the iteration ends when the service ends the stream, and raises
pexor.ServiceError when the stream breaks off (an unusable frame, a failed
read). Resubscribing is the caller's: make a new Subscriber.

The subscription ends at the service (UnsubscribeSocket) on close(), on
leaving a with block in any way, when an exception such as KeyboardInterrupt
leaves the iteration, when the stream has ended, and when the object is
garbage-collected.

One thread reads a subscriber at a time; close() may come from any thread
and makes a waiting iteration stop. Subscribers still open at interpreter
exit are closed then. In a child of os.fork() the parent's subscribers are
inert: iterating raises RuntimeError, close() does nothing, and the child
never ends the parent's session.)")
        .def(py::init<int32_t, bool>(), py::kw_only(), py::arg("channel") = 0, py::arg("empty_hits") = false)
        .def_property_readonly("classes", checked(&Subscriber::classes),
                               "The service's class table as a new dict {id: name} (a copy).")
        .def_property_readonly("channel", checked(&Subscriber::channel), "The input channel.")
        .def_property_readonly("empty_hits", checked(&Subscriber::empty_hits), "Whether frames without detections come too.")
        .def_property_readonly("subscribed", checked(&Subscriber::subscribed),
                               "True until the subscription has ended (close, stream end, error).")
        .def("__iter__", [](py::handle self) {
            made<Subscriber>(self);
            return self;
        })
        .def("__next__", checked(&Subscriber::next), "The next frame; blocks until it arrives.")
        .def("close", checked(&Subscriber::close), "End the subscription at the service. Idempotent.")
        .def("_stop_waiting", checked(&Subscriber::stop_waiting),
             "Make a __next__ waiting on another thread end the iteration; returns at once.")
        .def("__enter__", [](py::handle self) {
            made<Subscriber>(self);
            return self;
        })
        .def("__exit__", [](py::handle self, py::args) {
            made<Subscriber>(self).close();
            return false;
        })
        .def("__repr__", [](py::handle self) {
            const Subscriber &s = made<Subscriber>(self);
            return "<pexor.Subscriber channel=" + std::to_string(s.channel()) +
                   (s.subscribed() ? " subscribed>" : " ended>");
        });
    // Iterating (for, next()) comes straight here; __next__ stays for an
    // explicit call.
    auto *subscriber_type = reinterpret_cast<PyTypeObject *>(subscriber_class.ptr());
    subscriber_type->tp_iternext = subscriber_iternext;
    PyType_Modified(subscriber_type);

    m.def(
        "service_version",
        [] {
            fill_closed_standard_descriptors();
            uint32_t major = 0, minor = 0;
            int rc;
            std::string lines;
            {
                HeldLines held;
                {
                    MaybeRelease unlocked;
                    SignalsHeld signals;
                    rc = pexor_subscriber_get_version(&major, &minor);
                }
                lines = held.text();
            }
            if (rc != PEXOR_SUBSCRIBER_OK) {
                const std::string reason = where_is_the_service();
                raise_service_error(with_reason("cannot read the service's version", reason, lines), rc, nullptr);
            }
            return py::make_tuple(major, minor);
        },
        "The service's version as (major, minor). Raises pexor.ServiceError when it cannot be read.");
    m.attr("WAKE_SIGNAL") = wake_signal();

    m.def("_close_all_at_exit", &close_all_at_exit);
    m.def("_forget_all_in_child", &forget_all_in_child);
    py::module_::import("atexit").attr("register")(m.attr("_close_all_at_exit"));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = m.attr("_forget_all_in_child"));
}

}  // namespace pexor::python
