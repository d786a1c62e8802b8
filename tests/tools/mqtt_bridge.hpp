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

inline std::string run_ok(std::vector<std::string> argv, const std::string &cwd) {
    Subprocess p({argv, {}, cwd});
    const auto result = p.wait(30s);
    EXPECT_EQ(result.exit_status, 0) << argv[0] << " " << argv[1] << ": " << result.err;
    return result.out;
}

// A CA, a server certificate from it for the subject alternative name
// `san`, and a CA that signed nothing, made by openssl in `dir`.
inline void make_certificates(const TempDir &dir, const std::string &san) {
    const std::string d = dir.path();
    for (const std::string ca : {"ca", "other-ca"})
        run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test " + ca,
                "-keyout", ca + ".key", "-out", ca + ".crt"},
               d);
    run_ok({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test broker", "-keyout", "server.key",
            "-out", "server.csr"},
           d);
    write_file(dir.file("san.ext"), "subjectAltName=" + san + "\n");
    run_ok({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san.ext", "-out", "server.crt"},
           d);
}

// From the files make_certificates() left: expired.crt, the same server
// certificate from the same CA, valid only for a day in 2020.
inline void make_expired_certificate(const TempDir &dir) {
    write_file(dir.file("ca.cnf"), "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                                   "serial = serial\npolicy = p\ndefault_md = sha256\n[p]\ncommonName = supplied\n");
    write_file(dir.file("index.txt"), "");
    write_file(dir.file("serial"), "01\n");
    run_ok({"openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in",
            "server.csr", "-out", "expired.crt", "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
            "-extfile", "san.ext"},
           dir.path());
}

inline nlohmann::json stats_of(const std::string &payload) {
    return nlohmann::json::parse(payload, nullptr, false);
}

}  // namespace pexor::test::mqtt
