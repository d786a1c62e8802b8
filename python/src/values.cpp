/*
 * Builds the two value types handed to Python, Detection and Frame, and turns them into dicts,
 * numpy arrays and pickles. bind_values() makes Detection a struct sequence, then registers Frame,
 * which holds a timestamp and a tuple of Detections; frame_object() needs that registration before
 * its first call. Frame's methods reach their C++ object through frame_of(), which raises for a
 * self that has none. Frame() and unpickling check each item to be a Detection, because the
 * conversions read fields by position.
 */
#include "values.hpp"

#include <structmember.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "bind.hpp"
#include "slots.hpp"

namespace pexor::python {

// Null until bind_values() runs. The reference it gets there is kept, apart from the one the
// module attribute takes, so the type outlives a deleted attribute.
PyTypeObject *detection_type = nullptr;
PyObject *shared_nan = nullptr;

namespace {

// The order is the item index that other code counts on: kKeys in detection_dict() lists the same
// positions, and frame_numpy() skips index 2, the name. The null entry ends the table.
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

// The interpreter's destructor of a struct sequence looks its size up in
// the type's dict by name, as its constructor does (allocate_detection).
void detection_dealloc(PyObject *d) {
    PyObject_GC_UnTrack(d);  // Detection(...) from Python is tracked
    // Read before the free below, since d's memory can no longer be touched when the type's
    // reference is dropped.
    PyTypeObject *type = Py_TYPE(d);
    for (Py_ssize_t i = 0; i < kDetectionSize; i++)
        Py_XDECREF(PyTuple_GET_ITEM(d, i));
    PyObject_GC_Del(d);
    Py_DECREF(type);  // a heap type: each instance holds a reference to it
}

bool is_detection(py::handle h) { return PyObject_TypeCheck(h.ptr(), detection_type); }

// Detection.to_dict: a plain function on the class, so any object may come
// as `d`.
py::dict detection_dict(py::handle d) {
    if (!is_detection(d))
        throw py::type_error(std::string("not a pexor.Detection: ") + Py_TYPE(d.ptr())->tp_name);
    PyObject *p = d.ptr();
    py::dict out;
    // By position as in kDetectionFields, with one key that differs: item 1 is the attribute
    // class_id but goes out as "class", a Python keyword that could not be written as d.class.
    static const char *const kKeys[] = {"id", "class", "name", "score", "left", "top", "right", "bottom"};
    for (Py_ssize_t i = 0; i < 8; i++)
        out[kKeys[i]] = py::reinterpret_borrow<py::object>(PyStructSequence_GET_ITEM(p, i));
    return out;
}

// Raises TypeError for a foreign object or a Frame never initialised. The reference is into self,
// so it is good only while self lives.
const Frame &frame_of(py::handle self) { return made<Frame>(self); }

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
    // The all-ones value is both the error return and a valid timestamp, so only a pending
    // exception tells them apart: 2**64-1 passes, while -1 and 2**64 raise OverflowError, which is
    // replaced by the ValueError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("a pexor.Frame's timestamp is from 0 to 2**64-1");
    }
    // Exact, because a Detection is itself a tuple subclass: one passed bare, not wrapped in a
    // tuple, is refused here.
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
    // Imported on the call, so that the module loads without numpy; the ImportError then reaches
    // the caller of to_numpy().
    py::module_ np = py::module_::import("numpy");
    py::list fields;
    // Fields are declared in the order the rows below are filled: seven of four bytes each, 28
    // bytes a detection.
    for (const char *name : {"id", "class"})
        fields.append(py::make_tuple(name, "<i4"));
    fields.append(py::make_tuple("score", "<u4"));
    for (const char *name : {"left", "top", "right", "bottom"})
        fields.append(py::make_tuple(name, "<f4"));
    py::list rows;
    for (py::handle d : f.detections) {
        PyObject *p = d.ptr();
        // Each row has to be a tuple: numpy reads a tuple as one structured record, but a list as
        // a further dimension. A frame without detections gives an array of length 0 with the same
        // fields.
        py::tuple row(7);
        // i walks the eight items and j the seven columns; after the skip j is one behind, so
        // score goes from 3 to 2 and bottom from 7 to 6.
        for (Py_ssize_t i = 0, j = 0; i < 8; i++) {
            if (i == 2)
                continue;  // the name: not a number
            row[j++] = py::reinterpret_borrow<py::object>(PyStructSequence_GET_ITEM(p, i));
        }
        rows.append(row);
    }
    return np.attr("array")(rows, np.attr("dtype")(fields));
}

PyObject *frame_timestamp(PyObject *self, void *) {
    return python_slot([self] { return py::int_(frame_of(self).timestamp).release().ptr(); });
}

PyObject *frame_detections(PyObject *self, void *) {
    // The copy takes a new reference to the same tuple and release() hands it to the interpreter;
    // the frame keeps its own.
    return python_slot([self] { return py::object(frame_of(self).detections).release().ptr(); });
}

// The null setters make both attributes read-only. The descriptors made in bind_values() point
// into this array, so it must have static lifetime.
PyGetSetDef kFrameGetters[] = {
    {"timestamp", frame_timestamp, nullptr, "The service's timestamp (uint64).", nullptr},
    {"detections", frame_detections, nullptr, "The detections, a tuple of pexor.Detection.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

py::object frame_object(Frame &&frame) {
    // Through pybind11's caster with the type looked up once, not by name
    // for every frame.
    static const py::detail::type_info *const type = py::detail::get_type_info(typeid(Frame));
    // The caster passes a const pointer, but it is to the rvalue given to frame_object(), so
    // moving out of it is allowed. The new Frame belongs to the Python instance.
    const auto move = [](const void *from) -> void * {
        return new Frame(std::move(*const_cast<Frame *>(static_cast<const Frame *>(from))));
    };
    return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
        &frame, py::return_value_policy::move, py::handle(), type, nullptr, move));
}

void bind_values(py::module_ &m) {
    shared_nan = PyFloat_FromDouble(std::nan(""));
    detection_type = PyStructSequence_NewType(&kDetectionDesc);
    if (!shared_nan || !detection_type)
        throw py::error_already_set();
    // detection_dealloc() and the tuple macros find items at a tuple's offsets, and the dealloc
    // drops a reference to the type, as fits a heap type only. Any other layout stops the import
    // here, before the dealloc is installed.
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
    // The type was changed directly, so the interpreter's cached look-ups on it have to be
    // dropped.
    PyType_Modified(detection_type);
    py::object detection = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(detection_type));
    detection.attr("__module__") = "pexor";
    // is_method makes d.to_dict() pass d; a bare built-in function stored on a class would not
    // bind to the instance.
    detection.attr("to_dict") = py::cpp_function(&detection_dict, py::is_method(detection),
                                                 "The detection in the capture format's field names.");
    m.attr("Detection") = detection;
    m.attr("NAN") = py::reinterpret_borrow<py::object>(shared_nan);

    py::class_<Frame> frame_class = py::class_<Frame>(m, "Frame", R"(One frame: its timestamp and its detections in received order. Immutable.)")
        .def(py::init([](uint64_t timestamp, py::iterable detections) {
                 // A new tuple, so later changes to the caller's list do not reach the frame. Its
                 // size comes from len(), so an iterable without a length, such as a generator,
                 // raises TypeError.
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
            // Tuple comparison takes identical objects as equal before comparing values, which is
            // why the shared NaN matters.
            return a.timestamp == o.timestamp && a.detections.equal(o.detections);
        })
        .def("__hash__", [](py::handle self) {
            const Frame &f = frame_of(self);
            // Hashes the same two values that __eq__ compares, so equal frames hash alike.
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
                // The order and count are what frame_from_state() checks on loading.
                return py::make_tuple(f.timestamp, f.detections);
            },
            [](py::tuple state) { return frame_from_state(state); }));
    // Set as plain getset descriptors, so reading f.timestamp calls the getter without pybind11's
    // dispatcher.
    for (PyGetSetDef *getter = kFrameGetters; getter->name; getter++) {
        py::object descriptor = py::reinterpret_steal<py::object>(
            PyDescr_NewGetSet(reinterpret_cast<PyTypeObject *>(frame_class.ptr()), getter));
        if (!descriptor)
            throw py::error_already_set();
        frame_class.attr(getter->name) = descriptor;
    }
}

}  // namespace pexor::python
