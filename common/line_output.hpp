// Where a program's lines go: standard output or a file it was given, one
// write per batch of lines straight to the descriptor, so that each frame's
// lines are out before the next frame is read and a kill leaves whole
// lines. pexor-dump and pexor-events write through it alike.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "listener_wake.hpp"

namespace pexor::common {

class LineOutput {
public:
    enum class Status { kOk, kReaderGone, kFailed, kStopped };

    LineOutput() = default;
    LineOutput(const LineOutput &) = delete;
    LineOutput &operator=(const LineOutput &) = delete;
    ~LineOutput();

    // Standard output, which take_stdout() has moved.
    bool use_stdout(int fd);

    // A FIFO waits here for its reader; a stop (`stop` set, then `wake`
    // woken) ends the wait (kStopped). The wake signal is open to this
    // thread for the wait only.
    Status open_file(const std::string &path, ListenerWake &wake, const std::atomic<bool> &stop);

    // All of `bytes`. Should a write be cut short (a full disk, a size
    // limit) and the rest fail, a regular file is cut back to where this
    // call began, its last whole line.
    Status write_all(const std::string &bytes);

    bool stat(struct stat *st) const;

    const std::string &name() const { return name_; }
    int error() const { return error_; }

private:
    void cut_back(std::size_t written);

    int fd_ = -1;
    bool owned_ = false;
    std::string name_;
    int error_ = 0;
};

// Standard output is for the program's lines alone: the library writes its
// information lines there too, so from now on they go to standard error.
// Returns the descriptor that is the original standard output, or -1.
int take_stdout();

}  // namespace pexor::common
