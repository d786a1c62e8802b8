// The values: pexor.Detection, pexor.Frame and the class names they carry.
// A detection is a struct sequence (a named tuple made by the C API), the
// interpreter's own immutable record: made and read without a call through
// pybind11's dispatcher, which at 10 detections of 8 fields a frame would
// cost several times what the library itself spends on the frame.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace pexor::python {

namespace py = pybind11;

extern PyTypeObject *detection_type;
extern PyObject *shared_nan;  // every NaN edge the module makes: pexor.NAN
constexpr Py_ssize_t kDetectionSize = 8;  // every field in the sequence, none hidden

// The interpreter's own constructor of a struct sequence
// (PyStructSequence_New) looks its size up in the type's dict, by name:
// for 10 detections a frame that is more than making their values. The
// size of this one is fixed, so it is allocated here as it does, without
// the look-up. Not tracked by the collector, as PyStructSequence_New leaves
// it: it holds numbers and a str, no cycle.
inline PyObject *allocate_detection() {
    PyObject *d = reinterpret_cast<PyObject *>(PyObject_GC_NewVar(PyTupleObject, detection_type, kDetectionSize));
    if (d)
        for (Py_ssize_t i = 0; i < kDetectionSize; i++)
            PyTuple_SET_ITEM(d, i, nullptr);
    return d;
}

inline PyObject *edge_object(float f) {
    if (std::isnan(f)) {
        Py_INCREF(shared_nan);
        return shared_nan;
    }
    return PyFloat_FromDouble(static_cast<double>(f));
}

// A new detection; `name` is borrowed.
inline py::object new_detection(int32_t id, int32_t class_id, PyObject *name, uint32_t score, float left, float top,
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

struct Frame {
    uint64_t timestamp = 0;
    py::tuple detections;
};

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

// A new pexor.Frame, moved into its Python object.
py::object frame_object(Frame &&frame);

}  // namespace pexor::python
