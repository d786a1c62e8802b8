// pexor._pexor: the Python face of libpexor-subscriber, over its C
// interface. Each part binds its own names (bind.hpp); this puts them
// together in one module.
#include <pybind11/pybind11.h>

#include <pexor_subscriber.h>

#include "bind.hpp"
#include "held_lines.hpp"
#include "slots.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_pexor, m) {
    pexor::python::redirect_library_lines();
    pexor::python::check_the_base_of_every_class();

    m.doc() = "The compiled part of pexor; import pexor instead.";

    pexor::python::bind_values(m);
    pexor::python::bind_subscriber(m);
    pexor::python::bind_capture_reader(m);
    pexor::python::bind_events(m);

    m.attr("LIBRARY_VERSION") =
        py::make_tuple(PEXOR_SUBSCRIBER_VERSION_MAJOR, PEXOR_SUBSCRIBER_VERSION_MINOR, PEXOR_SUBSCRIBER_VERSION_PATCH);
}
