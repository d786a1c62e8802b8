// What the benchmarks measure with: callgrind's collection switched for the
// calling thread (nothing when the program runs natively or was built
// without valgrind's headers), two ways of doing one thing timed side by
// side, and the Google Benchmark run of a main() that has its own modes.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <string>

#if defined(PEXOR_HAVE_CALLGRIND_H)
#include <valgrind/callgrind.h>
#define PEXOR_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define PEXOR_TOGGLE_COLLECT() ((void)0)
#endif

namespace pexor::bench {

inline double clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

inline double thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
inline double wall_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Side by side at the finest grain: every round runs both ways once, in
// alternating order, so that both meet the same moment of a shared, noisy
// machine. CPU time is the calling thread's.
class SideBySide {
public:
    template <class First, class Second>
    void round(First &&first, Second &&second) {
        for (int k = 0; k < 2; k++) {
            const int which = (k == 0) == first_leads_ ? 0 : 1;
            const double w0 = wall_ns(), c0 = thread_cpu_ns();
            if (which == 0)
                first();
            else
                second();
            cpu_[which] += thread_cpu_ns() - c0;
            wall_[which] += wall_ns() - w0;
        }
        first_leads_ = !first_leads_;
    }

    // The counters NAME_UNIT and NAME_cpu_UNIT of each way, per one of
    // `count` operations in units of `unit_ns`, and their ratios "ratio"
    // and "cpu_ratio" (first / second).
    void report(benchmark::State &state, const std::string &first, const std::string &second, double count,
                const std::string &unit, double unit_ns) const {
        const double per = count * unit_ns;
        state.counters[first + "_" + unit] = wall_[0] / per;
        state.counters[second + "_" + unit] = wall_[1] / per;
        state.counters["ratio"] = wall_[0] / wall_[1];
        state.counters[first + "_cpu_" + unit] = cpu_[0] / per;
        state.counters[second + "_cpu_" + unit] = cpu_[1] / per;
        state.counters["cpu_ratio"] = cpu_[0] / cpu_[1];
    }

private:
    double wall_[2] = {0, 0}, cpu_[2] = {0, 0};
    bool first_leads_ = true;
};

// The registered benchmarks, with Google Benchmark's flags; 1 for a flag it
// does not know.
inline int run_benchmarks(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace pexor::bench
