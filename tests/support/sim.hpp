// pexor-sim, the service stand-in, as a separate process on this process's
// private bus. (tests that want the service in-process use
// platform/service's Service directly.)
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "paths.hpp"
#include "proc.hpp"
#include "subprocess.hpp"

namespace pexor::test {

// The classes a suite's service announces unless it says otherwise.
inline const std::string kClasses = "1=person,2=car,4294967295=wildcard";

class Sim {
public:
    // pexor-sim ARGS, ready once started.
    explicit Sim(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), sim_path());
        start(std::move(args), std::move(env));
    }
    // As the client suites run it: recording the calls it answers (record()),
    // session id 42, kClasses unless `args` has --classes, and `stream` set:
    // these bytes sent on every stream (--stream-file).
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
        start(std::move(argv), {});
    }
    ~Sim() {
        if (process_) {
            process_->send_signal(SIGTERM);
            process_->send_signal(SIGCONT);  // after freeze()
            process_->wait(5s);
        }
    }
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return process_->pid(); }
    std::string record() const { return read_file(record_path_); }
    // The service stops answering (SIGSTOP), or is gone (SIGKILL).
    void freeze() {
        process_->send_signal(SIGSTOP);
        EXPECT_TRUE(wait_until_stopped(process_->pid())) << "pexor-sim did not stop";
    }
    void kill() {
        process_->send_signal(SIGKILL);
        process_->wait(10s);
    }

private:
    void start(std::vector<std::string> argv, std::map<std::string, std::string> env) {
        process_ = std::make_unique<Subprocess>(Subprocess::Options{std::move(argv), std::move(env)});
        ready_ = process_->wait_for_stdout("ready\n", 10s);
        EXPECT_TRUE(ready_) << "pexor-sim did not get ready: " << process_->err_so_far();
    }

    std::string record_path_;
    std::unique_ptr<Subprocess> process_;
    bool ready_ = false;
};

}  // namespace pexor::test
