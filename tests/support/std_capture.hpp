// Capture of what this process writes on its standard streams.
#pragma once

#include <string>

namespace pexor::test {

// Captures fd 1 and fd 2 (stdio is flushed at start and stop). Nesting is
// not supported.
class StdCapture {
public:
    StdCapture();   // starts capturing
    ~StdCapture();  // stops if still capturing
    StdCapture(const StdCapture &) = delete;
    StdCapture &operator=(const StdCapture &) = delete;
    void stop();  // idempotent
    const std::string &out();  // stops, then returns standard output
    const std::string &err();  // stops, then returns standard error

private:
    int saved_out_ = -1, saved_err_ = -1, file_out_ = -1, file_err_ = -1;
    bool stopped_ = false;
    std::string out_, err_;
};

}  // namespace pexor::test
