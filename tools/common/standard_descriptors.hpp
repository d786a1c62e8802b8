// A program started with descriptor 0, 1 or 2 closed (as a supervisor may
// start it) would hand that number to the next file or socket it opens, and
// then write its messages, or read its input, there. Called first in main.
#pragma once

#include <fcntl.h>

#include <cerrno>

namespace pexor::tools {

inline void fill_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDWR);  // takes the lowest free number: fd
    }
}

}  // namespace pexor::tools
