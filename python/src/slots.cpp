/*
 * Replaces the tp_new of pybind11's common instance base with one that raises TypeError for a type
 * with no registered C++ class.
 */
#include "slots.hpp"

namespace pexor::python {
namespace {

newfunc pybind11_base_new = nullptr;

PyObject *checked_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return python_slot([&]() -> PyObject * {
        if (py::detail::all_type_info(type).empty())
            throw py::type_error(std::string("cannot create '") + type->tp_name + "' instances");
        return pybind11_base_new(type, args, kwargs);
    });
}

}  // namespace

void check_the_base_of_every_class() {
    auto *base = reinterpret_cast<PyTypeObject *>(py::detail::get_internals().instance_base);
    // A second call must not save the wrapper as the original, or checked_base_new would call
    // itself without end.
    if (base->tp_new == checked_base_new)
        return;
    pybind11_base_new = base->tp_new;
    base->tp_new = checked_base_new;
    PyType_Modified(base);
}

}  // namespace pexor::python
