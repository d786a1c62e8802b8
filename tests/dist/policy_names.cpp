// dist/pexor-client.conf against the service's interface description
// (proto/com.quorvel.Pexor1.xml): the policy admits calls to the described
// bus name, interface and members only, and admits what the library calls.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files.hpp"
#include "paths.hpp"
#include "pexor_bus.hpp"

namespace {

using namespace pexor::test;

constexpr const char *kProperties = "org.freedesktop.DBus.Properties";

std::string description_path() { return source_dir() + "/proto/com.quorvel.Pexor1.xml"; }

// Just enough XML for the two files read here: elements, double-quoted
// attributes, comments.
std::string without_comments(std::string text) {
    // Each pass erases the first comment that is left and searches again from the start. With the
    // opening mark at 1 and the closing one at 6, 6 + 3 - 1 = 8 characters go. A comment that is
    // never closed takes the rest of the text with it.
    for (std::size_t at; (at = text.find("<!--")) != std::string::npos;) {
        const std::size_t end = text.find("-->", at);
        text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
    }
    return text;
}

using Attributes = std::map<std::string, std::string>;

// The elements named `name` in `text`: their attributes, and what lies
// between their start and end tags.
std::vector<std::pair<Attributes, std::string>> elements(const std::string &text, const std::string &name) {
    std::vector<std::pair<Attributes, std::string>> found;
    // Only start tags match, since an end tag has a slash before the name. The search resumes one
    // character after the last match, so an element nested in another of the same name is found
    // too.
    for (std::size_t at = text.find("<" + name); at != std::string::npos; at = text.find("<" + name, at + 1)) {
        const std::size_t tag_end = text.find('>', at);
        // A start tag cut off by the end of the text stops the scan; the elements found before it
        // are kept.
        if (tag_end == std::string::npos)
            break;
        const std::string tag = text.substr(at, tag_end - at);
        Attributes attributes;
        // For send_member="Get" with its equals sign at 18, the name begins after the last blank,
        // at 7, and the value runs from 20 up to the closing quote at 23.
        for (std::size_t eq = tag.find("=\""); eq != std::string::npos; eq = tag.find("=\"", eq + 1)) {
            const std::size_t name_at = tag.find_last_of(" \t\r\n", eq) + 1;
            const std::size_t value_end = tag.find('"', eq + 2);
            if (value_end == std::string::npos)
                break;
            attributes[tag.substr(name_at, eq - name_at)] = tag.substr(eq + 2, value_end - eq - 2);
            // Going on from the closing quote keeps a value that ends in an equals sign from being
            // read as a further attribute.
            eq = value_end;
        }
        std::string body;
        // A self-closing element keeps an empty body. Otherwise the body ends at the first
        // matching end tag, or at the end of the text if there is none.
        if (tag.back() != '/') {
            const std::size_t close = text.find("</" + name + ">", tag_end);
            body = text.substr(tag_end + 1, close == std::string::npos ? std::string::npos : close - tag_end - 1);
        }
        found.emplace_back(attributes, body);
    }
    return found;
}

// The attributes of each <allow/> of dist/pexor-client.conf.
std::vector<Attributes> policy_rules() {
    std::vector<Attributes> rules;
    // Rules of all policy blocks land in one list, without the user or context their block applies
    // to.
    for (const auto &[attributes, body] :
         elements(without_comments(read_file(source_dir() + "/dist/pexor-client.conf")), "allow"))
        rules.push_back(attributes);
    return rules;
}

// The description's interfaces, each with its methods.
std::map<std::string, std::set<std::string>> described_methods() {
    std::map<std::string, std::set<std::string>> interfaces;
    for (const auto &[attributes, body] : elements(without_comments(read_file(description_path())), "interface")) {
        // The entry is made even for an interface without methods, and one described twice has its
        // methods merged.
        std::set<std::string> &methods = interfaces[attributes.count("name") ? attributes.at("name") : ""];
        for (const auto &method : elements(body, "method"))
            methods.insert(method.first.count("name") ? method.first.at("name") : "");
    }
    return interfaces;
}

TEST(BusPolicy, EveryRuleAdmitsCallsToTheDescribedBusNameOnly) {
    const auto rules = policy_rules();
    // With no rules parsed, the loop below would pass without checking anything.
    ASSERT_FALSE(rules.empty());
    for (const auto &rule : rules) {
        ASSERT_TRUE(rule.count("send_destination")) << "a rule without a destination admits calls to anyone";
        EXPECT_EQ(rule.at("send_destination"), pexor::bus::kName);
    }
}

TEST(BusPolicy, AdmitsEveryMethodOfTheServicesInterfaceAndThePropertyReadTheLibraryMakes) {
    // Either flag stays set once one rule satisfies it, so the order of the rules does not matter.
    bool interface_open = false, get_allowed = false;
    for (const auto &rule : policy_rules()) {
        const auto interface = rule.find("send_interface");
        if (interface == rule.end())
            continue;
        // A rule that names a send_member opens just that member, so it does not count as
        // admitting the whole interface.
        interface_open = interface_open || (interface->second == pexor::bus::kInterface && !rule.count("send_member") &&
                                            rule.count("send_type") && rule.at("send_type") == "method_call");
        get_allowed = get_allowed ||
                      (interface->second == kProperties && rule.count("send_member") && rule.at("send_member") == "Get");
    }
    EXPECT_TRUE(interface_open) << "no rule admits the method calls of " << pexor::bus::kInterface;
    EXPECT_TRUE(get_allowed) << "no rule admits " << kProperties << ".Get, which reads ObjectClasses and Version";
}

TEST(BusPolicy, EveryInterfaceAndMemberItAdmitsIsInTheDescription) {
    const auto described = described_methods();
    ASSERT_TRUE(described.count(pexor::bus::kInterface)) << "the description parsed to nothing";
    for (const auto &rule : policy_rules()) {
        ASSERT_TRUE(rule.count("send_interface")) << "a rule without an interface admits any interface";
        const std::string &interface = rule.at("send_interface");
        // This covers the Properties interface too: the test above demands a rule for its Get, so
        // the description has to declare that interface and method as well.
        ASSERT_TRUE(described.count(interface)) << interface << " is not in the description";
        if (rule.count("send_member")) {
            EXPECT_TRUE(described.at(interface).count(rule.at("send_member")))
                << interface << "." << rule.at("send_member") << " is not in the description";
        }
    }
}

}  // namespace
