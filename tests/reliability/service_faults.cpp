// Service faults: a real pexor-sim process killed with SIGKILL during a
// frame, between frames, while a call to it is in flight and while it holds
// a call unanswered; and the bus daemon gone between create and connect.
// Every case must end with the documented code and lines, without hanging,
// leaking or leaving a descriptor open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include "cases.hpp"
#include "emulator.hpp"
#include "files.hpp"
#include "golden.hpp"
#include "io.hpp"
#include "leaks.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"
#include "private_bus.hpp"
#include "proc.hpp"
#include "scene.hpp"
#include "sim.hpp"
#include "std_capture.hpp"
#include "subscriber_internal.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pexor::test;
using pexor::test::PrintTo;
using Clock = std::chrono::steady_clock;

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A bus monitor: sees every method call to the service as the daemon
// routes it, so a test knows when a call is in flight.
class CallMonitor {
public:
    CallMonitor() {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, pexor::test::bus_address().c_str()) < 0 ||
            sd_bus_set_monitor(bus_, 1) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        sd_bus_message *call = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const std::string match = std::string("type='method_call',destination='") + pexor::bus::kName + "'";
        ok_ = sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.Monitoring", "BecomeMonitor") >= 0 &&
              sd_bus_message_append(call, "asu", 1, match.c_str(), 0u) >= 0 &&
              sd_bus_call(bus_, call, 5'000'000, &error, nullptr) >= 0;
        sd_bus_message_unref(call);
        sd_bus_error_free(&error);
    }
    ~CallMonitor() { sd_bus_flush_close_unref(bus_); }
    bool ok() const { return ok_; }

    // Waits until a call of `member` ("Get" for properties) has passed the daemon.
    bool wait_for(const std::string &member, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            sd_bus_message *m = nullptr;
            const int r = sd_bus_process(bus_, &m);
            if (r < 0)
                return false;
            const bool seen = m && sd_bus_message_get_member(m) && member == sd_bus_message_get_member(m);
            sd_bus_message_unref(m);
            if (seen)
                return true;
            if (r == 0)
                sd_bus_wait(bus_, 50'000);
        }
        return false;
    }

private:
    sd_bus *bus_ = nullptr;
    bool ok_ = false;
};

struct Listening {
    std::atomic<int> frames{0};
    std::atomic<int> teardowns{0};
    std::atomic<pid_t> tid{0};
};

void count_frame(pexor_detections **detections, pexor_subscriber *, void *user_data) {
    free(*detections);
    *detections = nullptr;
    static_cast<Listening *>(user_data)->frames++;
}

void count_end(void *user_data) { static_cast<Listening *>(user_data)->teardowns++; }

class ServiceFault : public ::testing::Test {
protected:
    void SetUp() override {
        fds_ = open_fd_count();
        dir_ = make_temp_dir("pexor-faults");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (sub_) {
            if (sub_->running || sub_->socket_fd >= 0)
                pexor_subscriber_disconnect(sub_);
            pexor_subscriber_close(&sub_);
        }
        std::filesystem::remove_all(dir_);
        EXPECT_EQ(open_fd_count(), fds_) << "a descriptor was left open";
        expect_no_leaks();
    }

    // Listens on a thread of its own, as a caller's main loop would.
    std::future<int> listen_in_background() {
        return std::async(std::launch::async, [this] {
            // The killed service is this process's child: its SIGCHLD must not
            // be what interrupts the read (under valgrind it can).
            sigset_t child;
            sigemptyset(&child);
            sigaddset(&child, SIGCHLD);
            pthread_sigmask(SIG_BLOCK, &child, nullptr);
            listening_.tid = static_cast<pid_t>(syscall(SYS_gettid));
            return pexor_subscriber_event_listener(sub_);
        });
    }

    // What a listener ended by the service's death must show, and that the
    // handle is still usable: disconnect finds no service, close succeeds.
    void expect_stream_end(std::future<int> &listener, StdCapture &capture) {
        ASSERT_EQ(listener.wait_for(20s), std::future_status::ready) << "the listener hung";
        EXPECT_EQ(listener.get(), 0);
        EXPECT_FALSE(sub_->running);
        EXPECT_EQ(listening_.teardowns.load(), 1);
        EXPECT_EQ(pexor_subscriber_disconnect(sub_), PEXOR_SUBSCRIBER_ERR_GENERIC);
        EXPECT_EQ(sub_->socket_fd, -1);
        EXPECT_EQ(pexor_subscriber_close(&sub_), 0);
        EXPECT_EQ(capture.out(), kStreamEnded);
        EXPECT_EQ(capture.err(), unsubscribe_failed(-1));
    }

    std::string write_file(const std::string &name, const std::string &bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::size_t fds_ = 0;
    std::string dir_;
    pexor_subscriber *sub_ = nullptr;
    Listening listening_;
};

// --- the stream ---

TEST_F(ServiceFault, KilledDuringAFrameEndsListeningAsAClosedStreamWithTheCompleteFramesDelivered) {
    const std::string second = golden("full_scene");
    // One whole frame and half of the next, in one write: when the first
    // frame has arrived, so has the half.
    const std::string bytes = frame(golden("absent_optionals")) + frame(second).substr(0, 4 + second.size() / 2);
    Sim sim({"--stream-file", write_file("partial.bin", bytes), "--keep-open"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(pexor_subscriber_create(&sub_, &listening_, count_frame, count_end, 0), 0);
    ASSERT_EQ(pexor_subscriber_connect(sub_), 0);
    set_timeout(sub_->socket_fd, SO_RCVTIMEO, 15s);

    StdCapture capture;
    auto listener = listen_in_background();
    ASSERT_TRUE(eventually([&] { return listening_.frames == 1; }));
    // Wait until the half frame has been taken and the listener waits for the rest.
    ASSERT_TRUE(eventually([&] {
        int unread = -1;
        return ioctl(sub_->socket_fd, FIONREAD, &unread) == 0 && unread == 0 &&
               current_syscall(getpid(), listening_.tid).number >= 0;
    }));
    sim.kill();
    expect_stream_end(listener, capture);
    EXPECT_EQ(listening_.frames.load(), 1);
}

TEST_F(ServiceFault, KilledBetweenFramesEndsListeningAsAClosedStreamAfterTheLastFrame) {
    Sim sim({"--frames", "3", "--fps", "0", "--keep-open"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(pexor_subscriber_create(&sub_, &listening_, count_frame, count_end, 0), 0);
    ASSERT_EQ(pexor_subscriber_connect(sub_), 0);
    set_timeout(sub_->socket_fd, SO_RCVTIMEO, 15s);

    StdCapture capture;
    auto listener = listen_in_background();
    ASSERT_TRUE(eventually([&] { return listening_.frames == 3; }));
    sim.kill();
    expect_stream_end(listener, capture);
    EXPECT_EQ(listening_.frames.load(), 3);
}

TEST_F(ServiceFault, KilledWhileStreamingAsFastAsItCanEndsListeningWithOneClosedStreamLine) {
    Sim sim({"--fps", "0", "--detections", "20"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(pexor_subscriber_create(&sub_, &listening_, count_frame, count_end, 0), 0);
    ASSERT_EQ(pexor_subscriber_connect(sub_), 0);
    set_timeout(sub_->socket_fd, SO_RCVTIMEO, 15s);

    StdCapture capture;
    auto listener = listen_in_background();
    ASSERT_TRUE(eventually([&] { return listening_.frames >= 50; }));
    sim.kill();
    expect_stream_end(listener, capture);
}

// --- calls: in flight to a stopped service, or held by it unanswered ---

enum class Moment { in_flight, unanswered };

struct CallFault {
    const char *name;
    const char *member;  // as the monitor sees it
    Moment moment;
};

class CallFaultTest : public ServiceFault, public ::testing::WithParamInterface<CallFault> {};

// The daemon answers a call whose receiver died without replying with
// NoReply, which sd-bus turns into this errno.
std::string no_reply_text() { return strerror(ETIMEDOUT); }

TEST_P(CallFaultTest, KilledServiceGivesTheDocumentedCodeAndLinesWithoutWaitingForTheTimeout) {
    const CallFault &c = GetParam();
    const std::string name = c.name;
    const std::string fifo = dir_ + "/record";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading but never read: once the pipe is full, the
    // service blocks while recording a call, before it answers.
    const int record_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(record_reader, 0);
    Sim sim({"--record", fifo});
    ASSERT_TRUE(sim.ready());

    if (name != "create") {
        ASSERT_EQ(pexor_subscriber_create(&sub_, nullptr, nullptr, nullptr, 0), 0);
        if (name == "disconnect") {
            ASSERT_EQ(pexor_subscriber_connect(sub_), 0);
        }
    }
    // Started only now, so that it sees the call under test and no earlier one.
    CallMonitor monitor;
    ASSERT_TRUE(monitor.ok()) << "cannot monitor the bus";
    int record_writer = -1;
    if (c.moment == Moment::unanswered) {
        record_writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(record_writer, 0);
        const std::string fill(4096, 'x');
        while (::write(record_writer, fill.data(), fill.size()) > 0) {
        }
        ASSERT_EQ(errno, EAGAIN);
    } else {
        sim.freeze();
    }

    const auto started = Clock::now();
    int result = 0;
    std::string err;
    {
        StdCapture capture;
        auto call = std::async(std::launch::async, [&] {
            if (name == "create")
                return pexor_subscriber_create(&sub_, nullptr, nullptr, nullptr, 0);
            if (name == "connect")
                return pexor_subscriber_connect(sub_);
            if (name == "disconnect")
                return pexor_subscriber_disconnect(sub_);
            uint32_t major = 0, minor = 0;
            return pexor_subscriber_get_version(&major, &minor);
        });
        EXPECT_TRUE(monitor.wait_for(c.member)) << "the call never reached the bus";
        if (c.moment == Moment::unanswered) {
            EXPECT_TRUE(eventually([&] { return some_thread_in(sim.pid(), kSysWrite); }))
                << "the service never blocked in its call handler";
        }
        sim.kill();
        // sd-bus would give up after 25 s by itself; the daemon must answer
        // for the dead service long before.
        ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
        result = call.get();
        err = capture.err();
    }
    EXPECT_LT(Clock::now() - started, 20s) << "the call waited for its timeout instead of the daemon's answer";
    if (record_writer >= 0)
        ::close(record_writer);
    ::close(record_reader);

    if (name == "create") {
        EXPECT_EQ(result, PEXOR_SUBSCRIBER_ERR_INTERNAL);
        EXPECT_EQ(sub_, nullptr);
        EXPECT_EQ(err, error_line("Failed to get properties: " + no_reply_text()) + kClassesFailed + kAlreadyFreed);
    } else if (name == "connect") {
        EXPECT_EQ(result, PEXOR_SUBSCRIBER_ERR_INTERNAL);
        EXPECT_FALSE(sub_->running);
        EXPECT_EQ(sub_->socket_fd, -1);
        EXPECT_EQ(err, error_line("Error connecting to object detect socket: -1"));
    } else if (name == "disconnect") {
        EXPECT_EQ(result, PEXOR_SUBSCRIBER_ERR_GENERIC);
        EXPECT_FALSE(sub_->running);
        EXPECT_EQ(sub_->socket_fd, -1);
        EXPECT_EQ(err, unsubscribe_failed(-1));
    } else {
        EXPECT_EQ(result, PEXOR_SUBSCRIBER_ERR_INTERNAL);
        EXPECT_EQ(err, error_line("Failed to get property: " + no_reply_text()));
    }
    if (sub_) {
        EXPECT_EQ(pexor_subscriber_close(&sub_), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ServiceFault, CallFaultTest,
    ::testing::Values(CallFault{"create", "Get", Moment::in_flight}, CallFault{"create", "Get", Moment::unanswered},
                      CallFault{"connect", "SubscribeSocket", Moment::in_flight},
                      CallFault{"connect", "SubscribeSocket", Moment::unanswered},
                      CallFault{"disconnect", "UnsubscribeSocket", Moment::in_flight},
                      CallFault{"disconnect", "UnsubscribeSocket", Moment::unanswered},
                      CallFault{"get_version", "Get", Moment::in_flight},
                      CallFault{"get_version", "Get", Moment::unanswered}),
    [](const auto &info) {
        return std::string(info.param.name) + (info.param.moment == Moment::in_flight ? "_in_flight" : "_unanswered");
    });

// --- the bus itself ---

TEST_F(ServiceFault, BusDaemonGoneBetweenCreateAndConnectGivesMinus7FromEveryCallAndCloseStillWorks) {
    // A bus of this test's own, so that killing it leaves the shared one alone.
    std::ifstream in(pexor::test::data_dir() + "/bus.conf.in");
    std::string config{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string socket = dir_ + "/bus";
    config.replace(config.find("@SOCKET@"), 8, socket);
    const std::string config_path = write_file("bus.conf", config);
    auto daemon = std::make_unique<Subprocess>(
        Subprocess::Options{{"dbus-daemon", "--config-file=" + config_path, "--nofork", "--print-address"}});
    ASSERT_TRUE(daemon->wait_for_stdout("\n", 10s));
    const std::string out = daemon->out_so_far();
    const std::string address = out.substr(0, out.find('\n'));
    pexor::test::ScopedBusAddress on_own_bus(address);
    Sim sim(std::vector<std::string>{}, {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
    ASSERT_TRUE(sim.ready());

    ASSERT_EQ(pexor_subscriber_create(&sub_, nullptr, nullptr, nullptr, 0), 0);
    daemon->send_signal(SIGKILL);
    daemon->wait(10s);

    StdCapture capture;
    EXPECT_EQ(pexor_subscriber_connect(sub_), PEXOR_SUBSCRIBER_ERR_INTERNAL);
    EXPECT_FALSE(sub_->running);
    EXPECT_EQ(sub_->socket_fd, -1);
    EXPECT_EQ(pexor_subscriber_disconnect(sub_), PEXOR_SUBSCRIBER_ERR_INTERNAL);
    uint32_t major = 0, minor = 0;
    EXPECT_EQ(pexor_subscriber_get_version(&major, &minor), PEXOR_SUBSCRIBER_ERR_INTERNAL);
    EXPECT_EQ(pexor_subscriber_close(&sub_), 0);
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), error_line("Error connecting to object detect socket: -7") +
                                 unsubscribe_failed(-7));
    sim.kill();
}

}  // namespace
