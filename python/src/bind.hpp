// Each part of the module adds its names to it here; module.cpp calls them
// in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace pexor::python {

void bind_values(pybind11::module_ &m);          // Detection, NAN, Frame
void bind_subscriber(pybind11::module_ &m);      // Subscriber, service_version, WAKE_SIGNAL
void bind_capture_reader(pybind11::module_ &m);  // CaptureReader
void bind_events(pybind11::module_ &m);          // Event, Events

}  // namespace pexor::python
