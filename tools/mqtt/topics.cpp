#include "topics.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace pexor::mqtt {

namespace {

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
    for (unsigned char c : name) {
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
    if (n == 2 && static_cast<unsigned char>(s[0]) == 0xc2 && static_cast<unsigned char>(s[1]) <= 0x9f)
        return 0;
    return n;
}

std::string escape_level(std::string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    if (name.empty())
        return "%00";
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        const std::size_t n = utf8_length(name);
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
        if (n == 0 || (n == 1 && level[0] != '%' && needs_escape(static_cast<unsigned char>(level[0]))))
            return false;
        level.remove_prefix(n);
    }
    return true;
}

bool valid_prefix(std::string_view prefix) {
    std::size_t start = 0;
    for (;;) {
        const auto slash = prefix.find('/', start);
        if (!valid_level(prefix.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

Topics::Topics(const std::string &prefix, const std::string &device, int32_t channel)
    : status(prefix + "/" + device + "/status"),
      stats(prefix + "/" + device + "/stats"),
      frames(prefix + "/" + device + "/" + std::to_string(channel) + "/frames"),
      count_base(prefix + "/" + device + "/" + std::to_string(channel) + "/count/") {}

std::string stats_json(const Stats &s) {
    return nlohmann::json{{"received", s.received}, {"published", s.published}, {"dropped", s.dropped},
                          {"queued", s.queued}, {"too_large", s.too_large}, {"superseded", s.superseded},
                          {"topics_dropped", s.topics_dropped}, {"unacknowledged", s.unacknowledged},
                          {"stalled", s.stalled}}
        .dump();
}

Discovery discovery_config(const std::string &discovery_prefix, const Topics &topics, const std::string &device,
                           int32_t channel, const std::string &class_name, const std::string &service_version,
                           int expire_after) {
    // By the class's name, as the count topic is: a class table that numbers
    // its classes anew leaves each entity with its class.
    const std::string node = id_of(device);
    const std::string object = "pexor_" + id_of(std::to_string(channel)) + "_" + id_of(class_name);
    nlohmann::json config = {
        {"name", class_name + " count (channel " + std::to_string(channel) + ")"},
        {"unique_id", node + "_" + object},
        {"state_topic", topics.count(class_name)},
        {"availability_topic", topics.status},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"state_class", "measurement"},
        {"unit_of_measurement", "objects"},
        {"expire_after", expire_after},
        {"device",
         {{"identifiers", {"pexor_" + node}},
          {"name", device},
          {"model", "pexor-mqtt"},
          {"sw_version", service_version}}},
        {"origin", {{"name", "pexor-mqtt"}, {"sw_version", PEXOR_PROJECT_VERSION}}},
    };
    // A name that is not UTF-8 is replaced, not refused: it still names its topic.
    return {discovery_prefix + "/sensor/" + node + "/" + object + "/config",
            config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace pexor::mqtt
