/*
 * Counts open descriptors, writes whole buffers and sets socket timeouts for the test process. The
 * functions share no state and report failure through their return values.
 */
#include "io.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace pexor::test {

std::size_t open_fd_count() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    std::size_t count = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

bool write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking peer that stops reading fails the write instead of hanging it.
            pollfd pfd{fd, POLLOUT, 0};
            // The 10 s limit starts afresh after EINTR and for each full buffer. An error or
            // hang-up also wakes poll; the next write then meets it.
            int r;
            do {
                r = ::poll(&pfd, 1, 10'000);
            } while (r < 0 && errno == EINTR);
            if (r <= 0)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500,000 us. A limit
    // of 0 means no timeout to the kernel.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace pexor::test
