// What the pexor-render suites share: running it, and captures of the
// test's own written with the shared writer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.hpp"
#include "cases.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "subprocess.hpp"
#include "unreadable_paths.hpp"

namespace pexor::test::render {

using capture::Detection;
using capture::Frame;

// The name goes into the shell line unquoted, so it has to be a plain program name. Anything but a
// normal exit with status 0 counts as the tool being absent.
inline bool have_host_tool(const std::string &name) {
    Subprocess probe({{"sh", "-c", "command -v " + name}});
    const ProcessResult r = probe.wait(10s);
    return r.exited && r.exit_status == 0;
}

inline ProcessResult run(std::vector<std::string> argv) {
    Subprocess p({std::move(argv)});
    return p.wait(60s);
}

// Lines follow the order of the vector, and no frames give an empty string.
inline std::string capture_text(const std::vector<Frame> &frames) {
    std::string text;
    for (const auto &f : frames)
        capture::append_line(text, f);
    return text;
}

// Edges come in the order left, top, right, bottom. The score is fixed at 80, so a test that needs
// another sets it on the returned value.
inline Detection box(int32_t det_class, const std::string &name, float l, float t, float r, float b,
                     int32_t id = 1) {
    Detection d;
    d.id = id;
    d.det_class = det_class;
    d.name = name;
    d.score = 80;
    d.left = l;
    d.top = t;
    d.right = r;
    d.bottom = b;
    return d;
}

}  // namespace pexor::test::render
