// pexor.CaptureReader: the frames of a capture file.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>

#include "bind.hpp"
#include "capture/capture.hpp"
#include "interpreter.hpp"
#include "slots.hpp"
#include "values.hpp"

namespace pexor::python {
namespace {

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
    // Keeps the path decoded to str, for messages and repr. fsdecode comes first, so an argument
    // that is no path raises TypeError before a file is opened.
    explicit CaptureReader(py::object path) : path_(py::str(py::module_::import("os").attr("fsdecode")(path))) {
        const std::string name = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
        fd_ = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) {
            // This reads errno, so no other call may come between it and open().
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
        // The reader goes before the descriptor it was given. A second call changes nothing:
        // reader_ is already empty and fd_ is -1.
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
            // Only C++ data is touched while the GIL is released: the frame is a local, and
            // becomes Python objects after this block.
            MaybeRelease unlocked;
            got = reader_->next(&frame);
        }
        if (!got) {
            // Copied out first, since close() destroys the reader. From then on each further call
            // just stops the iteration.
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
            // PyTuple_SET_ITEM steals the reference, hence release(); the slots of a new tuple are
            // empty, so nothing is overwritten.
            PyTuple_SET_ITEM(detections.ptr(), i, one.release().ptr());
        }
        return frame_object(Frame{frame.timestamp, std::move(detections)});
    }

private:
    py::object path_;
    int fd_ = -1;
    std::unique_ptr<pexor::capture::LineReader> reader_;
};

}  // namespace

void bind_capture_reader(py::module_ &m) {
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
            // The file is closed however the block ended; False lets an exception from the block
            // carry on.
            made<CaptureReader>(self).close();
            return false;
        })
        .def("__repr__", [](py::handle self) {
            const CaptureReader &r = made<CaptureReader>(self);
            return "<pexor.CaptureReader " + py::repr(r.path()).cast<std::string>() +
                   (r.is_open() ? ">" : " closed>");
        });
}

}  // namespace pexor::python
