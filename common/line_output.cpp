/*
 * Holds one descriptor, the moved standard output or a file it opens, and writes each batch of
 * lines to it without a buffer of its own. For standard output, take_stdout() comes first and
 * use_stdout() takes over its result; open_file() is the other source. write_all() loops until the
 * batch is out or fails.
 */
#include "line_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pexor::common {

LineOutput::~LineOutput() {
    if (owned_ && fd_ >= 0)
        close(fd_);
}

bool LineOutput::use_stdout(int fd) {
    fd_ = fd;
    owned_ = fd_ >= 0;
    name_ = "standard output";
    return owned_;
}

LineOutput::Status LineOutput::open_file(const std::string &path, ListenerWake &wake, const std::atomic<bool> &stop) {
    name_ = path;
    // Still EINTR if the stop flag is already set and open() is never tried, which gives kStopped
    // below.
    int saved = EINTR;
    wake.listen([&] {
        if (stop.load())
            return;
        while ((fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0 && errno == EINTR) {
            if (stop.load())
                break;
        }
        saved = errno;
    });
    owned_ = fd_ >= 0;
    errno = saved;
    if (owned_)
        return Status::kOk;
    return errno == EINTR ? Status::kStopped : Status::kFailed;
}

LineOutput::Status LineOutput::write_all(const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Kept before cut_back(), whose own calls may change errno.
            error_ = errno;
            if (done > 0)
                cut_back(done);
            return error_ == EPIPE ? Status::kReaderGone : Status::kFailed;
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::kOk;
}

bool LineOutput::stat(struct stat *st) const { return fstat(fd_, st) == 0; }

void LineOutput::cut_back(std::size_t written) {
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    // With the offset at 1000 and 300 bytes written, the file is cut to 700. ftruncate() leaves
    // the offset alone, so without the seek the next write would leave a hole.
    if (end >= static_cast<off_t>(written) && ftruncate(fd_, end - static_cast<off_t>(written)) == 0)
        lseek(fd_, end - static_cast<off_t>(written), SEEK_SET);
}

int take_stdout() {
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (dup2(STDERR_FILENO, STDOUT_FILENO) != STDOUT_FILENO) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // in step with standard error
    return fd;
}

}  // namespace pexor::common
