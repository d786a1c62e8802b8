// The pexor-client program as the client suites run it, and its reports
// read back from the logger stand-in's lines.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "paths.hpp"
#include "subprocess.hpp"

namespace pexor::test::client {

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

}  // namespace pexor::test::client
