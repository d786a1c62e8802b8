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
    // The first comparison must come before the second: substr throws when its start lies past the
    // end, and only a matching beginning proves that format is at least as long as text. A format
    // shorter than text simply compares unequal. For "Caught EINTR, exiting %s" the 22 characters
    // of text match and "%s" is left to equal conversion. With the default conversion nothing may
    // be left over, so even an added newline fails.
    return format.substr(0, text.size()) == text && format.substr(text.size()) == conversion;
}

// Each text once: what the tests expect, and what the library's table is
// checked against.
namespace text {
inline constexpr std::string_view kErrorPrefix = "[PEXOR Subscriber ERROR]: ";
inline constexpr std::string_view kInfoPrefix = "[PEXOR Subscriber INFO]: ";
inline constexpr std::string_view kStreamEnded = "No data received from service, stop listening and teardown.";
// The trailing space belongs to the text, because the value is appended directly after it; the
// other texts that take a value end the same way.
inline constexpr std::string_view kInterrupted = "Caught EINTR, exiting ";
inline constexpr std::string_view kSocketReader = "socket_read";
inline constexpr std::string_view kUndecodable = "Error in unpacking detections";
inline constexpr std::string_view kRejected = "Required detection parameter was not set";
inline constexpr std::string_view kNoRecord = "Out of memory, was not able to get detections";
// Holds only what precedes the number; the " bytes" after it is spelled in the assertion's
// conversion and again in no_buffer_growth(), so a change there touches both.
inline constexpr std::string_view kNoBufferGrowth = "Out of memory, was not able to grow the receive buffer to ";
inline constexpr std::string_view kClassesFailed = "Setting object classes failed";
inline constexpr std::string_view kNoDetectionClasses = "Failed to get detection classes";
inline constexpr std::string_view kNoObjectClasses = "Failed to allocate object classes.";
inline constexpr std::string_view kNoClassArray = "Failed to allocate classes";
inline constexpr std::string_view kNoClassName = "Failed to allocate class name";
inline constexpr std::string_view kAlreadyFreed = "Already freed.";
inline constexpr std::string_view kNullSubscriber = "Subscriber is null";
inline constexpr std::string_view kStillRunning = "Pexor detections is still running.";
inline constexpr std::string_view kConnectFailed = "Error connecting to object detect socket: ";
inline constexpr std::string_view kUnsubscribeFailed = "Error unsubscribing from pexor detections: ";
}  // namespace text

// A text added above is compared with the library's table only once it has an assertion here.
static_assert(writes(lines::kErrorPrefix, text::kErrorPrefix));
static_assert(writes(lines::kInfoPrefix, text::kInfoPrefix));
static_assert(writes(lines::kStreamEnded, text::kStreamEnded));
// Two entries make up this one line: the format, and the name that takes the place of its %s.
static_assert(writes(lines::kInterrupted, text::kInterrupted, "%s") && writes(lines::kSocketReader, text::kSocketReader));
static_assert(writes(lines::kUndecodable, text::kUndecodable));
static_assert(writes(lines::kRejected, text::kRejected));
static_assert(writes(lines::kNoRecord, text::kNoRecord));
static_assert(writes(lines::kNoBufferGrowth, text::kNoBufferGrowth, "%u bytes"));
static_assert(writes(lines::kClassesFailed, text::kClassesFailed));
static_assert(writes(lines::kNoDetectionClasses, text::kNoDetectionClasses));
static_assert(writes(lines::kNoObjectClasses, text::kNoObjectClasses));
static_assert(writes(lines::kNoClassArray, text::kNoClassArray));
static_assert(writes(lines::kNoClassName, text::kNoClassName));
static_assert(writes(lines::kAlreadyFreed, text::kAlreadyFreed));
static_assert(writes(lines::kNullSubscriber, text::kNullSubscriber));
static_assert(writes(lines::kStillRunning, text::kStillRunning));
// %d prints a signed int, which std::to_string(int) in connect_failed() reproduces, minus sign
// included.
static_assert(writes(lines::kConnectFailed, text::kConnectFailed, "%d"));
static_assert(writes(lines::kUnsubscribeFailed, text::kUnsubscribeFailed, "%d"));

// These two prefixes must stay above the line constants below, whose initialisers read them
// through error_line() and info_line() during start-up, in order of definition.
inline const std::string kErrorPrefix(text::kErrorPrefix);
inline const std::string kInfoPrefix(text::kInfoPrefix);

// Adds the prefix and the newline that the table's texts lack: "Already freed." becomes "[PEXOR
// Subscriber ERROR]: Already freed." plus a line end. The view is copied into a string first
// because the two types have no common operator+.
inline std::string error_line(std::string_view text) { return kErrorPrefix + std::string(text) + "\n"; }
inline std::string info_line(std::string_view text) { return kInfoPrefix + std::string(text) + "\n"; }

// Reading the stream.
inline const std::string kStreamEnded = info_line(text::kStreamEnded);
// The complete line reads "[PEXOR Subscriber INFO]: Caught EINTR, exiting socket_read".
inline const std::string kInterrupted = info_line(std::string(text::kInterrupted) + std::string(text::kSocketReader));
// lines_of() in stream_model.hpp expects this on standard error when a payload does not unpack.
inline const std::string kUndecodable = error_line(text::kUndecodable);
// The stream model expects this for a Scene that unpacks but lacks its timestamp or one of a
// detection's four sides.
inline const std::string kRejected = error_line(text::kRejected);
inline const std::string kNoRecord = error_line(text::kNoRecord);
// The unsigned parameter prints as %u does, so 4294967295 stays positive; a length of 70000 ends
// the line with "to 70000 bytes".
inline std::string no_buffer_growth(uint32_t length) {
    return error_line(std::string(text::kNoBufferGrowth) + std::to_string(length) + " bytes");
}

// The object classes.
inline const std::string kClassesFailed = error_line(text::kClassesFailed);
inline const std::string kNoDetectionClasses = error_line(text::kNoDetectionClasses);
inline const std::string kNoObjectClasses = error_line(text::kNoObjectClasses);
inline const std::string kNoClassArray = error_line(text::kNoClassArray);
inline const std::string kNoClassName = error_line(text::kNoClassName);
inline const std::string kAlreadyFreed = error_line(text::kAlreadyFreed);

// The handle and the service.
inline const std::string kNullSubscriber = error_line(text::kNullSubscriber);
inline const std::string kStillRunning = error_line(text::kStillRunning);
inline std::string connect_failed(int code) { return error_line(std::string(text::kConnectFailed) + std::to_string(code)); }
// A code of -1 ends the line with "detections: -1".
inline std::string unsubscribe_failed(int code) {
    return error_line(std::string(text::kUnsubscribeFailed) + std::to_string(code));
}

}  // namespace pexor::test
