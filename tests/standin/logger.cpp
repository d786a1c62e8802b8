// The logger stand-in (platform/logger), loaded as the client loads it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../platform/logger/logger.h"
#include "paths.hpp"
#include "std_capture.hpp"

namespace pexor::test {
namespace {

// --- the logger stand-in, loaded as the client loads it ---

struct Logger {
    void *handle = nullptr;
    logger_report_fn *reporter = nullptr;
    int *level = nullptr;
    int *backtrace = nullptr;
    int (*open)(const char *, int, int, int) = nullptr;
    void (*close)() = nullptr;
    const char *(*strip)(const char *) = nullptr;
    void (*backtrace_stderr)() = nullptr;
};

// Works for variables and functions alike: the cast takes its type from the target, so a target
// declared with the wrong type still compiles. A missing symbol leaves the target null and records
// a failure without stopping the test; REQUIRE_LOGGER does the stopping.
template <typename T>
void bind(void *handle, const char *name, T &target) {
    target = reinterpret_cast<T>(dlsym(handle, name));
    EXPECT_NE(target, nullptr) << name << ": " << dlerror();
}

// The static is built once, so the tests of one process share one loaded library and the level and
// backtrace variables inside it. If dlopen fails, the members stay null and the failure is
// recorded in the first test that calls this; later tests fail through REQUIRE_LOGGER.
const Logger &logger() {
    static const Logger loaded = [] {
        Logger l;
        const std::string path = logger_dir() + "/liblogger.so.0";
        // RTLD_NOW turns an unresolved symbol into a failure here and not at the first call.
        // RTLD_LOCAL keeps the library's names out of the global scope, so they are reached
        // through this handle.
        l.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(l.handle, nullptr) << dlerror();
        if (!l.handle)
            return l;
        bind(l.handle, "logger_reporter", l.reporter);
        bind(l.handle, "logger_level", l.level);
        bind(l.handle, "logger_backtrace", l.backtrace);
        bind(l.handle, "logger_open", l.open);
        bind(l.handle, "logger_close", l.close);
        bind(l.handle, "logger_strip", l.strip);
        bind(l.handle, "logger_backtrace_stderr", l.backtrace_stderr);
        return l;
    }();
    return loaded;
}

// A macro because ASSERT_TRUE has to return from the test body itself. It also declares log, so it
// can be used once per scope.
#define REQUIRE_LOGGER()                                                                     \
    const Logger &log = logger();                                                            \
    ASSERT_TRUE(log.reporter && log.level && log.backtrace && log.open && log.close && log.strip && \
                log.backtrace_stderr)

TEST(LoggerStandIn, WritesEachReportAsOneLineOnStandardError) {
    REQUIRE_LOGGER();
    StdCapture capture;
    (*log.reporter)(4, "client.cpp", "report", 17, "%s %d at %.1f", "car", 2, 0.5);
    (*log.reporter)(1, "x.c", "f", 1, "already ends\n");
    // The first message has no newline and the second brings its own, yet each report must end in
    // exactly one.
    EXPECT_EQ(capture.err(), "LOG 4 client.cpp:17 report: car 2 at 0.5\n"
                             "LOG 1 x.c:1 f: already ends\n");
    EXPECT_EQ(capture.out(), "");
}

TEST(LoggerStandIn, StripsSourcePathsToTheirLastComponentAndMarksBacktraces) {
    REQUIRE_LOGGER();
    EXPECT_STREQ(log.strip("/src/client/pexor_client.cpp"), "pexor_client.cpp");
    EXPECT_STREQ(log.strip("plain.c"), "plain.c");
    StdCapture capture;
    log.backtrace_stderr();
    EXPECT_EQ(capture.err(), "LOG backtrace\n");
}

// Sets or, for a null value, unsets a variable and puts the former state back at scope end. The
// optional keeps "was unset" apart from "was empty". The name is held as a pointer, so it must
// outlive the object.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // Copied before setenv runs, because setenv may invalidate the string getenv returned.
        if (const char *old = getenv(name))
            saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> saved_;
};

TEST(LoggerStandIn, OpenTakesTheDebugLevelUnlessTheEnvironmentOverridesIt) {
    REQUIRE_LOGGER();
    // A null environment value means unset. In the last row "0" beats debug level 6, so a zero is
    // an override while an empty string is not.
    struct Case {
        const char *level_env, *backtrace_env;
        int debug_level;
        int expected_level, expected_backtrace;
    } cases[] = {
        {nullptr, nullptr, 3, 3, 0},
        {nullptr, nullptr, 0, 0, 0},
        {"7", nullptr, 3, 7, 0},
        {"", nullptr, 2, 2, 0},  // empty: no override
        {nullptr, "1", 5, 5, 1},
        {"0", "2", 6, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "LOGGER_LEVEL=" << (c.level_env ? c.level_env : "(unset)")
                                        << " LOGGER_BACKTRACE=" << (c.backtrace_env ? c.backtrace_env : "(unset)")
                                        << " debug level " << c.debug_level);
        // Both guards must be in place before open is called, and they end with the iteration so
        // that one row's environment does not reach the next.
        ScopedEnv level("LOGGER_LEVEL", c.level_env);
        ScopedEnv backtrace("LOGGER_BACKTRACE", c.backtrace_env);
        *log.level = -1;
        *log.backtrace = 0;
        EXPECT_EQ(log.open("pexor-client", 0, c.debug_level, 1), 0);
        // The level was preset to -1, which no row expects, so a match shows that open wrote it.
        EXPECT_EQ(*log.level, c.expected_level);
        EXPECT_EQ(*log.backtrace, c.expected_backtrace);
        log.close();
    }
}

}  // namespace
}  // namespace pexor::test
