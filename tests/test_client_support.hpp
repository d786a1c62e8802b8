// Helpers of the pexor-client suites: scenes built with the real codec, the
// service stand-in and the client as subprocesses, and the client's reports
// read back from the logger stand-in's lines.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "pexor.pb-c.h"

namespace pexor::test::client {

using namespace std::chrono_literals;

class TempDir {
public:
    TempDir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pexor-client-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

// One detected object as the service sends it; unset fields stay absent.
struct Det {
    float left, top, right, bottom;
    std::optional<uint32_t> id = std::nullopt;
    std::optional<uint32_t> det_class = std::nullopt;
    std::optional<uint32_t> score = std::nullopt;
};

// One framed Scene, packed by the generated codec.
inline std::string framed_scene(uint64_t timestamp, const std::vector<Det> &dets) {
    std::vector<PEXOR__Detection> storage(dets.size());
    std::vector<PEXOR__Detection *> pointers;
    for (std::size_t i = 0; i < dets.size(); i++) {
        PEXOR__Detection &d = storage[i];
        pexor__detection__init(&d);
        d.has_left = d.has_top = d.has_right = d.has_bottom = 1;
        d.left = dets[i].left;
        d.top = dets[i].top;
        d.right = dets[i].right;
        d.bottom = dets[i].bottom;
        d.has_id = dets[i].id.has_value();
        d.id = dets[i].id.value_or(0);
        d.has_det_class = dets[i].det_class.has_value();
        d.det_class = dets[i].det_class.value_or(0);
        d.has_score = dets[i].score.has_value();
        d.score = dets[i].score.value_or(0);
        pointers.push_back(&d);
    }
    PEXOR__Scene scene;
    pexor__scene__init(&scene);
    scene.has_timestamp = 1;
    scene.timestamp = timestamp;
    scene.n_detections = pointers.size();
    scene.detections = pointers.data();
    std::string payload(pexor__scene__get_packed_size(&scene), '\0');
    pexor__scene__pack(&scene, reinterpret_cast<uint8_t *>(payload.data()));
    return frame(payload);
}

// The classes every suite's service announces, in this order.
inline const std::string kClasses = "1=person,2=car,4294967295=wildcard";

// The service stand-in on this process's private bus, ready once started.
class Sim {
public:
    // `stream` set: written with --stream-file. Record lines go to record().
    Sim(const TempDir &dir, std::vector<std::string> args, std::optional<std::string> stream = std::nullopt)
        : record_path_(dir.file("sim-record")) {
        std::vector<std::string> argv = {sim_path(), "--record", record_path_, "--session-id", "42"};
        bool has_classes = false;
        for (const auto &a : args)
            has_classes = has_classes || a == "--classes";
        if (!has_classes) {
            argv.push_back("--classes");
            argv.push_back(kClasses);
        }
        if (stream) {
            const std::string stream_path = dir.file("sim-stream");
            write_file(stream_path, *stream);
            argv.push_back("--stream-file");
            argv.push_back(stream_path);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Subprocess>(Subprocess::Options{argv});
        ready_ = process_->wait_for_stdout("ready\n", 10s);
        EXPECT_TRUE(ready_) << "pexor-sim did not get ready: " << process_->err_so_far();
    }
    ~Sim() {
        if (process_) {
            process_->send_signal(SIGTERM);
            process_->wait(5s);
        }
    }
    bool ready() const { return ready_; }
    std::string record() const { return read_file(record_path_); }

private:
    std::string record_path_;
    std::unique_ptr<Subprocess> process_;
    bool ready_ = false;
};

// The client with the logger stand-in's environment cleared, so only the
// command line decides logger_level; `env` may set it.
inline Subprocess::Options client_options(std::vector<std::string> args, const std::string &cwd,
                                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {client_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> full = {
        {"LD_LIBRARY_PATH", logger_dir()}, {"LOGGER_LEVEL", ""}, {"LOGGER_BACKTRACE", ""}};
    for (auto &[k, v] : env)
        full[k] = v;
    return Subprocess::Options{argv, full, cwd};
}

inline ProcessResult run_client(std::vector<std::string> args, const std::string &cwd,
                                std::map<std::string, std::string> env = {},
                                std::chrono::milliseconds timeout = 20s) {
    Subprocess client(client_options(std::move(args), cwd, std::move(env)));
    return client.wait(timeout);
}

// Table cases print as their names in test output.
template <typename Case>
    requires requires(const Case &c) { std::string(c.name); }
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

inline const std::string kGdb = "/usr/bin/gdb";
// The host's gdb cannot debug a cross build's programs (they run under qemu-user).
inline bool have_gdb() { return !kEmulated && ::access(kGdb.c_str(), X_OK) == 0; }

// The same run under gdb in batch mode, which runs `commands` and prints
// "exited normally" when the program ends with status 0.
inline Subprocess::Options under_gdb(Subprocess::Options options, const std::vector<std::string> &commands) {
    std::vector<std::string> argv = {kGdb, "-batch", "-nx", "-q", "-ex", "set debuginfod enabled off",
                                     "-ex", "set startup-with-shell off"};
    for (const auto &command : commands) {
        argv.push_back("-ex");
        argv.push_back(command);
    }
    argv.push_back("--args");
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = argv;
    // LeakSanitizer cannot run under a tracer.
    const char *asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    return options;
}

// One line of the logger stand-in: "LOG <level> <file>:<line> <function>: <message>",
// or its "LOG backtrace" marker (function and message empty, is_backtrace set).
struct Report {
    int level = 0;
    std::string function;
    std::string message;
    bool is_backtrace = false;
    bool operator==(const Report &) const = default;
};

inline Report info(const std::string &function, const std::string &message) { return {0, function, message}; }
inline Report error(const std::string &function, const std::string &message) { return {-2, function, message}; }
inline Report backtrace() { return {0, "", "", true}; }

inline std::ostream &operator<<(std::ostream &os, const Report &r) {
    if (r.is_backtrace)
        return os << "<backtrace>";
    return os << "{" << r.level << ", " << r.function << ", \"" << r.message << "\"}";
}

// The reports in the order written. Every report must name a bare source
// file (logger_strip applied) of the client.
inline std::vector<Report> reports(const std::string &err) {
    std::vector<Report> out;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "LOG backtrace") {
            out.push_back(backtrace());
            continue;
        }
        if (line.rfind("LOG ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        Report r;
        std::string where;
        fields >> r.level >> where >> r.function;
        const auto colon = where.rfind(':');
        const std::string file = where.substr(0, colon);
        EXPECT_EQ(file.find('/'), std::string::npos) << line;
        EXPECT_NE(colon, std::string::npos) << line;
        if (!r.function.empty() && r.function.back() == ':')
            r.function.pop_back();
        std::getline(fields, r.message);
        if (!r.message.empty() && r.message.front() == ' ')
            r.message.erase(0, 1);
        out.push_back(r);
    }
    return out;
}

inline std::size_t count_of(const std::string &haystack, const std::string &needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

// The system call a child is in, from /proc (-1 while it runs in user space
// or when it cannot be read), with its first argument.
struct Syscall {
    long number = -1;
    unsigned long first_arg = 0;
};

inline Syscall current_syscall(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, arg;
    Syscall s;
    if (!(in >> number) || number == "running")
        return s;
    s.number = std::strtol(number.c_str(), nullptr, 10);
    if (in >> arg)
        s.first_arg = std::strtoul(arg.c_str(), nullptr, 16);
    return s;
}

// True once the child has sat in the same blocking call (`accept` decides)
// on two readings 20 ms apart, within the timeout.
template <typename Accept>
bool wait_until_blocked(int pid, Accept accept, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int stable = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        stable = accept(current_syscall(pid)) ? stable + 1 : 0;
        if (stable >= 2)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// True once the child catches `signo` (its handlers are installed).
inline bool wait_until_catching(int pid, int signo, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (kEmulated) {
        // qemu-user catches every signal itself from its start on, so SigCgt
        // tells nothing of the program's handlers. The client installs them
        // first thing in main, before it opens its first socket (the bus).
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                std::error_code link_ec;
                if (std::filesystem::read_symlink(fd.path(), link_ec).string().rfind("socket:", 0) == 0)
                    return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigCgt:", 0) == 0) {
                const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
                if (mask & (1ULL << (signo - 1)))
                    return true;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

}  // namespace pexor::test::client
