// The library's lines on the standard streams, as tests expect them: the one
// table, so that a changed text is changed here only. The library's own
// table (lib/lines.hpp, which the Python module reads lines back by) is
// checked against these bytes when this compiles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../../lib/lines.hpp"

namespace pexor::test {

// Whether the library writes `format` as `text` followed by the value that
// `conversion` formats.
constexpr bool writes(std::string_view format, std::string_view text, std::string_view conversion = "") {
    return format.substr(0, text.size()) == text && format.substr(text.size()) == conversion;
}

static_assert(writes(lines::kErrorPrefix, "[PEXOR Subscriber ERROR]: "));
static_assert(writes(lines::kInfoPrefix, "[PEXOR Subscriber INFO]: "));
static_assert(writes(lines::kStreamEnded, "No data received from service, stop listening and teardown."));
static_assert(writes(lines::kInterrupted, "Caught EINTR, exiting ", "%s") && writes(lines::kSocketReader, "socket_read"));
static_assert(writes(lines::kUndecodable, "Error in unpacking detections"));
static_assert(writes(lines::kRejected, "Required detection parameter was not set"));
static_assert(writes(lines::kNoRecord, "Out of memory, was not able to get detections"));
static_assert(writes(lines::kNoBufferGrowth, "Out of memory, was not able to grow the receive buffer to ", "%u bytes"));
static_assert(writes(lines::kClassesFailed, "Setting object classes failed"));
static_assert(writes(lines::kNoDetectionClasses, "Failed to get detection classes"));
static_assert(writes(lines::kNoObjectClasses, "Failed to allocate object classes."));
static_assert(writes(lines::kNoClassArray, "Failed to allocate classes"));
static_assert(writes(lines::kNoClassName, "Failed to allocate class name"));
static_assert(writes(lines::kAlreadyFreed, "Already freed."));
static_assert(writes(lines::kNullSubscriber, "Subscriber is null"));
static_assert(writes(lines::kStillRunning, "Pexor detections is still running."));
static_assert(writes(lines::kConnectFailed, "Error connecting to object detect socket: ", "%d"));
static_assert(writes(lines::kUnsubscribeFailed, "Error unsubscribing from pexor detections: ", "%d"));

inline const std::string kErrorPrefix = "[PEXOR Subscriber ERROR]: ";
inline const std::string kInfoPrefix = "[PEXOR Subscriber INFO]: ";

inline std::string error_line(const std::string &text) { return kErrorPrefix + text + "\n"; }
inline std::string info_line(const std::string &text) { return kInfoPrefix + text + "\n"; }

// Reading the stream.
inline const std::string kStreamEnded = info_line("No data received from service, stop listening and teardown.");
inline const std::string kInterrupted = info_line("Caught EINTR, exiting socket_read");
inline const std::string kUndecodable = error_line("Error in unpacking detections");
inline const std::string kRejected = error_line("Required detection parameter was not set");
inline const std::string kNoRecord = error_line("Out of memory, was not able to get detections");
inline std::string no_buffer_growth(uint32_t length) {
    return error_line("Out of memory, was not able to grow the receive buffer to " + std::to_string(length) +
                      " bytes");
}

// The object classes.
inline const std::string kClassesFailed = error_line("Setting object classes failed");
inline const std::string kNoDetectionClasses = error_line("Failed to get detection classes");
inline const std::string kNoObjectClasses = error_line("Failed to allocate object classes.");
inline const std::string kNoClassArray = error_line("Failed to allocate classes");
inline const std::string kNoClassName = error_line("Failed to allocate class name");
inline const std::string kAlreadyFreed = error_line("Already freed.");

// The handle and the service.
inline const std::string kNullSubscriber = error_line("Subscriber is null");
inline const std::string kStillRunning = error_line("Pexor detections is still running.");
inline std::string connect_failed(int code) {
    return error_line("Error connecting to object detect socket: " + std::to_string(code));
}
inline std::string unsubscribe_failed(int code) {
    return error_line("Error unsubscribing from pexor detections: " + std::to_string(code));
}

}  // namespace pexor::test
