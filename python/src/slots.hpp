// How the interpreter reaches the module's C++ without pybind11's
// dispatcher, and how a method finds the C++ object of its self.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pexor::python {

namespace py = pybind11;

struct Frame;

// A slot the interpreter calls directly (tp_iternext, a getter): a for loop
// calls it for every frame, and through pybind11's dispatcher (argument
// casters, overload resolution) it would cost as much as making the frame.
// C++ exceptions become Python's here, since none may unwind into the
// interpreter.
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

// A method of T as pybind11 binds it, with its self checked by made().
template <class T, class R, class... A>
auto checked(R (T::*method)(A...)) {
    return [method](py::handle self, A... args) -> R { return (made<T>(self).*method)(std::forward<A>(args)...); };
}

template <class T, class R, class... A>
auto checked(R (T::*method)(A...) const) {
    return [method](py::handle self, A... args) -> R { return (made<T>(self).*method)(std::forward<A>(args)...); };
}

// pybind11's base of every class (pybind11_builtins.pybind11_object,
// reachable as pexor.Frame.__base__) called on its own, or through a Python
// class derived from it alone, finds no class of a module's to allocate and
// throws out of its tp_new into the interpreter: std::terminate. Its tp_new
// is wrapped to refuse that with a TypeError, for every class that inherits
// it from now on.
void check_the_base_of_every_class();

}  // namespace pexor::python
