/*
 * Points descriptors 1 and 2 at two unlinked temporary files until stop() and then reads back what
 * landed there. The constructor flushes stdio, saves duplicates of both descriptors and redirects
 * them; stop() flushes while the files are still the targets, restores the duplicates and loads
 * the files into out_ and err_. The destructor, out() and err() all go through stop(), whose flag
 * makes later calls return at once.
 */
#include "std_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "posix.hpp"

namespace pexor::test {


namespace {

int capture_file() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pexor-capture-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        std::perror("mkostemp");
        std::abort();
    }
    ::unlink(pattern.c_str());
    return fd;
}

void redirect(int from, int to) {
    while (::dup2(from, to) < 0) {
        if (errno != EINTR) {
            std::perror("dup2");
            std::abort();
        }
    }
}

std::string read_whole(int fd) {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        // Reads at an explicit offset: the redirected descriptor was duplicated from this one, so
        // their shared position stands at the end of what was written.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

void flush_stdio() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

StdCapture::StdCapture() {
    flush_stdio();
    saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 0);
    saved_err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    if (saved_out_ < 0 || saved_err_ < 0) {
        std::perror("fcntl F_DUPFD_CLOEXEC");
        std::abort();
    }
    file_out_ = capture_file();
    file_err_ = capture_file();
    redirect(file_out_, 1);
    redirect(file_err_, 2);
}

StdCapture::~StdCapture() { stop(); }

void StdCapture::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    flush_stdio();
    redirect(saved_out_, 1);
    redirect(saved_err_, 2);
    close_fd(saved_out_);
    close_fd(saved_err_);
    out_ = read_whole(file_out_);
    err_ = read_whole(file_err_);
    close_fd(file_out_);
    close_fd(file_err_);
}

const std::string &StdCapture::out() {
    stop();
    return out_;
}

const std::string &StdCapture::err() {
    stop();
    return err_;
}

}  // namespace pexor::test
