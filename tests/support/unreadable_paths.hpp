// Paths that a program taking a capture (or any input file) must refuse
// with "cannot read PATH: REASON" and never wait on: a directory, a FIFO
// that no one writes, a device that never ends, a file the user may not
// read and one that is not there.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "subprocess.hpp"

namespace pexor::test {

struct UnreadablePath {
    const char *name;
    std::string path;
    std::string reason;
    // Set: run the program as this user (root reads any file, so the
    // unreadable file is unreadable for nobody instead).
    std::optional<std::pair<uid_t, gid_t>> run_as;
};

// The cases, made in `dir` (which must outlive them); `capture` is written
// into the unreadable file so that only its mode stands in the way.
inline std::vector<UnreadablePath> unreadable_paths(const TempDir &dir, const std::string &capture) {
    std::vector<UnreadablePath> cases;
    cases.push_back({"Directory", dir.path(), "Is a directory", std::nullopt});
    const std::string fifo = dir.file("fifo");
    mkfifo(fifo.c_str(), 0600);
    cases.push_back({"FifoWithoutAWriter", fifo, "not a regular file", std::nullopt});
    cases.push_back({"DevZero", "/dev/zero", "not a regular file", std::nullopt});
    const std::string locked = dir.file("locked.jsonl");
    write_file(locked, capture);
    chmod(locked.c_str(), 0);
    std::optional<std::pair<uid_t, gid_t>> nobody;
    if (geteuid() == 0) {
        chmod(dir.path().c_str(), 0755);
        nobody = std::make_pair(uid_t{65534}, gid_t{65534});
    }
    cases.push_back({"UnreadableFile", locked, "Permission denied", nobody});
    cases.push_back({"MissingFile", dir.file("missing.jsonl"), "No such file or directory", std::nullopt});
    return cases;
}

// Whether `program` runs at all as the case's user (a tree that user may not
// enter cannot be tested that way).
inline bool runs_as_case_user(const UnreadablePath &c, const std::string &program) {
    if (!c.run_as)
        return true;
    Subprocess::Options options{{program, "--help"}};
    options.run_as = c.run_as;
    Subprocess probe(std::move(options));
    const ProcessResult r = probe.wait(std::chrono::seconds(20));
    return r.exited && r.exit_status == 0;
}

}  // namespace pexor::test
