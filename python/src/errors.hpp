// pexor.ServiceError: the library's code, the service's error by name, and
// the text of why.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pexor::python {

// The short name ("InvalidChannel") of the service's error that a code of
// the library's stands for; none for codes that are not the service's own.
const char *error_name(int code);

[[noreturn]] void raise_service_error(const std::string &message, int code, const char *name);

// Why a call that needs the service failed, when the library's lines do
// not say: the bus, or the service on it. Only on failure paths; it asks
// the bus, so without the GIL and with signals held.
std::string where_is_the_service();

// `message`, then ": reason" when there is one, then the library's lines
// on lines of their own.
std::string with_reason(std::string message, const std::string &reason, const std::string &lines);

}  // namespace pexor::python
