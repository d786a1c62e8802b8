// Every text the library writes on the standard streams, as printf formats
// for log_error and log_info. Callers that read these lines back (the Python
// module recovers the service's code from the connect line and drops the
// listener's EINTR line) take the texts from here, so that a changed text
// changes them too, and the suite's expected bytes (tests/support/lines.hpp)
// then stop the build.
#pragma once

#include <cstddef>
#include <string_view>

namespace pexor::lines {

inline constexpr char kErrorPrefix[] = "[PEXOR Subscriber ERROR]: ";
inline constexpr char kInfoPrefix[] = "[PEXOR Subscriber INFO]: ";

// The handle.
inline constexpr char kNullSubscriber[] = "Subscriber is null";
inline constexpr char kNullSubscriberConnect[] = "Subscriber must not be NULL.";
inline constexpr char kStillRunning[] = "Pexor detections is still running.";

// The object classes.
inline constexpr char kClassesFailed[] = "Setting object classes failed";
inline constexpr char kClassesNotSet[] = "Object classes not set";
inline constexpr char kNoDetectionClasses[] = "Failed to get detection classes";
inline constexpr char kNoObjectClasses[] = "Failed to allocate object classes.";
inline constexpr char kNoClassArray[] = "Failed to allocate classes";
inline constexpr char kNoClassName[] = "Failed to allocate class name";
inline constexpr char kAlreadyFreed[] = "Already freed.";
inline constexpr char kPropertiesGetFailed[] = "Failed to get properties: %s";    // strerror
inline constexpr char kPropertiesReadFailed[] = "Failed to read properties: %s";  // strerror

// The service's methods and properties.
inline constexpr char kCallFailed[] = "Failed to do method call: %s";  // strerror
inline constexpr char kNoMessage[] = "Failed to create message";
inline constexpr char kReplyUnreadable[] = "Failed to parse response message: %s";  // strerror
inline constexpr char kConnectFailed[] = "Error connecting to object detect socket: %d";    // the code
inline constexpr char kSocketFailed[] = "socket failed %s";                                // strerror
inline constexpr char kUnsubscribeFailed[] = "Error unsubscribing from pexor detections: %d";  // the code
inline constexpr char kPropertyGetFailed[] = "Failed to get property: %s";    // strerror
inline constexpr char kPropertyReadFailed[] = "Failed to read property: %s";  // strerror

// Reading the stream.
inline constexpr char kBadSocket[] = "Bad socket";
inline constexpr char kInterrupted[] = "Caught EINTR, exiting %s";  // the receiving function: kSocketReader
inline constexpr char kSocketReader[] = "socket_read";
inline constexpr char kReadFailed[] = "Failed to read from socket, error: %s";  // strerror
inline constexpr char kStreamEnded[] = "No data received from service, stop listening and teardown.";
inline constexpr char kNoBufferGrowth[] = "Out of memory, was not able to grow the receive buffer to %u bytes";
inline constexpr char kUndecodable[] = "Error in unpacking detections";
inline constexpr char kNoRecord[] = "Out of memory, was not able to get detections";
inline constexpr char kRejected[] = "Required detection parameter was not set";

// A format's text before its first conversion: what a reader finds its
// line by when the value after it varies.
// (A loop, not find(): under -fsanitize=undefined GCC 12 cannot evaluate
// char_traits::find at compile time.)
constexpr std::string_view text_before_value(std::string_view format) {
    std::size_t length = 0;
    while (length < format.size() && format[length] != '%')
        length++;
    return format.substr(0, length);
}

}  // namespace pexor::lines
