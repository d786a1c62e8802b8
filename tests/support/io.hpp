// Descriptors of the test process itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace pexor::test {

// Number of open descriptors of this process (from /proc/self/fd).
std::size_t open_fd_count();

// Write all bytes to fd (retrying short writes and EINTR; a peer that stops
// reading a non-blocking socket for 10 s fails it). False on error.
bool write_all(int fd, const void *data, std::size_t size);
inline bool write_all(int fd, const std::string &bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// SO_RCVTIMEO or SO_SNDTIMEO of a socket; false (errno set) on failure.
bool set_timeout(int fd, int option, std::chrono::milliseconds limit);

}  // namespace pexor::test
