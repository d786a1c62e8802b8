// What pexor-mqtt publishes with --zones: the events engine fed with every
// frame on the listening thread, each event's line on the events topic, and
// the retained occupancy of each zone and counts of each line, sent when
// they change. Used by the listening thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.hpp"
#include "events.hpp"
#include "publisher.hpp"
#include "settings.hpp"
#include "topics.hpp"

namespace pexor::mqtt {

class ZonesOut {
public:
    // Publishes 0 for every zone's and line's total.
    ZonesOut(const Settings &settings, const Topics &topics, Publisher &publisher, events::Config config);

    // A subscription's class table: each of its names that this run has
    // not given a zone's or a line's class topic yet is given 0 there, so
    // that a value retained by an earlier run does not stand.
    void know_classes(const std::vector<std::string_view> &names);

    void feed(const capture::Frame &frame);
    // The stream ended (a resubscribe, a stop): its live objects end and
    // the zones empty; the line counts stay.
    void finish();

    // The discovery config topics and payloads of the zones and lines.
    std::vector<Discovery> discovery(const std::string &service_version) const;

private:
    void publish(std::span<const events::Event> happened);
    void publish_zone(std::size_t zone);
    void publish_line(std::size_t line);

    const Settings &settings_;
    const Topics &topics_;
    Publisher &publisher_;
    events::Engine engine_;
    std::string line_;
    // What each zone's and line's topics were given last, by class name:
    // a class that left a zone is given 0 there.
    std::vector<std::map<std::string, uint64_t>> zone_sent_;
    std::vector<std::map<std::string, std::pair<uint64_t, uint64_t>>> line_sent_;
    std::map<std::string, std::size_t> zone_at_, line_at_;  // by name
};

}  // namespace pexor::mqtt
