// A real mosquitto broker for one test, on a free loopback port, with a
// configuration of its own in the test's directory; and mosquitto_sub as the
// independent reader of what reaches it. Free of GoogleTest assertions
// beyond reporting a broker that does not start.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "files.hpp"
#include "subprocess.hpp"

namespace pexor::test {

// A loopback TCP port nobody listens on now.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

class Broker {
public:
    // `extra` goes into the listener's section of the configuration
    // (certificates, a password file, ...).
    explicit Broker(const TempDir &dir, std::string extra = {}, int port = 0)
        : dir_(dir), port_(port ? port : free_port()), extra_(std::move(extra)) {
        start();
    }
    ~Broker() { stop(SIGTERM); }
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    bool ready() const { return ready_; }

    // It stops answering (SIGSTOP); stop() still ends it.
    void freeze() {
        if (process_)
            process_->send_signal(SIGSTOP);
    }
    // SIGKILL: gone at once, without saving or saying goodbye.
    void stop(int signo) {
        if (!process_)
            return;
        process_->send_signal(signo);
        process_->wait(10s);
        process_.reset();
    }
    // On the same port, with the state persistence saved last.
    void start() {
        const std::string config = dir_.file("mosquitto-" + std::to_string(port_) + ".conf");
        // As this user: as root it would switch to its own, which cannot
        // read the test's files.
        const passwd *me = getpwuid(geteuid());
        write_file(config, "user " + std::string(me ? me->pw_name : "root") + "\n"
                           "per_listener_settings false\n"
                           "persistence true\n"
                           "persistence_location " + dir_.path() + "/\n"
                           "autosave_interval 1\n"
                           "log_dest stderr\n"
                           "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                           "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                           (extra_.find("password_file") == std::string::npos &&
                                    extra_.find("require_certificate") == std::string::npos
                                ? "allow_anonymous true\n"
                                : "") +
                           extra_);
        process_ = std::make_unique<Subprocess>(Subprocess::Options{{"mosquitto", "-c", config}});
        ready_ = process_->wait_for_stderr(" running", 10s);
        EXPECT_TRUE(ready_) << "mosquitto did not start: " << process_->err_so_far();
    }
    std::string log() { return process_ ? process_->err_so_far() : std::string(); }

private:
    const TempDir &dir_;
    int port_;
    std::string extra_;
    std::unique_ptr<Subprocess> process_;
    bool ready_ = false;
};

// mosquitto_sub on `topics`, printing `format` per message (-F; default
// "%t %p": topic, space, payload), with QoS 1 and a persistent session of
// its own (`id`) so that it gets what was published while the broker was
// away and back. Ready once subscribed: it has seen a probe message.
class Reader {
public:
    Reader(const Broker &broker, std::vector<std::string> topics, std::string format = "%t %p",
           std::vector<std::string> extra = {})
        : port_(broker.port()), probe_("probe/" + std::to_string(getpid()) + "/" + std::to_string(serial()++)) {
        std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1",
                                         "-c", "-i", "reader-" + probe_.substr(6), "-F", format, "-t", probe_};
        for (const auto &t : topics) {
            argv.push_back("-t");
            argv.push_back(t);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Subprocess>(Subprocess::Options{argv});
        // Until the probe comes back the subscription may not be in place.
        for (int i = 0; i < 50 && !ready_; i++) {
            Subprocess pub({{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", probe_, "-m",
                             "probe"}});
            pub.wait(5s);
            ready_ = process_->wait_for_stdout("probe", 200ms);
        }
        EXPECT_TRUE(ready_) << "mosquitto_sub did not subscribe: " << process_->err_so_far();
    }

    bool ready() const { return ready_; }
    // Until the reader has had everything the broker took before this call:
    // a marker published now on the probe topic comes after all of it, since
    // the broker hands one subscriber its messages in the order it took them.
    bool caught_up(std::chrono::milliseconds timeout = 10s) {
        const std::string marker = "caught-up-" + std::to_string(serial()++);
        Subprocess pub({{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-t", probe_,
                         "-m", marker}});
        pub.wait(5s);
        return process_->wait_for_stdout(marker, timeout);
    }
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout = 10s) {
        return process_->wait_for_stdout(text, timeout);
    }
    // What it printed, without the probe's lines.
    std::vector<std::string> lines() {
        std::vector<std::string> kept;
        for (auto &line : lines_of(process_->out_so_far()))
            if (line != "probe" && line.rfind(probe_ + " ", 0) != 0 && line.rfind("caught-up-", 0) != 0)
                kept.push_back(line);
        return kept;
    }
    std::string text() { return process_->out_so_far(); }
    Subprocess &process() { return *process_; }

private:
    static int &serial() {
        static int n = 0;
        return n;
    }
    int port_;
    std::string probe_;
    std::unique_ptr<Subprocess> process_;
    bool ready_ = false;
};

// The retained message of `topic` now, or "" when there is none.
inline std::string retained(const Broker &broker, const std::string &topic) {
    Subprocess sub({{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", topic,
                     "--retained-only", "-C", "1", "-W", "1", "-F", "%p"}});
    auto result = sub.wait(10s);
    std::string out = result.out;
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace pexor::test
