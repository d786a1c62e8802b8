// The stand-in's answers against the service's interface description
// (proto/com.quorvel.Pexor1.xml): its Introspect answer is the file, and
// busctl (a parser that is not ours) reads the file as it reads what sd-bus
// writes from the stand-in's own table.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_call.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"
#include "pexor_service/service.hpp"
#include "private_bus.hpp"
#include "subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using pexor::BusPtr;
using pexor::MessagePtr;
using pexor::standin::Service;
using namespace pexor::test;

constexpr const char *kProperties = "org.freedesktop.DBus.Properties";

std::string description_path() { return source_dir() + "/proto/com.quorvel.Pexor1.xml"; }

BusPtr open_bus() {
    sd_bus *raw = nullptr;
    const int r = sd_bus_open_system(&raw);
    EXPECT_GE(r, 0) << strerror(-r);
    return BusPtr(raw);
}

// busctl's reading of an object: one line per member, "INTERFACE .MEMBER
// TYPE SIGNATURE RESULT FLAGS" (a property's value left out: it is no part
// of the interface). busctl must read the data without a complaint.
std::set<std::string> busctl_members(const std::string &destination) {
    Subprocess busctl(
        {{"busctl", "--address=" + bus_address(), "--no-pager", "introspect", destination, pexor::bus::kPath}});
    const ProcessResult result = busctl.wait(20s);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::set<std::string> members;
    std::string interface;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;)
            row.push_back(word);
        if (row.size() < 5 || row[0] == "NAME")
            continue;
        if (row[1] == "interface") {
            interface = row[0];
            continue;
        }
        const std::string result_column = row[1] == "property" ? "" : row[3];
        members.insert(interface + " " + row[0] + " " + row[1] + " " + row[2] + " " + result_column + " " +
                       row.back());
    }
    return members;
}

// What the stand-in's table answers, as busctl's lines would begin.
std::vector<std::string> table_members() {
    const auto signature = [](const char *s) { return std::string(s && *s ? s : "-"); };
    std::vector<std::string> members;
    for (const sd_bus_vtable *v = Service::vtable(); v->type != _SD_BUS_VTABLE_END; v++) {
        const std::string prefix = std::string(pexor::bus::kInterface) + " .";
        if (v->type == _SD_BUS_VTABLE_METHOD)
            members.push_back(prefix + v->x.method.member + " method " + signature(v->x.method.signature) + " " +
                              signature(v->x.method.result) + " ");
        else if (v->type == _SD_BUS_VTABLE_PROPERTY || v->type == _SD_BUS_VTABLE_WRITABLE_PROPERTY)
            members.push_back(prefix + v->x.property.member + " property " + signature(v->x.property.signature) +
                              "  ");
        else if (v->type == _SD_BUS_VTABLE_SIGNAL)
            members.push_back(prefix + v->x.signal.member + " signal " + signature(v->x.signal.signature) + " - ");
    }
    return members;
}

// The stand-in's table served by sd-bus alone, on a connection of the
// test's own: its introspection is what sd-bus writes from the table.
// Property reads are answered here, empty, since the table's getters need a
// running stand-in behind them.
class TableOnly {
public:
    TableOnly() : bus_(open_bus()) {
        if (!bus_)
            return;
        const char *name = nullptr;
        ok_ = sd_bus_add_filter(bus_.get(), nullptr, answer_reads, nullptr) >= 0 &&
              sd_bus_add_object_vtable(bus_.get(), nullptr, pexor::bus::kPath, pexor::bus::kInterface,
                                       Service::vtable(), nullptr) >= 0 &&
              sd_bus_get_unique_name(bus_.get(), &name) >= 0;
        if (!ok_)
            return;
        unique_name_ = name;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const int r = sd_bus_process(bus_.get(), nullptr);
                if (r < 0)
                    break;
                if (r == 0)
                    sd_bus_wait(bus_.get(), 100'000);
            }
        });
    }
    ~TableOnly() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return ok_; }
    const std::string &unique_name() const { return unique_name_; }

private:
    static int answer_reads(sd_bus_message *m, void *, sd_bus_error *) {
        if (sd_bus_message_is_method_call(m, kProperties, "GetAll"))
            return sd_bus_reply_method_return(m, "a{sv}", 0);
        if (sd_bus_message_is_method_call(m, kProperties, "Get"))
            return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_NOT_SUPPORTED, "no values here");
        return 0;
    }

    BusPtr bus_;
    bool ok_ = false;
    std::string unique_name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class StandinIntrospection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()); }
    Service service;
};

TEST_F(StandinIntrospection, IntrospectOnTheObjectAnswersTheDescriptionFileAsItStands) {
    BusPtr bus = open_bus();
    ASSERT_TRUE(bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *raw = nullptr;
    const int r = sd_bus_call_method(bus.get(), pexor::bus::kName, pexor::bus::kPath,
                                     "org.freedesktop.DBus.Introspectable", "Introspect", &error, &raw, "");
    MessagePtr reply(raw);
    ASSERT_GE(r, 0) << (error.message ? error.message : strerror(-r));
    sd_bus_error_free(&error);
    const char *xml = nullptr;
    ASSERT_GE(sd_bus_message_read(reply.get(), "s", &xml), 0);
    const std::string expected = read_file(description_path());
    ASSERT_FALSE(expected.empty()) << description_path();
    EXPECT_EQ(xml, expected);
}

TEST_F(StandinIntrospection, EveryMemberOfTheStandinsTableIsInTheDescriptionWithItsSignatures) {
    const std::set<std::string> described = busctl_members(pexor::bus::kName);
    const std::vector<std::string> served = table_members();
    ASSERT_FALSE(served.empty());
    for (const std::string &member : served) {
        bool found = false;
        for (const std::string &line : described)
            found = found || line.rfind(member, 0) == 0;
        EXPECT_TRUE(found) << "served but not described as such: " << member;
    }
}

TEST_F(StandinIntrospection, TheDescriptionReadsAsWhatSdBusWritesFromTheStandinsTable) {
    // Same interfaces, members, signatures and flags, the standard
    // interfaces included: nothing described that the object does not
    // answer, nothing answered that is not described.
    TableOnly table;
    ASSERT_TRUE(table.ok());
    const std::set<std::string> from_table = busctl_members(table.unique_name());
    EXPECT_FALSE(from_table.empty());
    EXPECT_EQ(busctl_members(pexor::bus::kName), from_table);
}

}  // namespace
