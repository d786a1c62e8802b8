// A program started with descriptor 0, 1 or 2 closed (as a supervisor may
// start it) would hand that number to the next file or socket it opens, and
// then write its messages, or read its input, there. Called first in main
// (the Python module: before each call that opens sockets). libc only:
// pexor-client uses it too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pexor::common {

inline void fill_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, which is fd unless another thread took it
        // meanwhile (in the Python module): then moved there.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace pexor::common
