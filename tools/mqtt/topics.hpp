// The topics pexor-mqtt publishes to and the payloads it builds beside the
// frames' capture lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pexor::mqtt {

// A name from outside (a class name, the host name) as one topic level:
// '/', '+', '#', '%', control characters and DEL become %XX, so the name can
// neither add levels nor act as a wildcard, and two names never share a
// level. An empty name becomes "%00".
std::string escape_level(std::string_view name);

// What --device accepts as given: one level, nothing to escape.
bool valid_level(std::string_view level);
// What --prefix and --discovery accept: levels joined by '/', none empty.
bool valid_prefix(std::string_view prefix);

struct Topics {
    Topics(const std::string &prefix, const std::string &device, int32_t channel);
    std::string status;  // PREFIX/DEVICE/status
    std::string stats;   // PREFIX/DEVICE/stats
    std::string frames;  // PREFIX/DEVICE/CHANNEL/frames
    std::string count_base;  // PREFIX/DEVICE/CHANNEL/count/

    std::string count(std::string_view class_name) const { return count_base + escape_level(class_name); }
};

struct Stats {
    uint64_t received = 0, published = 0, dropped = 0, queued = 0;
    // Frames the broker's Maximum Packet Size cannot take (also dropped).
    uint64_t too_large = 0;
    // Retained values replaced by a newer one before they were sent, and
    // new retained topics beyond the bound.
    uint64_t superseded = 0, topics_dropped = 0;
    // QoS 1 messages with the broker and not yet acknowledged; stalled while
    // the broker has acknowledged none of them for a while.
    uint64_t unacknowledged = 0;
    bool stalled = false;
};
std::string stats_json(const Stats &stats);

// The discovery config of one class's count sensor, and the topic it goes
// to: DISCOVERY/sensor/NODE/OBJECT/config, NODE the device and OBJECT
// pexor_CHANNEL_CLASSNAME, each escaped one to one into [A-Za-z0-9_-].
// The device block carries the service's version (`service_version`), the
// origin block this program's; the sensor's state expires after
// `expire_after` seconds without a message.
struct Discovery {
    std::string topic, payload;
};
Discovery discovery_config(const std::string &discovery_prefix, const Topics &topics, const std::string &device,
                           int32_t channel, const std::string &class_name, const std::string &service_version,
                           int expire_after);

}  // namespace pexor::mqtt
