// The events engine's cost per frame, for callgrind (bench/events.py), and
// its memory over a long run of ids that never repeat.
//
//   events_bench --run <detections> <frames> [json]
//       feeds that many frames (after a warm-up) to an engine with 8 zones
//       and 4 lines, callgrind collection switched on for the measured
//       frames only; with "json" each event's line is written too (into a
//       string, cleared per frame)
//   events_bench --memory <frames> <max_objects>
//       feeds frames of 10 detections whose ids never repeat, and prints the
//       most objects that were live
//
// The frames: people walking steadily over the picture (ids kept), each
// box 0.1 wide and 0.3 tall, 25 frames/s, so that they go in and out of
// zones and over lines now and then, as a real scene does.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifdef PEXOR_HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include "events.hpp"

// Allocations counted, to show that a frame of known objects makes none.
namespace {
uint64_t allocations = 0;
}

void *operator new(std::size_t size) {
    allocations++;
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using pexor::capture::Detection;
using pexor::capture::Frame;
using namespace pexor::events;

constexpr uint64_t kFramePeriod = 40000;  // microseconds: 25 frames/s
constexpr int kWarmUp = 200;
// Frames cycle over this many positions, built before the measured run.
constexpr int kCycle = 1000;

// 8 zones: a 4 x 2 grid of hexagons over the picture; 4 lines: three
// upright, one across.
Config bench_config() {
    Config c;
    c.objects.min_frames = 2;
    for (int row = 0; row < 2; row++) {
        for (int col = 0; col < 4; col++) {
            Zone z;
            z.name = "zone-" + std::to_string(row * 4 + col);
            const double cx = -0.75 + 0.5 * col, cy = -0.5 + 1.0 * row;
            for (int k = 0; k < 6; k++) {
                const double a = k * M_PI / 3;
                z.points.push_back({cx + 0.22 * std::cos(a), cy + 0.4 * std::sin(a)});
            }
            if (col == 3)
                z.classes = {"person"};
            if (col == 0)
                z.loitering = 20.0;
            c.zones.push_back(std::move(z));
        }
    }
    for (double x : {-0.5, 0.0, 0.5}) {
        Line l;
        l.name = "line-" + std::to_string(c.lines.size());
        l.from = {x, -1};
        l.to = {x, 1};
        c.lines.push_back(std::move(l));
    }
    Line across;
    across.name = "across";
    across.from = {-1, 0};
    across.to = {1, 0};
    across.classes = {"car"};
    c.lines.push_back(std::move(across));
    return c;
}

double wrap(double v) { return v - 2 * std::floor((v + 1) / 2); }

std::vector<Frame> walking(unsigned detections) {
    std::vector<Frame> frames(kCycle);
    for (int f = 0; f < kCycle; f++) {
        frames[f].timestamp = 0;
        for (unsigned k = 0; k < detections; k++) {
            Detection d;
            d.id = static_cast<int32_t>(k);
            d.det_class = k % 4 == 0 ? 2 : 0;
            d.name = k % 4 == 0 ? "car" : "person";
            d.score = 60 + k % 30;
            // Each walks its own straight path at its own speed, round the
            // picture's edges.
            const double x = wrap(-1 + 0.173 * k + f * (0.002 + 0.0003 * (k % 7)));
            const double y = wrap(-0.9 + 0.311 * k + f * (0.001 + 0.0002 * (k % 5)));
            d.left = static_cast<float>(x - 0.05);
            d.right = static_cast<float>(x + 0.05);
            d.bottom = static_cast<float>(y);
            d.top = static_cast<float>(y + 0.3);
            frames[f].detections.push_back(d);
        }
    }
    return frames;
}

int run(unsigned detections, long frames, bool json) {
    Engine engine(bench_config());
    std::vector<Frame> cycle = walking(detections);
    std::string out;
    uint64_t events = 0;
    uint64_t t = 1000000;
    auto one = [&](long n) {
        Frame &f = cycle[static_cast<std::size_t>(n % kCycle)];
        f.timestamp = t;
        t += kFramePeriod;
        const std::span<const Event> got = engine.feed(f);
        events += got.size();
        if (json) {
            out.clear();
            for (const Event &e : got)
                append_json(out, e);
        }
    };
    for (long n = 0; n < kWarmUp; n++)
        one(n);
    const uint64_t before = events, allocated = allocations;
    CALLGRIND_TOGGLE_COLLECT;
    for (long n = kWarmUp; n < kWarmUp + frames; n++)
        one(n);
    CALLGRIND_TOGGLE_COLLECT;
    std::printf("detections=%u frames=%ld events=%llu json=%d allocations=%llu\n", detections, frames,
                static_cast<unsigned long long>(events - before), json ? 1 : 0,
                static_cast<unsigned long long>(allocations - allocated));
    return 0;
}

int memory(long frames, long max_objects) {
    Config c = bench_config();
    c.objects.max_objects = static_cast<std::size_t>(max_objects);
    c.objects.min_frames = 1;
    // Nothing ends by time: only max_objects holds the number down.
    c.objects.end_after = 1000000;
    Engine engine(std::move(c));
    Frame f;
    int32_t id = 0;
    std::size_t most = 0;
    uint64_t events = 0;
    for (long n = 0; n < frames; n++) {
        f.timestamp = 1000000 + static_cast<uint64_t>(n) * kFramePeriod;
        f.detections.clear();
        for (int k = 0; k < 10; k++) {
            Detection d;
            d.id = id;
            id = id == INT32_MAX ? 0 : id + 1;
            d.det_class = 0;
            d.name = "person";
            d.score = 70;
            const double x = wrap(0.137 * id), y = wrap(0.291 * id);
            d.left = static_cast<float>(x - 0.05);
            d.right = static_cast<float>(x + 0.05);
            d.bottom = static_cast<float>(y);
            d.top = static_cast<float>(y + 0.3);
            f.detections.push_back(d);
        }
        events += engine.feed(f).size();
        most = std::max(most, engine.live_objects());
    }
    std::printf("frames=%ld max_objects=%ld most_live=%zu events=%llu\n", frames, max_objects, most,
                static_cast<unsigned long long>(events));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--run") == 0)
        return run(static_cast<unsigned>(std::atoi(argv[2])), std::atol(argv[3]),
                   argc >= 5 && std::strcmp(argv[4], "json") == 0);
    if (argc == 4 && std::strcmp(argv[1], "--memory") == 0)
        return memory(std::atol(argv[2]), std::atol(argv[3]));
    std::fprintf(stderr, "usage: %s --run <detections> <frames> [json] | --memory <frames> <max_objects>\n", argv[0]);
    return 2;
}
