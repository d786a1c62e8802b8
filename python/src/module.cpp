// pexor._pexor: the Python face of libpexor-subscriber, over its C interface.
//
// A subscriber's frames are read by a thread of its own that runs the
// library's listener and queues the records; the Python side takes them
// from the queue with the GIL released. The reader thread touches no Python
// object. It is woken out of its recv by the wake timer of
// common/signals.hpp (through listener_wake.hpp): its signal (kWakeSignal, a
// handler that does nothing, without SA_RESTART) aimed at the reader alone,
// repeated until the listener has returned, since a single signal could land
// between the listener's check of its running flag and its next recv.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <structmember.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pexor_subscriber.h>

#include "capture/capture.hpp"
#include "listener_wake.hpp"
#include "signals.hpp"
#include "standard_descriptors.hpp"

namespace py = pybind11;

namespace {

using namespace std::chrono_literals;

const int kWakeSignal = SIGRTMIN + 5;
constexpr std::size_t kQueueFrames = 256;          // frames the reader may be ahead
constexpr auto kSignalCheck = 20ms;                // how often a waiting __next__ looks at signals
// Handing frames over one at a time costs a wake-up of the Python thread
// each (futex calls and a context switch, as much CPU as the frame's own
// work). Within a burst (frames closer than kBurstGap) the reader wakes a
// waiting Python thread once per kWakeBatch frames; the first frame after
// a gap, which is every frame of a camera's stream, still wakes it at once.
// If a burst stops short of a batch, its tail waits for the Python thread's
// next look, at most kSignalCheck.
constexpr std::size_t kWakeBatch = 32;
constexpr auto kBurstGap = 200us;

// --- the library's lines ---
// The library writes "[PEXOR Subscriber INFO]: ..." to C stdio's stdout and
// its ERROR lines to stderr. A Python program's standard output is its own
// (print, pipes to other programs), so at import both C streams are pointed
// at one unbuffered stream on fd 2: every line arrives on standard error,
// in order, as it is written. While this module calls the library, the
// lines that call causes on the calling thread are also held back, to be
// read for the exception they may explain, and then written.

thread_local std::string *held_lines = nullptr;

void write_fd2(const char *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // standard error is gone: as with stdio, the text is dropped
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

ssize_t lines_write(void *, const char *data, size_t size) {
    if (held_lines)
        held_lines->append(data, size);
    else
        write_fd2(data, size);
    return static_cast<ssize_t>(size);
}

// A program started with a standard descriptor closed would otherwise get
// its next socket there (the bus connection, the stream), and the library's
// lines would be written into it. Checked before each call that opens
// sockets, not only at import: a file open at import may hold the number
// for a moment.
using pexor::common::fill_closed_standard_descriptors;

void redirect_library_lines() {
    cookie_io_functions_t io{};
    io.write = lines_write;
    FILE *lines = fopencookie(nullptr, "w", io);
    if (!lines)
        return;
    setvbuf(lines, nullptr, _IONBF, 0);
    fflush(stdout);
    fflush(stderr);
    stdout = lines;
    stderr = lines;
}

// Holds the library's lines of one call on this thread, and writes them
// when done.
class HeldLines {
public:
    HeldLines() : outer_(held_lines) { held_lines = &text_; }
    ~HeldLines() {
        held_lines = outer_;
        release();
    }
    HeldLines(const HeldLines &) = delete;
    HeldLines &operator=(const HeldLines &) = delete;

    const std::string &text() const { return text_; }
    void release() {
        if (held_lines == &text_)
            return;
        if (outer_)
            outer_->append(text_);
        else
            write_fd2(text_.data(), text_.size());
        text_.clear();
    }

private:
    std::string *outer_;
    std::string text_;
};

// Forgets every whole line of `text` equal to `line` (without its newline).
void drop_line(std::string &text, std::string_view line) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view one(text.data() + start, end - start);
        if (one.substr(0, one.size() - (one.back() == '\n' ? 1 : 0)) != line)
            kept.append(one);
        start = end;
    }
    text = std::move(kept);
}

// The held text without its trailing newline, for a message.
std::string trimmed(const std::string &text) {
    std::string out = text;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// --- signals ---

void on_wake(int) {}

void install_wake_handler() {
    static std::once_flag once;
    // No SA_RESTART: the reader's recv must return.
    std::call_once(once, [] { (void)pexor::common::install_interrupting(kWakeSignal, on_wake); });
}

// The asynchronous signals, held on the calling thread for the length of a
// bus call: a Ctrl-C would otherwise cut the call short (EINTR) and, say,
// leave the subscription open at the service. Python's handler runs when
// the hold ends, and the caller then checks.
class SignalsHeld : public pexor::common::SignalsHeld {
public:
    SignalsHeld()
        : pexor::common::SignalsHeld(pexor::common::signal_set(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1,
                                                                SIGUSR2, SIGCHLD, SIGPIPE)) {}
};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Releases the GIL unless the interpreter is being torn down, when other
// threads may no longer take it back.
class MaybeRelease {
public:
    MaybeRelease() {
        if (!interpreter_finalizing() && PyGILState_Check())
            state_ = PyEval_SaveThread();
    }
    ~MaybeRelease() {
        if (!state_)
            return;
        // A thread that asks for the GIL once the interpreter is being torn
        // down is ended with pthread_exit, whose unwinding would pass this
        // noexcept destructor: std::terminate, and the exit status lost. It
        // waits here for the process to end instead. (The sessions were
        // ended before, by close_all_at_exit.)
        while (interpreter_finalizing())
            pause();
        PyEval_RestoreThread(state_);
    }
    MaybeRelease(const MaybeRelease &) = delete;
    MaybeRelease &operator=(const MaybeRelease &) = delete;

private:
    PyThreadState *state_ = nullptr;
};

// --- errors ---

py::object service_error_type() {
    return py::module_::import("pexor._errors").attr("ServiceError");
}

const char *error_name(int code) {
    switch (code) {
    case PEXOR_SUBSCRIBER_ERR_INVALID_SESSION: return "InvalidSession";
    case PEXOR_SUBSCRIBER_ERR_INVALID_CHANNEL: return "InvalidChannel";
    case PEXOR_SUBSCRIBER_ERR_UNAUTHORIZED: return "Unauthorized";
    case PEXOR_SUBSCRIBER_ERR_INVALID_CONFIGURATION: return "InvalidConfiguration";
    default: return nullptr;
    }
}

[[noreturn]] void raise_service_error(const std::string &message, int code, const char *name) {
    py::object error = service_error_type()(message, code, name ? py::object(py::str(name)) : py::object(py::none()));
    PyErr_SetObject(service_error_type().ptr(), error.ptr());
    throw py::error_already_set();
}

// Why a call that needs the service failed, when the library's lines do
// not say: the bus, or the service on it. Only on failure paths; it asks
// the bus, so without the GIL and with signals held.
std::string where_is_the_service() {
    MaybeRelease unlocked;
    SignalsHeld signals;
    sd_bus *bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        return std::string("the D-Bus system bus cannot be reached (") + (address ? address : "the default address") +
               "): " + strerror(-r);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int has_owner = 0;
    const int q = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &reply, "s", "com.quorvel.Pexor1");
    if (q >= 0)
        sd_bus_message_read(reply, "b", &has_owner);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    if (q >= 0 && !has_owner)
        return "the detection service is not on the system bus";
    return "";
}

std::string with_reason(std::string message, const std::string &reason, const std::string &lines) {
    if (!reason.empty())
        message += ": " + reason;
    if (!lines.empty())
        message += "\n" + trimmed(lines);
    return message;
}

// --- values ---
// A detection is a struct sequence (a named tuple made by the C API), the
// interpreter's own immutable record: made and read without a call through
// pybind11's dispatcher, which at 10 detections of 8 fields a frame would
// cost several times what the library itself spends on the frame.

PyStructSequence_Field kDetectionFields[] = {
    {"id", "The object's id (int32; -1: none sent)."},
    {"class_id", "The class id (int32; -1: none sent)."},
    {"name", "The class name from the class table, or \"None\"."},
    {"score", "The score (uint32; 0: none sent)."},
    {"left", "Left edge, in the service's coordinates (a float32 value)."},
    {"top", "Top edge."},
    {"right", "Right edge."},
    {"bottom", "Bottom edge."},
    {nullptr, nullptr},
};

PyStructSequence_Desc kDetectionDesc = {
    "pexor.Detection",
    "One detected object of a frame: an immutable named tuple\n"
    "(id, class_id, name, score, left, top, right, bottom).\n\n"
    "Detection((id, class_id, name, score, left, top, right, bottom)) makes one.\n"
    "Every NaN edge the module makes is the one object pexor.NAN, so equal\n"
    "frames compare equal even where an edge is NaN.",
    kDetectionFields,
    8,
};

PyTypeObject *detection_type = nullptr;
constexpr Py_ssize_t kDetectionSize = 8;  // every field in the sequence, none hidden

// The interpreter's own constructor and destructor of a struct sequence
// (PyStructSequence_New, its tp_dealloc) look its size up in the type's
// dict, by name, twice and once: for 10 detections a frame that is more
// than making their values. The size of this one is fixed, so it is
// allocated and freed here as they do, without the look-ups. Not tracked
// by the collector, as PyStructSequence_New leaves it: it holds numbers
// and a str, no cycle.
PyObject *allocate_detection() {
    PyObject *d = reinterpret_cast<PyObject *>(PyObject_GC_NewVar(PyTupleObject, detection_type, kDetectionSize));
    if (d)
        for (Py_ssize_t i = 0; i < kDetectionSize; i++)
            PyTuple_SET_ITEM(d, i, nullptr);
    return d;
}

void detection_dealloc(PyObject *d) {
    PyObject_GC_UnTrack(d);  // Detection(...) from Python is tracked
    PyTypeObject *type = Py_TYPE(d);
    for (Py_ssize_t i = 0; i < kDetectionSize; i++)
        Py_XDECREF(PyTuple_GET_ITEM(d, i));
    PyObject_GC_Del(d);
    Py_DECREF(type);  // a heap type: each instance holds a reference to it
}
PyObject *shared_nan = nullptr;

PyObject *edge_object(float f) {
    if (std::isnan(f)) {
        Py_INCREF(shared_nan);
        return shared_nan;
    }
    return PyFloat_FromDouble(static_cast<double>(f));
}

// A new detection; `name` is borrowed.
py::object new_detection(int32_t id, int32_t class_id, PyObject *name, uint32_t score, float left, float top,
                         float right, float bottom) {
    PyObject *d = allocate_detection();
    if (!d)
        throw py::error_already_set();
    Py_INCREF(name);
    PyObject *items[] = {PyLong_FromLong(id),   PyLong_FromLong(class_id), name,
                         PyLong_FromUnsignedLong(score), edge_object(left), edge_object(top),
                         edge_object(right),    edge_object(bottom)};
    bool failed = false;
    for (Py_ssize_t i = 0; i < kDetectionSize; i++) {
        failed = failed || !items[i];
        PyStructSequence_SET_ITEM(d, i, items[i]);  // a NULL item is fine for the dealloc
    }
    auto out = py::reinterpret_steal<py::object>(d);
    if (failed)
        throw py::error_already_set();
    return out;
}

bool is_detection(py::handle h) { return PyObject_TypeCheck(h.ptr(), detection_type); }

// Detection.to_dict: a plain function on the class, so any object may come
// as `d`.
py::dict detection_dict(py::handle d) {
    if (!is_detection(d))
        throw py::type_error(std::string("not a pexor.Detection: ") + Py_TYPE(d.ptr())->tp_name);
    PyObject *p = d.ptr();
    py::dict out;
    static const char *const kKeys[] = {"id", "class", "name", "score", "left", "top", "right", "bottom"};
    for (Py_ssize_t i = 0; i < 8; i++)
        out[kKeys[i]] = py::reinterpret_borrow<py::object>(PyStructSequence_GET_ITEM(p, i));
    return out;
}

struct Frame {
    uint64_t timestamp = 0;
    py::tuple detections;
};

// The C++ object of an instance of one of the module's classes. Methods
// take their self as a handle and check it here: X.__new__(X) alone (as a
// data-only pickle calls it before __setstate__) makes an instance whose
// object was never constructed, for which pybind11's caster would hand out
// raw, uninitialised storage; and an unbound method may be called on any
// object at all.
template <class T>
T &made(py::handle self) {
    static const py::detail::type_info *const type = py::detail::get_type_info(typeid(T));
    const auto name = [] {
        const std::string_view full = type->type->tp_name;  // pexor._pexor.Name
        return "pexor." + std::string(full.substr(full.rfind('.') + 1));
    };
    if (!PyObject_TypeCheck(self.ptr(), type->type))
        throw py::type_error("not a " + name() + ": " + Py_TYPE(self.ptr())->tp_name);
    py::detail::value_and_holder held =
        reinterpret_cast<py::detail::instance *>(self.ptr())->get_value_and_holder(type);
    if (!held.holder_constructed())
        throw py::type_error("this " + name() + " was never initialised (made by __new__ without __init__" +
                             (std::is_same_v<T, Frame> ? " or __setstate__" : "") + "): make one with " + name() +
                             "(...)");
    return *held.value_ptr<T>();
}

const Frame &frame_of(py::handle self) { return made<Frame>(self); }

// A method of T as pybind11 binds it, with its self checked by made().
template <class T, class R, class... A>
auto checked(R (T::*method)(A...)) {
    return [method](py::handle self, A... args) -> R { return (made<T>(self).*method)(std::forward<A>(args)...); };
}

template <class T, class R, class... A>
auto checked(R (T::*method)(A...) const) {
    return [method](py::handle self, A... args) -> R { return (made<T>(self).*method)(std::forward<A>(args)...); };
}

// A frame from its pickled state (timestamp, detections), checked as
// Frame() checks its arguments: a pickle is data from outside.
Frame frame_from_state(py::handle state) {
    PyObject *p = state.ptr();
    if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2)
        throw py::type_error("a pexor.Frame's state is a tuple (timestamp, detections)");
    PyObject *timestamp = PyTuple_GET_ITEM(p, 0);
    PyObject *detections = PyTuple_GET_ITEM(p, 1);
    if (!PyLong_Check(timestamp))
        throw py::type_error("a pexor.Frame's timestamp is an int");
    const unsigned long long value = PyLong_AsUnsignedLongLong(timestamp);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("a pexor.Frame's timestamp is from 0 to 2**64-1");
    }
    if (!PyTuple_CheckExact(detections))
        throw py::type_error("a pexor.Frame's detections are a tuple of pexor.Detection");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(detections); i++)
        if (!is_detection(PyTuple_GET_ITEM(detections, i)))
            throw py::type_error("a pexor.Frame's detections are a tuple of pexor.Detection");
    return Frame{static_cast<uint64_t>(value), py::reinterpret_borrow<py::tuple>(detections)};
}

py::dict frame_dict(const Frame &f) {
    py::dict out;
    out["timestamp"] = py::int_(f.timestamp);
    py::list detections;
    for (py::handle d : f.detections)
        detections.append(detection_dict(d));
    out["detections"] = detections;
    return out;
}

py::object frame_numpy(const Frame &f) {
    py::module_ np = py::module_::import("numpy");
    py::list fields;
    for (const char *name : {"id", "class"})
        fields.append(py::make_tuple(name, "<i4"));
    fields.append(py::make_tuple("score", "<u4"));
    for (const char *name : {"left", "top", "right", "bottom"})
        fields.append(py::make_tuple(name, "<f4"));
    py::list rows;
    for (py::handle d : f.detections) {
        PyObject *p = d.ptr();
        py::tuple row(7);
        for (Py_ssize_t i = 0, j = 0; i < 8; i++) {
            if (i == 2)
                continue;  // the name: not a number
            row[j++] = py::reinterpret_borrow<py::object>(PyStructSequence_GET_ITEM(p, i));
        }
        rows.append(row);
    }
    return np.attr("array")(rows, np.attr("dtype")(fields));
}

// Class ids to their names, as Python strings made once per subscriber.
// Looked up for every detection: the ids a service numbers from 0 up are
// an index into a table (a hash look-up cost as much as the detection's
// score and edges together); others, the rare ids far above, are hashed.
class Names {
public:
    Names() : none_("None") {}
    void add(int64_t id, py::str name) {
        if (!names_.emplace(id, name).second)
            return;  // an id the table names twice: its first name, as the hash keeps it
        if (id >= 0 && id < kIndexed) {
            if (indexed_.size() <= static_cast<std::size_t>(id))
                indexed_.resize(static_cast<std::size_t>(id) + 1, none_);
            indexed_[static_cast<std::size_t>(id)] = std::move(name);
        }
    }
    PyObject *of(int32_t id) const {
        if (id < 0)
            return none_.ptr();
        if (static_cast<std::size_t>(id) < indexed_.size())
            return indexed_[static_cast<std::size_t>(id)].ptr();
        if (id < kIndexed)
            return none_.ptr();
        const auto found = names_.find(id);
        return found == names_.end() ? none_.ptr() : found->second.ptr();
    }

private:
    static constexpr int64_t kIndexed = 4096;
    py::str none_;
    std::vector<py::str> indexed_;  // by id, below kIndexed; "None" where the table has no name
    std::unordered_map<int64_t, py::str> names_;
};

// --- the subscriber ---

// A frame as the reader copies it out of the library's record, which it then
// frees on its own thread: freed on the Python thread, each record took the
// lock of the reader's malloc arena from the other side (a futex call a
// frame while the reader allocated the next). Scenes are reused, so that the
// copy allocates nothing once the first batches have gone round.
struct Scene {
    uint64_t timestamp = 0;
    std::vector<pexor_detection> detections;
};

py::object make_frame(const Scene &scene, const Names &names) {
    py::tuple detections(scene.detections.size());
    for (std::size_t i = 0; i < scene.detections.size(); i++) {
        const pexor_detection &d = scene.detections[i];
        py::object one = new_detection(d.id, d.det_class, names.of(d.det_class), d.score, d.left, d.top, d.right,
                                       d.bottom);
        PyTuple_SET_ITEM(detections.ptr(), static_cast<Py_ssize_t>(i), one.release().ptr());
    }
    // Through pybind11's caster with the type looked up once, not by name
    // for every frame.
    static const py::detail::type_info *const type = py::detail::get_type_info(typeid(Frame));
    const auto move = [](const void *from) -> void * {
        return new Frame(std::move(*const_cast<Frame *>(static_cast<const Frame *>(from))));
    };
    Frame frame{scene.timestamp, std::move(detections)};
    return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
        &frame, py::return_value_policy::move, py::handle(), type, nullptr, move));
}

// What the reader thread and the Python side share. The library's user
// data: its address stays put.
struct Stream {
    pexor_subscriber *handle = nullptr;

    std::mutex mutex;
    std::condition_variable frames_ready;  // to the Python side
    std::condition_variable space_free;    // to the reader
    std::vector<Scene> queue;
    std::vector<Scene> spare;  // handed out, to be filled again
    bool consumer_waiting = false;  // the Python side sleeps on frames_ready
    bool reader_waiting = false;    // the reader sleeps on space_free
    std::chrono::steady_clock::time_point last_frame{};  // the reader's own
    bool stop = false;         // the Python side is ending the subscription
    bool interrupted = false;  // close() from another thread: a waiting __next__ gives up
    bool reader_done = false;  // the listener has returned
    pexor::common::ListenerWake wake;  // created by the reader, woken by the Python side
    bool ended = false;        // the service closed the stream
    bool session_ended = false;  // the reader ended the session itself, on a stop seen after a frame
    std::string reader_lines;  // what the library wrote on the reader thread

    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    // Also when the subscriber's constructor fails after create: a refused
    // subscription must not leave its handle behind.
    ~Stream() {
        if (handle) {
            HeldLines held;
            (void)pexor_subscriber_close(&handle);
        }
    }

    static void on_frame(pexor_detections **detections, pexor_subscriber *subscriber, void *user_data) noexcept {
        pexor_detections *record = *detections;
        *detections = nullptr;
        auto *s = static_cast<Stream *>(user_data);
        const auto now = std::chrono::steady_clock::now();
        const bool in_a_burst = now - s->last_frame < kBurstGap;
        s->last_frame = now;
        std::unique_lock lock(s->mutex);
        if (!s->stop && s->queue.size() >= kQueueFrames) {
            s->reader_waiting = true;
            s->space_free.wait(lock, [s] { return s->stop || s->queue.size() < kQueueFrames; });
            s->reader_waiting = false;
        }
        if (s->stop) {
            lock.unlock();
            std::free(record);
            s->end_session_here(subscriber);
            return;
        }
        if (s->spare.empty()) {
            s->queue.emplace_back();
        } else {
            s->queue.push_back(std::move(s->spare.back()));
            s->spare.pop_back();
        }
        Scene &scene = s->queue.back();
        scene.timestamp = record->timestamp;
        scene.detections.assign(record->detections, record->detections + record->num_detections);
        const bool wake = s->consumer_waiting && (!in_a_burst || s->queue.size() >= kWakeBatch);
        if (wake)
            s->consumer_waiting = false;
        lock.unlock();
        std::free(record);
        // After the unlock: woken under it, the Python thread would at once
        // block again on the lock.
        if (wake)
            s->frames_ready.notify_one();
    }

    // A stop seen after a frame (listener_wake.hpp says why).
    void end_session_here(pexor_subscriber *subscriber) noexcept {
        wake.end_session_from_frame(subscriber);
        std::lock_guard lock(mutex);
        session_ended = true;
    }

    // Makes a __next__ waiting on another thread give up (StopIteration).
    void interrupt() {
        std::lock_guard lock(mutex);
        interrupted = true;
        frames_ready.notify_all();
    }

    static void on_teardown(void *user_data) noexcept {
        auto *s = static_cast<Stream *>(user_data);
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }

    void read() noexcept {
        // Signals are for the Python thread; the wake signal is this
        // thread's, open to it while it listens.
        sigset_t set;
        sigfillset(&set);
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
            sigdelset(&set, s);
        pthread_sigmask(SIG_SETMASK, &set, nullptr);
        (void)wake.create(kWakeSignal);
        std::string lines;
        held_lines = &lines;
        // The timer is disarmed when this returns, before the thread ends:
        // it aims at the thread's id, which a later thread may get.
        wake.listen([this] {
            bool stopped;
            {
                std::lock_guard lock(mutex);
                stopped = stop;
            }
            if (!stopped)
                (void)pexor_subscriber_event_listener(handle);
        });
        held_lines = nullptr;
        std::lock_guard lock(mutex);
        reader_lines = std::move(lines);
        reader_done = true;
        frames_ready.notify_all();
    }
};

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
        stream_ = std::make_unique<Stream>();
        int rc;
        std::string lines;
        {
            HeldLines held;
            {
                MaybeRelease unlocked;
                SignalsHeld signals;
                rc = pexor_subscriber_create(&stream_->handle, stream_.get(), &Stream::on_frame, &Stream::on_teardown,
                                             channel);
                if (rc == PEXOR_SUBSCRIBER_OK)
                    rc = pexor_subscriber_set_receive_empty_hits(stream_->handle, empty_hits);
            }
            lines = held.text();
        }
        if (rc != PEXOR_SUBSCRIBER_OK) {
            const std::string reason = where_is_the_service();
            raise_service_error(with_reason("cannot create a subscriber", reason, lines), rc, nullptr);
        }
        read_classes();
        connect();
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
        const pexor_det_classes *table = pexor_subscriber_available_det_classes(stream_->handle);
        if (!table)
            return;
        for (uint32_t i = 0; i < table->num_classes; i++) {
            py::str name(table->classes[i].name);
            classes_[py::int_(table->classes[i].id)] = name;
            names_.add(table->classes[i].id, name);
        }
    }

    void connect() {
        int rc;
        std::string lines;
        {
            HeldLines held;
            {
                MaybeRelease unlocked;
                SignalsHeld signals;
                rc = pexor_subscriber_connect(stream_->handle);
            }
            lines = held.text();
        }
        if (rc == PEXOR_SUBSCRIBER_OK) {
            subscribed_ = true;
            return;
        }
        // The service's error, as the library names it in its closing line.
        int code = rc;
        static constexpr std::string_view kClosing = "Error connecting to object detect socket: ";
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
        install_wake_handler();
        Stream *s = stream_.get();
        reader_ = std::thread([s] { s->read(); });
    }

    void stop_reader() {
        if (!reader_.joinable())
            return;
        Stream &s = *stream_;
        std::unique_lock lock(s.mutex);
        s.stop = true;
        s.space_free.notify_all();
        s.wake.wake();
        s.frames_ready.wait(lock, [&s] { return s.reader_done; });
        lock.unlock();
        reader_.join();
    }

    // Stops reading, unsubscribes (the service's record shows the session),
    // and drops what was queued.
    void end() {
        if (!subscribed_)
            return;
        subscribed_ = false;
        {
            MaybeRelease unlocked;
            stop_reader();
            std::string lines;
            bool ended_by_reader;
            {
                std::lock_guard lock(stream_->mutex);
                stream_->queue.clear();
                lines.swap(stream_->reader_lines);
                ended_by_reader = stream_->session_ended;
            }
            // The listener's note on our own wake-up is no news to anyone.
            drop_line(lines, "[PEXOR Subscriber INFO]: Caught EINTR, exiting socket_read");
            write_fd2(lines.data(), lines.size());
            if (!ended_by_reader) {
                HeldLines held;
                SignalsHeld signals;
                (void)pexor_subscriber_disconnect(stream_->handle);
            }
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

// --- slots the interpreter calls directly ---
// A for loop calls tp_iternext, and an attribute read its descriptor's
// getter, for every frame; through pybind11's dispatcher (argument casters,
// overload resolution) either costs as much as making the frame. These go
// straight to the C++ and turn its exceptions into Python's here, since no
// exception may unwind into the interpreter.

template <class Body>
PyObject *python_slot(Body &&body) {
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        throw;  // a thread being cancelled: not ours to stop
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// pybind11's base of every class (pybind11_builtins.pybind11_object,
// reachable as pexor.Frame.__base__) called on its own, or through a Python
// class derived from it alone, finds no class of a module's to allocate and
// throws out of its tp_new into the interpreter: std::terminate. Its tp_new
// is wrapped to refuse that with a TypeError, for every class that inherits
// it from now on.
newfunc pybind11_base_new = nullptr;

PyObject *checked_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return python_slot([&]() -> PyObject * {
        if (py::detail::all_type_info(type).empty())
            throw py::type_error(std::string("cannot create '") + type->tp_name + "' instances");
        return pybind11_base_new(type, args, kwargs);
    });
}

void check_the_base_of_every_class() {
    auto *base = reinterpret_cast<PyTypeObject *>(py::detail::get_internals().instance_base);
    if (base->tp_new == checked_base_new)
        return;
    pybind11_base_new = base->tp_new;
    base->tp_new = checked_base_new;
    PyType_Modified(base);
}

PyObject *subscriber_iternext(PyObject *self) {
    return python_slot([self] { return made<Subscriber>(self).next().release().ptr(); });
}

PyObject *frame_timestamp(PyObject *self, void *) {
    return python_slot([self] { return py::int_(frame_of(self).timestamp).release().ptr(); });
}

PyObject *frame_detections(PyObject *self, void *) {
    return python_slot([self] { return py::object(frame_of(self).detections).release().ptr(); });
}

PyGetSetDef kFrameGetters[] = {
    {"timestamp", frame_timestamp, nullptr, "The service's timestamp (uint64).", nullptr},
    {"detections", frame_detections, nullptr, "The detections, a tuple of pexor.Detection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// --- captures ---

py::object capture_error_type() {
    return py::module_::import("pexor._errors").attr("CaptureError");
}

[[noreturn]] void raise_capture_error(const std::string &path, std::size_t line, const std::string &reason) {
    const std::string message = path + ":" + std::to_string(line) + ": " + reason;
    py::object error = capture_error_type()(message, path, line);
    PyErr_SetObject(capture_error_type().ptr(), error.ptr());
    throw py::error_already_set();
}

// The frames of a capture file, through the capture format's own line
// reader: its bound on a line's length, its faults and their line numbers.
class CaptureReader {
public:
    explicit CaptureReader(py::object path) : path_(py::str(py::module_::import("os").attr("fsdecode")(path))) {
        const std::string name = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
        fd_ = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw py::error_already_set();
        }
        reader_ = std::make_unique<pexor::capture::LineReader>(fd_, pexor::capture::LineReader::Options{});
    }
    ~CaptureReader() { close(); }
    CaptureReader(const CaptureReader &) = delete;
    CaptureReader &operator=(const CaptureReader &) = delete;

    const py::object &path() const { return path_; }
    bool is_open() const { return reader_ != nullptr; }

    void close() {
        reader_.reset();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    py::object next() {
        if (!reader_)
            throw py::stop_iteration();
        pexor::capture::Frame frame;
        bool got = false;
        {
            MaybeRelease unlocked;
            got = reader_->next(&frame);
        }
        if (!got) {
            const bool failed = reader_->failed();
            const pexor::capture::ParseError error = reader_->error();
            const std::size_t last = reader_->line();
            close();
            if (!failed)
                throw py::stop_iteration();
            const std::string path = path_.cast<std::string>();
            if (error.line == 0)
                raise_capture_error(path, last + 1, "cannot read: " + error.reason);
            raise_capture_error(path, error.line, error.reason);
        }
        py::tuple detections(frame.detections.size());
        for (std::size_t i = 0; i < frame.detections.size(); i++) {
            const pexor::capture::Detection &d = frame.detections[i];
            py::str name(d.name);
            py::object one = new_detection(d.id, d.det_class, name.ptr(), d.score, d.left, d.top, d.right, d.bottom);
            PyTuple_SET_ITEM(detections.ptr(), i, one.release().ptr());
        }
        Frame out{frame.timestamp, std::move(detections)};
        return py::cast(std::move(out));
    }

private:
    py::object path_;
    int fd_ = -1;
    std::unique_ptr<pexor::capture::LineReader> reader_;
};

// --- the module ---

PYBIND11_MODULE(_pexor, m) {
    redirect_library_lines();
    check_the_base_of_every_class();

    m.doc() = "The compiled part of pexor; import pexor instead.";

    shared_nan = PyFloat_FromDouble(std::nan(""));
    detection_type = PyStructSequence_NewType(&kDetectionDesc);
    if (!shared_nan || !detection_type)
        throw py::error_already_set();
    if (detection_type->tp_basicsize != static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item)) ||
        !(detection_type->tp_flags & Py_TPFLAGS_HEAPTYPE))
        throw std::runtime_error("pexor.Detection is not laid out as a tuple of its fields");
    detection_type->tp_dealloc = detection_dealloc;
    // d.id, d.left, ...: the interpreter specialises an attribute read of
    // a member only for type T_OBJECT_EX; a struct sequence's members are
    // T_OBJECT (None for an item never set), so every field read took the
    // generic look-up, ten detections of eight fields a frame. Every item
    // of a Detection is set when it is made, by this module or by
    // Detection(...), so both types read alike here.
    for (PyMemberDef *member = detection_type->tp_members; member && member->name; member++)
        if (member->type == T_OBJECT)
            member->type = T_OBJECT_EX;
    PyType_Modified(detection_type);
    py::object detection = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(detection_type));
    detection.attr("__module__") = "pexor";
    detection.attr("to_dict") = py::cpp_function(&detection_dict, py::is_method(detection),
                                                 "The detection in the capture format's field names.");
    m.attr("Detection") = detection;
    m.attr("NAN") = py::reinterpret_borrow<py::object>(shared_nan);

    py::class_<Frame> frame_class = py::class_<Frame>(m, "Frame", R"(One frame: its timestamp and its detections in received order. Immutable.)")
        .def(py::init([](uint64_t timestamp, py::iterable detections) {
                 py::tuple all(py::len(detections));
                 std::size_t i = 0;
                 for (py::handle d : detections) {
                     if (!is_detection(d))
                         throw py::type_error("detections must be pexor.Detection objects");
                     all[i++] = d;
                 }
                 return Frame{timestamp, all};
             }),
             py::kw_only(), py::arg("timestamp") = 0, py::arg("detections") = py::tuple())
        .def(
            "to_dict", [](py::handle self) { return frame_dict(frame_of(self)); },
            "The frame in the capture format's field names: {'timestamp': ..., 'detections': [{'id', 'class',\n"
            "'name', 'score', 'left', 'top', 'right', 'bottom'}, ...]}.")
        .def(
            "to_numpy", [](py::handle self) { return frame_numpy(frame_of(self)); },
            "The detections as a numpy structured array with the fields id, class (int32), score (uint32),\n"
            "left, top, right, bottom (float32). Needs numpy, which pexor does not depend on.")
        .def("__len__", [](py::handle self) { return py::len(frame_of(self).detections); })
        .def("__eq__", [](py::handle self, py::object b) {
            const Frame &a = frame_of(self);
            if (!py::isinstance<Frame>(b))
                return false;
            const Frame &o = frame_of(b);
            return a.timestamp == o.timestamp && a.detections.equal(o.detections);
        })
        .def("__hash__", [](py::handle self) {
            const Frame &f = frame_of(self);
            return py::hash(py::make_tuple(f.timestamp, f.detections));
        })
        .def("__repr__", [](py::handle self) {
            const Frame &f = frame_of(self);
            return "Frame(timestamp=" + std::to_string(f.timestamp) +
                   ", detections=" + py::repr(f.detections).cast<std::string>() + ")";
        })
        .def(py::pickle(
            [](py::handle self) {
                const Frame &f = frame_of(self);
                return py::make_tuple(f.timestamp, f.detections);
            },
            [](py::tuple state) { return frame_from_state(state); }));
    for (PyGetSetDef *getter = kFrameGetters; getter->name; getter++) {
        py::object descriptor = py::reinterpret_steal<py::object>(
            PyDescr_NewGetSet(reinterpret_cast<PyTypeObject *>(frame_class.ptr()), getter));
        if (!descriptor)
            throw py::error_already_set();
        frame_class.attr(getter->name) = descriptor;
    }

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

    py::class_<CaptureReader>(m, "CaptureReader", R"(The frames of a capture file, read one line at a time.)")
        .def(py::init<py::object>(), py::arg("path"))
        .def("__iter__", [](py::handle self) {
            made<CaptureReader>(self);
            return self;
        })
        .def("__next__", checked(&CaptureReader::next))
        .def("close", checked(&CaptureReader::close), "Close the file; the iteration then ends.")
        .def("__enter__", [](py::handle self) {
            made<CaptureReader>(self);
            return self;
        })
        .def("__exit__", [](py::handle self, py::args) {
            made<CaptureReader>(self).close();
            return false;
        })
        .def("__repr__", [](py::handle self) {
            const CaptureReader &r = made<CaptureReader>(self);
            return "<pexor.CaptureReader " + py::repr(r.path()).cast<std::string>() +
                   (r.is_open() ? ">" : " closed>");
        });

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

    m.attr("LIBRARY_VERSION") =
        py::make_tuple(PEXOR_SUBSCRIBER_VERSION_MAJOR, PEXOR_SUBSCRIBER_VERSION_MINOR, PEXOR_SUBSCRIBER_VERSION_PATCH);
    m.attr("WAKE_SIGNAL") = kWakeSignal;

    m.def("_close_all_at_exit", &close_all_at_exit);
    m.def("_forget_all_in_child", &forget_all_in_child);
    py::module_::import("atexit").attr("register")(m.attr("_close_all_at_exit"));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = m.attr("_forget_all_in_child"));
}
