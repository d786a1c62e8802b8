/*
 * MQTT topic names and the JSON payloads for statistics and discovery are put together here as
 * text; nothing is sent. Names of classes, zones and lines are escaped on their way into a topic,
 * while prefix and device are used as they stand, so they must have passed valid_prefix and
 * valid_level, or escape_level, before. The discovery functions take each sensor's state topic
 * from the same Topics that names the published values, and build their ids with id_of, whose
 * character set is narrower than a topic's.
 */
#include "topics.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace pexor::mqtt {

namespace {

// Judges single-byte characters; bytes from 0x80 up are left to utf8_length. '%' is included so
// that an escape cannot be mistaken for a name: "a/b" becomes "a%2Fb", and a name "a%2Fb" becomes
// "a%252Fb".
bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '+' || c == '#' || c == '%'; }

// Discovery ids allow fewer characters than topics do: [A-Za-z0-9_-]. Every
// byte outside [A-Za-z0-9-] becomes _XX (its hexadecimal), '_' included, so
// that two names never share an id ("dev.1", "dev_1" and "dev 1" are
// dev_2E1, dev_5F1 and dev_201); and since an escape's '_' is followed by
// two of [0-9A-F], the "_pexor_" after a node id marks where it ends.
std::string id_of(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string id;
    id.reserve(name.size());
    // The byte has to be unsigned: as a negative char, c >> 4 would index before kHex. The bytes
    // C3 A9 become "_C3_A9".
    for (unsigned char c : name) {
        // Written as ranges because isalnum depends on the locale and could let other bytes
        // through.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (plain) {
            id += static_cast<char>(c);
        } else {
            id += '_';
            id += kHex[c >> 4];
            id += kHex[c & 0xf];
        }
    }
    return id;
}

}  // namespace

// The length of the UTF-8 sequence at `s` (1 to 4), or 0 if it is not one
// or is a C1 control (C2 80 to C2 9F), refused in topics like the C0 ones.
std::size_t utf8_length(std::string_view s) {
    const std::size_t n = text::utf8_sequence(s);
    // Returning 0 makes escape_level treat the bytes one at a time: C2 85 becomes "%C2%85", as 85
    // alone is no sequence either. C2 A0 and above pass as ordinary characters.
    if (n == 2 && static_cast<unsigned char>(s[0]) == 0xc2 && static_cast<unsigned char>(s[1]) <= 0x9f)
        return 0;
    return n;
}

std::string escape_level(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    // An empty result would leave an empty level in the topic, which valid_level refuses for given
    // names as well.
    if (name.empty())
        return "%00";
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const std::size_t n = utf8_length(name);
        // A broken sequence costs one byte, and decoding starts again at the next, so the good
        // characters behind it survive: the bytes E9 61 give "%E9a". Each turn takes at least one
        // byte, so the loop ends.
        if (n == 0 || (n == 1 && needs_escape(static_cast<unsigned char>(name[0])))) {
            const auto c = static_cast<unsigned char>(name[0]);
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            name.remove_prefix(1);
        } else {
            out.append(name.substr(0, n));
            name.remove_prefix(n);
        }
    }
    return out;
}

bool valid_level(std::string_view level) {
    // As given means: escaping would leave it as it is, '%' aside.
    if (level.empty())
        return false;
    while (!level.empty()) {
        const std::size_t n = utf8_length(level);
        // '%' is let through so that a level already escaped, such as "cam%2F1", can be given as
        // it is. A result of 0 has to be refused before remove_prefix, which would otherwise not
        // advance.
        if (n == 0 || (n == 1 && level[0] != '%' && needs_escape(static_cast<unsigned char>(level[0]))))
            return false;
        level.remove_prefix(n);
    }
    return true;
}

// Leading, trailing and doubled slashes all leave an empty piece, which valid_level refuses; so
// does an empty prefix.
bool valid_prefix(std::string_view prefix) {
    std::size_t start = 0;
    for (;;) {
        const auto slash = prefix.find('/', start);
        // substr takes a length, not an end. For "site/a" the slash is at 4 and the first piece is
        // 4 long; the next starts at 5 and, with no slash left, runs to the end.
        if (!valid_level(prefix.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// The names ending in _base keep their last '/', so that a level can be appended directly. Prefix
// "pexor", device "cam1" and channel 2 give "pexor/cam1/2/frames" and "pexor/cam1/2/zone/".
Topics::Topics(const std::string &prefix, const std::string &device, int32_t channel)
    : status(prefix + "/" + device + "/status"),
      stats(prefix + "/" + device + "/stats"),
      frames(prefix + "/" + device + "/" + std::to_string(channel) + "/frames"),
      count_base(prefix + "/" + device + "/" + std::to_string(channel) + "/count/"),
      events(prefix + "/" + device + "/" + std::to_string(channel) + "/events"),
      zone_base(prefix + "/" + device + "/" + std::to_string(channel) + "/zone/"),
      line_base(prefix + "/" + device + "/" + std::to_string(channel) + "/line/") {}

// %61 is 'a' in the form escape_level uses. Topics::count does without this, as its topics have no
// "all" for a total beside the classes.
std::string class_level(std::string_view class_name) {
    return class_name == "all" ? "%61ll" : escape_level(class_name);
}

// A null class_name picks the total's level, "all".
std::string Topics::zone(std::string_view zone, const std::string_view *class_name) const {
    return zone_base + escape_level(zone) + "/" + (class_name ? class_level(*class_name) : "all");
}

// The direction goes in unescaped, so callers have to pass a plain level; the ones here use "in"
// and "out".
std::string Topics::line(std::string_view line, std::string_view direction,
                         const std::string_view *class_name) const {
    return line_base + escape_level(line) + "/" + (class_name ? class_level(*class_name) : "all") + "/" +
           std::string(direction);
}

// The keys are what subscribers look up, so renaming one breaks them.
std::string stats_json(const Stats &s) {
    return nlohmann::json{{"received", s.received}, {"published", s.published}, {"dropped", s.dropped},
                          {"queued", s.queued}, {"too_large", s.too_large}, {"superseded", s.superseded},
                          {"topics_dropped", s.topics_dropped}, {"unacknowledged", s.unacknowledged},
                          {"stalled", s.stalled}}
        .dump();
}

namespace {

// What every entity's config carries: availability, expiry, the device and
// this program.
nlohmann::json entity(const std::string &name, const std::string &unique_id, const std::string &state_topic,
                      const Topics &topics, const std::string &device, const std::string &node,
                      const std::string &service_version, int expire_after) {
    // The JSON library reads a braced list of string-led pairs as an object, and the single string
    // after "identifiers" as an array of one. That identifier comes from node alone, so all
    // entities of a device carry the same one and can be grouped.
    return {
        {"name", name},
        {"unique_id", unique_id},
        {"state_topic", state_topic},
        {"availability_topic", topics.status},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"expire_after", expire_after},
        {"device",
         {{"identifiers", {"pexor_" + node}},
          {"name", device},
          {"model", "pexor-mqtt"},
          {"sw_version", service_version}}},
        {"origin", {{"name", "pexor-mqtt"}, {"sw_version", PEXOR_PROJECT_VERSION}}},
    };
}

// dump writes one compact line, keeps UTF-8 as it is and puts U+FFFD for invalid bytes, where its
// default would throw. The discovery prefix is used unescaped and needs valid_prefix beforehand.
Discovery discovery_of(const std::string &discovery_prefix, const std::string &component, const std::string &node,
                       const std::string &object, const nlohmann::json &config) {
    return {discovery_prefix + "/" + component + "/" + node + "/" + object + "/config",
            config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

// Both sensors read one topic, the zone's total: the count shows it as it is, and the occupancy
// sensor turns it into on or off.
std::vector<Discovery> zone_discovery(const std::string &discovery_prefix, const Topics &topics,
                                      const std::string &device, int32_t channel, const std::string &zone,
                                      const std::string &service_version, int expire_after) {
    const std::string node = id_of(device);
    // Zone "dock 1" on channel 2 gives "pexor_2__zone_dock_201". id_of follows each '_' with two
    // hexadecimal digits, so no class name can produce the "_zone_" part.
    const std::string object = "pexor_" + id_of(std::to_string(channel)) + "__zone_" + id_of(zone);
    const std::string suffix = " (channel " + std::to_string(channel) + ")";
    nlohmann::json occupied = entity(zone + " occupied" + suffix, node + "_" + object + "_occupied",
                                     topics.zone(zone), topics, device, node, service_version, expire_after);
    occupied["device_class"] = "occupancy";
    // Has to yield exactly the two payloads set below: a total of 3 gives ON, 0 gives OFF.
    occupied["value_template"] = "{{ 'ON' if value | int > 0 else 'OFF' }}";
    occupied["payload_on"] = "ON";
    occupied["payload_off"] = "OFF";
    nlohmann::json count = entity(zone + " count" + suffix, node + "_" + object + "_count", topics.zone(zone),
                                  topics, device, node, service_version, expire_after);
    count["state_class"] = "measurement";
    count["unit_of_measurement"] = "objects";
    return {discovery_of(discovery_prefix, "binary_sensor", node, object + "_occupied", occupied),
            discovery_of(discovery_prefix, "sensor", node, object + "_count", count)};
}

std::vector<Discovery> line_discovery(const std::string &discovery_prefix, const Topics &topics,
                                      const std::string &device, int32_t channel, const std::string &line,
                                      const std::string &service_version, int expire_after) {
    const std::string node = id_of(device);
    const std::string object = "pexor_" + id_of(std::to_string(channel)) + "__line_" + id_of(line);
    std::vector<Discovery> configs;
    for (const char *direction : {"in", "out"}) {
        // The state topic is the line's total in this direction, since no class is passed.
        nlohmann::json counter =
            entity(line + " " + direction + " (channel " + std::to_string(channel) + ")",
                   node + "_" + object + "_" + direction, topics.line(line, direction), topics, device, node,
                   service_version, expire_after);
        // The program counts from 0 when it starts: a total that may reset.
        counter["state_class"] = "total_increasing";
        counter["unit_of_measurement"] = "crossings";
        configs.push_back(discovery_of(discovery_prefix, "sensor", node, object + "_" + direction, counter));
    }
    return configs;
}

Discovery discovery_config(const std::string &discovery_prefix, const Topics &topics, const std::string &device,
                           int32_t channel, const std::string &class_name, const std::string &service_version,
                           int expire_after) {
    // By the class's name, as the count topic is: a class table that numbers
    // its classes anew leaves each entity with its class.
    const std::string node = id_of(device);
    // Device "cam1", channel 0 and class "person" give the object "pexor_0_person" and the unique
    // id "cam1_pexor_0_person". The node leads the unique id because the object repeats on other
    // devices.
    const std::string object = "pexor_" + id_of(std::to_string(channel)) + "_" + id_of(class_name);
    nlohmann::json config = entity(class_name + " count (channel " + std::to_string(channel) + ")",
                                   node + "_" + object, topics.count(class_name), topics, device, node,
                                   service_version, expire_after);
    config["state_class"] = "measurement";
    config["unit_of_measurement"] = "objects";
    // A name that is not UTF-8 is replaced, not refused: it still names its topic.
    return discovery_of(discovery_prefix, "sensor", node, object, config);
}

}  // namespace pexor::mqtt
