// The opening of a capture, a file of its own: the option table opens its
// files of options the same way, and a program that reads no capture then
// links none of the reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture.hpp"

namespace pexor::capture {

int open_capture(const std::string &path, std::string *reason) {
    if (path == "-")
        return STDIN_FILENO;
    // Not blocking: a FIFO without a writer would hold open() up.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno;
        *reason = S_ISDIR(st.st_mode) ? strerror(EISDIR) : st.st_mode ? "not a regular file" : strerror(error);
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace pexor::capture
