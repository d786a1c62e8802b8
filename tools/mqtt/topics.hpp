// The topics pexor-mqtt publishes to and the payloads it builds beside the
// frames' capture lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

    // With --zones.
    std::string events;     // PREFIX/DEVICE/CHANNEL/events
    std::string zone_base;  // PREFIX/DEVICE/CHANNEL/zone/
    std::string line_base;  // PREFIX/DEVICE/CHANNEL/line/
    // .../zone/ZONE/CLASS, or .../zone/ZONE/all for the total (no class
    // argument); .../line/LINE/CLASS/in|out, .../line/LINE/all/in|out.
    std::string zone(std::string_view zone, const std::string_view *class_name = nullptr) const;
    std::string line(std::string_view line, std::string_view direction,
                     const std::string_view *class_name = nullptr) const;
};

// A class's level beside the "all" of a total: escaped as any level, and a
// class named "all" as "%61ll" (a '%' of a name is escaped itself, so no
// other name becomes that).
std::string class_level(std::string_view class_name);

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
// The discovery configs of a zone (an occupancy binary sensor, on while
// anything is in it, and a count sensor, both on its total) and of a line
// (one counter per direction, on its totals). Object ids
// pexor_CHANNEL__zone_ZONE_occupied, ..._count, pexor_CHANNEL__line_LINE_in,
// ..._out: the "__" after the channel never follows it in a class's id.
std::vector<Discovery> zone_discovery(const std::string &discovery_prefix, const Topics &topics,
                                      const std::string &device, int32_t channel, const std::string &zone,
                                      const std::string &service_version, int expire_after);
std::vector<Discovery> line_discovery(const std::string &discovery_prefix, const Topics &topics,
                                      const std::string &device, int32_t channel, const std::string &line,
                                      const std::string &service_version, int expire_after);

Discovery discovery_config(const std::string &discovery_prefix, const Topics &topics, const std::string &device,
                           int32_t channel, const std::string &class_name, const std::string &service_version,
                           int expire_after);

}  // namespace pexor::mqtt
