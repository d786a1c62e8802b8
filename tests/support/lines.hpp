// The library's lines on the standard streams, as tests expect them: the one
// table, so that a changed text is changed here only.
#pragma once

#include <cstdint>
#include <string>

namespace pexor::test {

// The prefixes must stay above the constants below, which are built from them during static
// initialization, in order of definition.
inline const std::string kErrorPrefix = "[PEXOR Subscriber ERROR]: ";
inline const std::string kInfoPrefix = "[PEXOR Subscriber INFO]: ";

// Adds the prefix and the line end, so callers pass the bare text: "Already freed." gives "[PEXOR
// Subscriber ERROR]: Already freed." and a newline.
inline std::string error_line(const std::string &text) { return kErrorPrefix + text + "\n"; }
inline std::string info_line(const std::string &text) { return kInfoPrefix + text + "\n"; }

// Reading the stream.
inline const std::string kStreamEnded = info_line("No data received from service, stop listening and teardown.");
// An interrupted read is expected as information, not as an error, so it carries the INFO prefix.
inline const std::string kInterrupted = info_line("Caught EINTR, exiting socket_read");
inline const std::string kUndecodable = error_line("Error in unpacking detections");
inline const std::string kRejected = error_line("Required detection parameter was not set");
inline const std::string kNoRecord = error_line("Out of memory, was not able to get detections");
// The length is unsigned, so large values stay positive: 4294967295 gives "to 4294967295 bytes".
inline std::string no_buffer_growth(uint32_t length) {
    return error_line("Out of memory, was not able to grow the receive buffer to " + std::to_string(length) +
                      " bytes");
}

// The object classes.
inline const std::string kClassesFailed = error_line("Setting object classes failed");
inline const std::string kNoDetectionClasses = error_line("Failed to get detection classes");
// Unlike the lines directly before and after it, this text ends in a full stop, which is part of
// the expected output.
inline const std::string kNoObjectClasses = error_line("Failed to allocate object classes.");
inline const std::string kNoClassArray = error_line("Failed to allocate classes");
inline const std::string kNoClassName = error_line("Failed to allocate class name");
inline const std::string kAlreadyFreed = error_line("Already freed.");

// The handle and the service.
inline const std::string kNullSubscriber = error_line("Subscriber is null");
inline const std::string kStillRunning = error_line("Pexor detections is still running.");
// The code is printed with its sign: -2 ends the line with "socket: -2".
inline std::string connect_failed(int code) {
    return error_line("Error connecting to object detect socket: " + std::to_string(code));
}
inline std::string unsubscribe_failed(int code) {
    return error_line("Error unsubscribing from pexor detections: " + std::to_string(code));
}

}  // namespace pexor::test
