// Trust in the tools every other suite stands on: the private bus, the
// subprocess runner and stream capture.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_call.hpp"
#include "io.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"
#include "private_bus.hpp"
#include "scene.hpp"
#include "std_capture.hpp"
#include "subprocess.hpp"

namespace pexor::test {
namespace {

using Bus = pexor::BusPtr;
using Message = pexor::MessagePtr;

// On failure the returned Bus holds null. The EXPECT records the error but cannot leave a function
// that returns a value, so callers must test the result before they use it.
Bus open_system_bus() {
    sd_bus *raw = nullptr;
    int r = sd_bus_open_system(&raw);
    EXPECT_GE(r, 0) << strerror(-r);
    return Bus(raw);
}

// Gives an empty list when the call fails, after recording the failure. The reply goes into its
// owner before the result is checked, so every return path releases it.
std::vector<std::string> list_names(sd_bus *bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *raw = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", &error, &raw, "");
    Message reply(raw);
    EXPECT_GE(r, 0) << (error.message ? error.message : strerror(-r));
    sd_bus_error_free(&error);
    std::vector<std::string> names;
    if (r < 0)
        return names;
    char **strv = nullptr;
    EXPECT_GE(sd_bus_message_read_strv(reply.get(), &strv), 0);
    // The array and each string in it belong to the caller, so each string is copied and freed
    // here and the array itself after the loop. The test of strv covers a read that left it null.
    for (char **s = strv; s && *s; ++s) {
        names.emplace_back(*s);
        free(*s);
    }
    free(strv);
    return names;
}

bool contains(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// --- the private bus ---

TEST(PrivateBus, IsTheSystemBusOfThisProcessAndAnswersTheBusDriver) {
    ASSERT_FALSE(bus_address().empty());
    ASSERT_NE(getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
    EXPECT_EQ(bus_address(), getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(bus_address().rfind("unix:path=", 0), 0u) << bus_address();
    // The host's own system bus must not be the one in use, or the tests below would claim names
    // on it.
    EXPECT_EQ(bus_address().find("/run/dbus/system_bus_socket"), std::string::npos);

    Bus bus = open_system_bus();
    ASSERT_TRUE(bus);
    const char *unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(bus.get(), &unique), 0);
    auto names = list_names(bus.get());
    EXPECT_TRUE(contains(names, "org.freedesktop.DBus"));
    EXPECT_TRUE(contains(names, unique));
}

struct Received {
    int fd = -1;
    std::string member;
};

// Runs as a filter, so it sees every message that reaches the connection, not just the probe.
// Returning 0 passes a message on to other handlers, and 1 marks it as handled.
int on_message(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *received = static_cast<Received *>(userdata);
    if (!sd_bus_message_is_method_call(m, "com.quorvel.Pexor1.HarnessProbe", "Take"))
        return 0;
    int fd = -1;
    if (sd_bus_message_read(m, "h", &fd) >= 0)
        received->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns the original
    received->member = sd_bus_message_get_member(m);
    return 1;
}

TEST(PrivateBus, LetsAPeerOwnTheServiceNameAndReceiveADescriptorFromAnother) {
    Bus service = open_system_bus();
    Bus caller = open_system_bus();
    ASSERT_TRUE(service && caller);
    // With no flags the request fails if another connection owns the name. It returns only after
    // the bus has answered, so the caller's list on the next line must already show the name.
    ASSERT_GE(sd_bus_request_name(service.get(), pexor::bus::kName, 0), 0);
    EXPECT_TRUE(contains(list_names(caller.get()), pexor::bus::kName));

    // The filter writes here through a plain pointer, so this must outlive the slot. An fd of -1
    // means nothing has arrived yet.
    Received received;
    sd_bus_slot *slot = nullptr;
    ASSERT_GE(sd_bus_add_filter(service.get(), &slot, on_message, &received), 0);

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    sd_bus_message *raw = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(caller.get(), &raw, pexor::bus::kName, pexor::bus::kPath,
                                             "com.quorvel.Pexor1.HarnessProbe", "Take"),
              0);
    Message call(raw);
    // on_message sends no reply, so the call says that it wants none.
    ASSERT_GE(sd_bus_message_set_expect_reply(call.get(), 0), 0);
    ASSERT_GE(sd_bus_message_append(call.get(), "h", pipe_fds[1]), 0);
    ASSERT_GE(sd_bus_send(caller.get(), call.get(), nullptr), 0);
    // Sending may only queue the message. The loop below drives the service connection alone, so
    // the caller's queue has to be emptied here.
    ASSERT_GE(sd_bus_flush(caller.get()), 0);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.fd < 0 && std::chrono::steady_clock::now() < deadline) {
        int r = sd_bus_process(service.get(), nullptr);
        ASSERT_GE(r, 0);
        // Zero means there was nothing to process, so wait up to 100 ms (the argument is in
        // microseconds) and then look at the deadline again. After a positive result more may be
        // pending, so the loop goes on without waiting.
        if (r == 0) {
            ASSERT_GE(sd_bus_wait(service.get(), 100'000), 0);
        }
    }
    // Dropping the slot removes the filter while the object it points to still exists.
    sd_bus_slot_unref(slot);
    ASSERT_GE(received.fd, 0) << "no descriptor arrived";
    EXPECT_EQ(received.member, "Take");

    // The descriptor that arrived is the write end of our pipe.
    ASSERT_TRUE(write_all(received.fd, "through the bus"));
    close(received.fd);
    close(pipe_fds[1]);
    char buffer[64] = {};
    // "through the bus" is 15 bytes. The buffer starts zeroed and one byte is held back, so the
    // text is terminated for the comparison below.
    ASSERT_EQ(read(pipe_fds[0], buffer, sizeof buffer - 1), 15);
    EXPECT_STREQ(buffer, "through the bus");
    close(pipe_fds[0]);
}

TEST(PrivateBus, ScopedBusAddressRedirectsTheSystemBusAndRestoresIt) {
    {
        ScopedBusAddress nowhere("unix:path=/nonexistent/pexor/bus");
        sd_bus *raw = nullptr;
        int r = sd_bus_open_system(&raw);
        Bus bus(raw);
        EXPECT_LT(r, 0) << "connected although nothing listens";
    }
    ASSERT_NE(getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
    EXPECT_EQ(bus_address(), getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    EXPECT_TRUE(open_system_bus());
}

// --- Subprocess ---

std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

struct ExitCase {
    const char *what;
    std::string script;
    std::map<std::string, std::string> env;
    std::string cwd;
    int exit_status;
    std::string out, err;
};

TEST(Subprocess, CapturesBothStreamsTheExitStatusTheEnvironmentAndTheDirectory) {
    const std::string dir = real_path(data_dir());
    // In the "no input" row, cat ends only at end of file, so a standard input left open would
    // hold the child until the timeout.
    const ExitCase cases[] = {
        {"streams and status", "printf out; printf err >&2; exit 3", {}, "", 3, "out", "err"},
        {"added and replaced variables", "printf '%s %s' \"$PEXOR_PROBE\" \"$HOME\"",
         {{"PEXOR_PROBE", "added"}, {"HOME", "/replaced"}}, "", 0, "added /replaced", ""},
        {"working directory", "pwd -P", {}, dir, 0, dir + "\n", ""},
        {"no input", "cat; echo done", {}, "", 0, "done\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Subprocess process({{"sh", "-c", c.script}, c.env, c.cwd});
        ProcessResult result = process.wait(10s);
        EXPECT_FALSE(result.timed_out);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(Subprocess, CollectsMoreThanAPipeHoldsOnBothStreamsAtOnce) {
    // A runner that drained one pipe at a time would deadlock here.
    Subprocess process({{"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2 & "
                                     "head -c 1000000 /dev/zero | tr '\\0' o; wait"}});
    ProcessResult result = process.wait(20s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, std::string(1000000, 'o'));
    EXPECT_EQ(result.err, std::string(1000000, 'e'));
}

TEST(Subprocess, ReportsAProgramThatCannotBeStartedAsExitStatus127) {
    Subprocess process({{"/nonexistent/pexor-program"}});
    ProcessResult result = process.wait(10s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 127);
    EXPECT_NE(result.err.find("/nonexistent/pexor-program"), std::string::npos) << result.err;
}

TEST(Subprocess, DeliversASignalToTheChildOnceItIsReady) {
    // What this thread blocks must not stay blocked in the child.
    sigset_t term, saved;
    // A child inherits the signal mask through fork and exec. SIGTERM is blocked just while the
    // child is started, then the old mask returns. If the block survived in the child, the signal
    // would stay pending and the wait would time out.
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
    // exec puts sleep in the shell's own process, so the signal reaches it directly and its death
    // is the one reported.
    Subprocess process({{"sh", "-c", "echo ready; echo also >&2; exec sleep 30"}});
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
    ASSERT_TRUE(process.wait_for_stdout("ready", 10s));
    ASSERT_TRUE(process.wait_for_stderr("also", 10s));
    process.send_signal(SIGTERM);
    ProcessResult result = process.wait(10s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.term_signal, SIGTERM);
    EXPECT_EQ(result.out, "ready\n");
}

TEST(Subprocess, KillsAChildThatOutlivesTheTimeout) {
    // trap '' TERM: only SIGKILL ends this one.
    Subprocess process({{"sh", "-c", "trap '' TERM; echo started; while :; do sleep 1; done"}});
    // The trap is set before the echo, so once this text arrives the child is known to ignore
    // SIGTERM.
    ASSERT_TRUE(process.wait_for_stdout("started", 10s));
    ProcessResult result = process.wait(300ms);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.term_signal, SIGKILL);
    EXPECT_EQ(result.out, "started\n");
}

TEST(Subprocess, StopsWaitingForTextWhenTheChildEndsWithoutIt) {
    Subprocess process({{"sh", "-c", "echo something else"}});
    // The child's end has to give false here, well before the 20 s are up.
    EXPECT_FALSE(process.wait_for_stdout("ready", 20s));
    ProcessResult result = process.wait(1s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.out, "something else\n");
}

TEST(Subprocess, LeaksNoDescriptorIntoTheChildOrTheTestProcess) {
    int inheritable[2];
    ASSERT_EQ(pipe(inheritable), 0);  // deliberately without O_CLOEXEC
    // Counted after the pipe is opened, so its two ends are part of the baseline. They stay open
    // for both blocks, and ls would list them if the child inherited them.
    const std::size_t before = open_fd_count();
    {
        Subprocess process({{"ls", "/proc/self/fd"}});
        ProcessResult result = process.wait(10s);
        ASSERT_TRUE(result.exited);
        // ls sees 0, 1, 2 and the descriptor of the directory it reads.
        EXPECT_EQ(result.out, "0\n1\n2\n3\n");
    }
    {
        Subprocess abandoned({{"sleep", "30"}});  // killed and reaped by the destructor
    }
    EXPECT_EQ(open_fd_count(), before);
    close(inheritable[0]);
    close(inheritable[1]);
}

// --- StdCapture and framing ---

bool same_file(int fd, const struct stat &before) {
    struct stat now {};
    return fstat(fd, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
}

TEST(StdCapture, TakesBufferedAndDirectWritesOnBothStreamsAndRestoresThem) {
    struct stat out_before {}, err_before {};
    ASSERT_EQ(fstat(1, &out_before), 0);
    ASSERT_EQ(fstat(2, &err_before), 0);
    {
        StdCapture capture;
        ASSERT_TRUE(write_all(1, "direct, "));
        printf("buffered");  // no newline: only the flush at stop brings it out
        fprintf(stderr, "to stderr");
        ASSERT_TRUE(write_all(2, " and more"));
        // The direct write comes first because it bypasses stdio, while the printf text waits in
        // the buffer until the flush.
        EXPECT_EQ(capture.out(), "direct, buffered");
        EXPECT_EQ(capture.err(), "to stderr and more");
    }
    EXPECT_TRUE(same_file(1, out_before));
    EXPECT_TRUE(same_file(2, err_before));
}

TEST(Frame, PrefixesThePayloadWithItsBigEndianLength) {
    // The lengths are given explicitly because a plain literal would end at its first zero byte.
    EXPECT_EQ(frame(""), std::string("\0\0\0\0", 4));
    EXPECT_EQ(frame("abc"), std::string("\0\0\0\3abc", 7));
    // 0x010203 is 65536 + 512 + 3 = 66051 bytes. The four length bytes 0, 1, 2, 3 all differ, so
    // any wrong byte order shows.
    const std::string big(0x010203, 'x');
    EXPECT_EQ(frame(big), std::string("\0\1\2\3", 4) + big);
}

}  // namespace
}  // namespace pexor::test
