// The deployment files under dist/, tried as an operator would use them: the
// D-Bus policy on a bus that denies by default, with the client run as the
// user the unit names and as one the policy does not admit; the systemd unit
// through systemd-analyze, and its stop signal sent to the real client.
#include "cases.hpp"
#include "client_run.hpp"
#include "emulator.hpp"
#include "files.hpp"
#include "lines.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace {

using namespace pexor::test;
using pexor::test::PrintTo;
using namespace pexor::test::client;

const std::string kUnitPath = source_dir() + "/dist/pexor-client.service";
const std::string kPolicyPath = source_dir() + "/dist/pexor-client.conf";
const std::string kSysusersPath = source_dir() + "/dist/pexor-client.sysusers";
const std::string kSubscriberError = "[PEXOR Subscriber ERROR]: ";

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Value of KEY= in the unit's text (the last one counts, as for systemd).
std::string unit_value(const std::string &key) {
    std::ifstream in(kUnitPath);
    std::string line, value;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            value = line.substr(key.size() + 1);
    return value;
}

// A program another user runs from this tree needs every directory on the
// way to it searchable by others.
std::string unreachable_for_others(const std::filesystem::path &path) {
    for (auto dir = path.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return dir.string();
    }
    return {};
}

struct Account {
    uid_t uid;
    gid_t gid;
};

std::optional<Account> account(const char *name) {
    const passwd *pw = ::getpwnam(name);
    if (!pw)
        return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
}

// --- the D-Bus policy ---

struct PolicyCase {
    const char *name;
    const char *user;
    std::vector<std::string> sim_args;
    bool interrupt;   // SIGINT once a frame was reported
    bool admitted;    // the policy lets the user's calls through
};


const PolicyCase kPolicyCases[] = {
    {"ThePexorUserReceivesFramesUntilTheServiceEndsTheStream", "pexor", {"--frames", "2", "--fps", "0"}, false,
     true},
    {"ThePexorUserEndsItsSessionOnSigint", "pexor", {"--frames", "1", "--keep-open"}, true, true},
    {"NobodyIsDeniedAndToldPermissionDenied", "nobody", {"--frames", "2", "--fps", "0"}, false, false},
};

class SystemBusPolicy : public ::testing::TestWithParam<PolicyCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the client is run as the users pexor and nobody";
        // The user the unit runs as, created from the package's own sysusers file.
        if (!account("pexor")) {
            Subprocess sysusers({{"systemd-sysusers", kSysusersPath}});
            const ProcessResult r = sysusers.wait(30s);
            ASSERT_TRUE(r.exited && r.exit_status == 0) << "systemd-sysusers: " << r.err;
        }
        for (const std::string &path : {client_path(), logger_dir() + "/liblogger.so.0"}) {
            const std::string dir = unreachable_for_others(path);
            if (!dir.empty())
                GTEST_SKIP() << dir << " is not searchable by other users, so they cannot run " << path;
        }
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        std::string config = read_file(data_dir() + "/denying-bus.conf.in");
        config = replace_all(config, "@SOCKET@", dir_.file("bus"));
        config = replace_all(config, "@POLICY@", kPolicyPath);
        config = replace_all(config, "@NAME@", pexor::bus::kName);
        write_file(dir_.file("bus.conf"), config);
        bus_ = std::make_unique<Subprocess>(Subprocess::Options{
            {"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--print-address=1"}});
        ASSERT_TRUE(bus_->wait_for_stdout("\n")) << bus_->err_so_far();
        address_ = bus_->out_so_far().substr(0, bus_->out_so_far().find('\n'));
    }

    TempDir dir_;
    std::unique_ptr<Subprocess> bus_;
    std::string address_;
};

TEST_P(SystemBusPolicy, AdmitsTheUnitsUserAndDeniesOthers) {
    const PolicyCase &c = GetParam();
    const std::optional<Account> user = account(c.user);
    ASSERT_TRUE(user) << "no user " << c.user;

    std::vector<std::string> sim_argv = {sim_path(), "--record", dir_.file("record"), "--session-id", "7"};
    sim_argv.insert(sim_argv.end(), c.sim_args.begin(), c.sim_args.end());
    Subprocess sim({sim_argv, {{"DBUS_SYSTEM_BUS_ADDRESS", address_}}});
    ASSERT_TRUE(sim.wait_for_stdout("ready\n")) << "the service's own name: " << sim.err_so_far();

    Subprocess::Options options = client_options({}, dir_.path(), {{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    options.run_as = std::make_pair(user->uid, user->gid);
    Subprocess client(options);
    if (c.interrupt) {
        ASSERT_TRUE(client.wait_for_stderr("detections!")) << client.err_so_far();
        client.send_signal(SIGINT);
    }
    const ProcessResult r = client.wait(20s);
    ASSERT_TRUE(r.exited) << "signal " << r.term_signal << "\n" << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string calls = read_file(dir_.file("record"));

    if (c.admitted) {
        EXPECT_EQ(r.err.find(kSubscriberError), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("The following classes are available:\nClass[0] = person\n"), std::string::npos)
            << r.out;
        EXPECT_GE(count(r.err, "detections!"), 1u) << r.err;
        EXPECT_EQ(count(calls, "SubscribeSocket "), 1u) << calls;
        EXPECT_EQ(count(calls, "UnsubscribeSocket session=7\n"), c.interrupt ? 1u : 0u) << calls;
    } else {
        EXPECT_NE(r.err.find(kSubscriberError + "Failed to get properties: Permission denied\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("Creation failed"), std::string::npos) << r.out;
        EXPECT_EQ(calls.find("SubscribeSocket"), std::string::npos) << calls;
    }
}

INSTANTIATE_TEST_SUITE_P(, SystemBusPolicy, ::testing::ValuesIn(kPolicyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the private bus shipped with pexor-sim ---

TEST(SimPrivateBus, CarriesTheStandInAndTheClientFromItsShippedConfiguration) {
    Subprocess bus({{"dbus-daemon", "--config-file=" + source_dir() + "/dist/pexor-sim-bus.conf", "--nofork",
                     "--print-address=1"}});
    ASSERT_TRUE(bus.wait_for_stdout("\n")) << bus.err_so_far();
    const std::string address = bus.out_so_far().substr(0, bus.out_so_far().find('\n'));
    TempDir dir;
    Subprocess sim({{sim_path(), "--frames", "2", "--fps", "0"}, {{"DBUS_SYSTEM_BUS_ADDRESS", address}}});
    ASSERT_TRUE(sim.wait_for_stdout("ready\n")) << sim.err_so_far();
    Subprocess client(client_options({}, dir.path(), {{"DBUS_SYSTEM_BUS_ADDRESS", address}}));
    const ProcessResult r = client.wait(20s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(count(r.err, "detections!"), 2u) << r.err;
    EXPECT_EQ(r.err.find(kSubscriberError), std::string::npos) << r.err;
}

// --- the systemd unit ---

// Units of other packages that the unit refers to, as far as verify looks:
// the system bus's socket and service come with the package dbus, which a
// machine may lack (dbus-daemon alone does not bring them).
const std::pair<const char *, const char *> kReferencedUnits[] = {
    {"dbus.socket", "[Unit]\nDescription=D-Bus system bus socket\n\n"
                    "[Socket]\nListenStream=/run/dbus/system_bus_socket\n"},
    {"dbus.service", "[Unit]\nDescription=D-Bus system bus\nRequires=dbus.socket\n\n"
                     "[Service]\nExecStart=/bin/true\n"},
};

// systemd-analyze verify of the unit at `path`, its ExecStart pointed at the
// build's program (verify checks that the program exists).
void expect_verify_passes_without_a_warning(const std::string &path, const std::string &installed,
                                            const std::string &built) {
    TempDir dir;
    const std::string name = path.substr(path.rfind('/') + 1);
    write_file(dir.file(name), replace_all(read_file(path), "\nExecStart=" + installed, "\nExecStart=" + built));
    for (const auto &[referenced, text] : kReferencedUnits)
        write_file(dir.file(referenced), text);
    // Looked up first, before the machine's own units (the empty entry at
    // the end stands for systemd's default path, unless the caller set one).
    const char *inherited = std::getenv("SYSTEMD_UNIT_PATH");
    const std::string unit_path = dir.path() + ":" + (inherited ? inherited : "");
    Subprocess verify({{"/usr/bin/systemd-analyze", "verify", "--man=no", dir.file(name)},
                       {{"SYSTEMD_UNIT_PATH", unit_path}}});
    const ProcessResult r = verify.wait(60s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Unknown keys and bad values are warnings with exit status 0.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST(SystemdUnit, PassesSystemdAnalyzeVerifyWithoutAWarning) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze not installed (Debian: systemd)";
    expect_verify_passes_without_a_warning(kUnitPath, "/usr/bin/pexor-client", client_path());
}

TEST(SystemdUnit, StopSignalMakesTheClientEndItsSessionAtTheService) {
    const std::map<std::string, int> signals = {
        {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}, {"SIGKILL", SIGKILL}};
    const std::string name = unit_value("KillSignal");
    const int signo = signals.count(name) ? signals.at(name) : SIGTERM;  // systemd's default

    TempDir dir;
    Sim sim(dir, {"--frames", "1", "--keep-open"});
    ASSERT_TRUE(sim.ready());
    Subprocess client(client_options({}, dir.path()));
    ASSERT_TRUE(client.wait_for_stderr("detections!")) << client.err_so_far();
    client.send_signal(signo);
    const ProcessResult r = client.wait(10s);
    ASSERT_TRUE(r.exited) << "KillSignal=" << name << " killed the client (signal " << r.term_signal << ")";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(count(sim.record(), "UnsubscribeSocket session=42\n"), 1u) << sim.record();
}

// --- the units of the programs with packages of their own ---

// The [Service] settings of a unit, by key (the last one counts).
std::map<std::string, std::string> service_settings(const std::string &path) {
    std::map<std::string, std::string> settings;
    bool in_service = false;
    for (const auto &line : lines_of(read_file(path))) {
        if (!line.empty() && line[0] == '[')
            in_service = line == "[Service]";
        const auto eq = line.find('=');
        if (in_service && eq != std::string::npos && line[0] != '#')
            settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

// pexor-mqtt reaches its broker over TCP, pexor-web listens on TCP: the
// client's hardening, with the internet families besides the bus's.
struct ToolUnit {
    std::string name;
    std::string unit_path;
    std::string installed;
    std::string (*program)();
};

const ToolUnit kToolUnits[] = {
    {"Mqtt", source_dir() + "/dist/pexor-mqtt.service", "/usr/bin/pexor-mqtt", mqtt_path},
    {"Web", source_dir() + "/dist/pexor-web.service", "/usr/bin/pexor-web", web_path},
};

class ToolUnits : public ::testing::TestWithParam<ToolUnit> {};

TEST_P(ToolUnits, PassSystemdAnalyzeVerifyWithoutAWarning) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze not installed (Debian: systemd)";
    expect_verify_passes_without_a_warning(GetParam().unit_path, GetParam().installed, GetParam().program());
}

TEST_P(ToolUnits, AreHardenedAsTheClientsWithTheInternetAddressFamilies) {
    const auto client = service_settings(kUnitPath);
    const auto tool = service_settings(GetParam().unit_path);
    // Everything from the client's hardening on, and who it runs as.
    const std::string client_text = read_file(kUnitPath);
    const auto hardening = client_text.find("# Hardening");
    ASSERT_NE(hardening, std::string::npos);
    std::vector<std::string> keys = {"User", "Group", "NoNewPrivileges", "UMask"};
    const auto install = client_text.find("\n[Install]", hardening);
    for (const auto &line : lines_of(client_text.substr(hardening, install - hardening)))
        if (const auto eq = line.find('='); eq != std::string::npos && line[0] != '#' && line[0] != '[')
            keys.push_back(line.substr(0, eq));
    for (const auto &key : keys) {
        if (key == "RestrictAddressFamilies")
            continue;
        ASSERT_TRUE(client.count(key)) << key;
        EXPECT_EQ(tool.count(key) ? tool.at(key) : "(missing)", client.at(key)) << key;
    }
    EXPECT_EQ(tool.at("RestrictAddressFamilies"), "AF_UNIX AF_INET AF_INET6");
    EXPECT_EQ(tool.at("KillSignal"), "SIGINT");
    // The default port needs no privilege to bind.
    EXPECT_EQ(tool.at("CapabilityBoundingSet"), "");
}

INSTANTIATE_TEST_SUITE_P(Units, ToolUnits, ::testing::ValuesIn(kToolUnits),
                         [](const auto &info) { return info.param.name; });

}  // namespace
