// What the pexor-mqtt suites share: the bridge's command line on a broker of
// the test's own, capture lines and captures to feed it, its statistics.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "cases.hpp"
#include "emulator.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

namespace pexor::test::mqtt {

using namespace std::chrono_literals;

inline const std::string kDevice = "dev1";

// pexor-mqtt on `broker` as device dev1, channel 0, with `args` after.
inline Subprocess::Options bridge_options(const Broker &broker, std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {mqtt_path(), "--broker", broker.url(), "--device", kDevice,
                                     "--config", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return {argv, env};
}

// A capture line of the test's own making: one detection per class id.
inline std::string capture_line(uint64_t timestamp, const std::vector<std::pair<int, std::string>> &classes) {
    std::string line = "{\"timestamp\":" + std::to_string(timestamp) + ",\"detections\":[";
    for (std::size_t i = 0; i < classes.size(); i++) {
        line += (i ? "," : "");
        line += nlohmann::json{{"id", static_cast<int>(i) + 1},
                               {"class", classes[i].first},
                               {"name", classes[i].second},
                               {"score", 50},
                               {"left", 0.25},
                               {"top", 0.5},
                               {"right", 0.75},
                               {"bottom", 1}}
                    .dump();
    }
    return line + "]}\n";
}

// A capture of `n` frames from pexor-sim's synthetic scenes, through
// pexor-dump (empty frames included).
inline std::string synthetic_capture(const TempDir &dir, int n) {
    Sim sim({"--fps", "0", "--frames", std::to_string(n), "--detections", "3", "--empty-every", "4"});
    if (!sim.ready())
        return {};
    const std::string path = dir.file("synthetic.jsonl");
    Subprocess dump({{dump_path(), "-e", "-n", std::to_string(n), "-o", path}});
    const auto result = dump.wait(20s);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    return read_file(path);
}

inline std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines)
        text += l + "\n";
    return text;
}

inline nlohmann::json stats_of(const std::string &payload) {
    return nlohmann::json::parse(payload, nullptr, false);
}

}  // namespace pexor::test::mqtt
