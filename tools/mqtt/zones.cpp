/*
 * Runs frames through the events engine and hands the outcome to the publisher: each event as a
 * message, and the counts of the zones and lines it touched as retained values. feed and finish
 * both pass the engine's events to publish, which marks what changed and then calls publish_zone
 * or publish_line. zone_sent_ and line_sent_ run parallel to the configured zones and lines and
 * hold the last values per class; entries are never removed, so a class that has left a zone is
 * still published, as 0.
 */
#include "zones.hpp"

#include <algorithm>
#include <utility>

namespace pexor::mqtt {

ZonesOut::ZonesOut(const Settings &settings, const Topics &topics, Publisher &publisher, events::Config config)
    : settings_(settings), topics_(topics), publisher_(publisher), engine_(std::move(config)) {
    // Read back from the engine, because the parameter has been moved from by now.
    const events::Config &c = engine_.config();
    zone_sent_.resize(c.zones.size());
    line_sent_.resize(c.lines.size());
    for (std::size_t z = 0; z < c.zones.size(); z++) {
        zone_at_.emplace(c.zones[z].name, z);
        // Gives subscribers a total before the first event; the lines below get theirs in the same
        // way.
        publisher_.set_retained(topics_.zone(c.zones[z].name), "0");
    }
    for (std::size_t l = 0; l < c.lines.size(); l++) {
        line_at_.emplace(c.lines[l].name, l);
        for (const char *direction : {"in", "out"})
            publisher_.set_retained(topics_.line(c.lines[l].name, direction), "0");
    }
}

void ZonesOut::know_classes(const std::vector<std::string_view> &names) {
    // Only the classes a zone or line counts: the others never get a value
    // there, so a 0 for them would be a topic that means nothing.
    const auto counts = [](const std::vector<std::string> &classes, std::string_view name) {
        // An empty class list in the configuration means that every class counts.
        return classes.empty() || std::find(classes.begin(), classes.end(), name) != classes.end();
    };
    const events::Config &c = engine_.config();
    // try_emplace reports true just for a new entry, so calling this again with known names
    // neither resets a count nor publishes 0 over a live value. The class filter comes first, so
    // that a class that does not count gets no entry.
    for (std::size_t z = 0; z < c.zones.size(); z++)
        for (const std::string_view &name : names)
            if (counts(c.zones[z].classes, name) && zone_sent_[z].try_emplace(std::string(name), 0).second)
                publisher_.set_retained(topics_.zone(c.zones[z].name, &name), "0");
    for (std::size_t l = 0; l < c.lines.size(); l++)
        for (const std::string_view &name : names)
            if (counts(c.lines[l].classes, name) && line_sent_[l].try_emplace(std::string(name), 0, 0).second)
                for (const char *direction : {"in", "out"})
                    publisher_.set_retained(topics_.line(c.lines[l].name, direction, &name), "0");
}

void ZonesOut::feed(const capture::Frame &frame) { publish(engine_.feed(frame)); }

// The engine's last events go out first, then the zones. Lines are not gone through again: their
// crossings are running totals, and publish has already sent those that changed.
void ZonesOut::finish() {
    publish(engine_.finish());
    // Whatever the engine said on the way, every zone is empty now.
    for (std::size_t z = 0; z < zone_sent_.size(); z++)
        publish_zone(z);
}

void ZonesOut::publish(std::span<const events::Event> happened) {
    // One flag per zone and line, so that several events for the same one in a frame lead to a
    // single update.
    std::vector<bool> zones(zone_sent_.size()), lines(line_sent_.size());
    for (const events::Event &event : happened) {
        line_.clear();
        events::append_json(line_, event);
        if (!line_.empty() && line_.back() == '\n')
            line_.pop_back();  // a reader adds its own per message
        publisher_.offer_event(line_);
        // Events of other types go out as messages only and change no retained value.
        if (event.type == events::EventType::kZone) {
            if (const auto at = zone_at_.find(event.zone); at != zone_at_.end())
                zones[at->second] = true;
        } else if (event.type == events::EventType::kCross) {
            if (const auto at = line_at_.find(event.line); at != line_at_.end())
                lines[at->second] = true;
        }
    }
    // Once per frame, from the engine's state after it.
    for (std::size_t z = 0; z < zones.size(); z++)
        if (zones[z])
            publish_zone(z);
    for (std::size_t l = 0; l < lines.size(); l++)
        if (lines[l])
            publish_line(l);
}

// Zeroes the known classes, writes the engine's present counts over them and sends the lot. With
// person 2 and car 1 stored and the engine now reporting person 3 alone, person becomes 3 and car
// 0; without the zeroing, car would stay at 1.
void ZonesOut::publish_zone(std::size_t zone) {
    const std::string &name = engine_.config().zones[zone].name;
    auto &sent = zone_sent_[zone];
    for (auto &[class_name, n] : sent)
        n = 0;
    for (const events::ClassCount &count : engine_.occupancy(zone))
        sent[count.name] = count.count;
    // Given when changed: the publisher drops an unchanged payload.
    for (const auto &[class_name, n] : sent) {
        // zone takes a pointer to a string_view, so the view needs a name of its own; the string
        // it looks into stays in the map.
        const std::string_view level = class_name;
        publisher_.set_retained(topics_.zone(name, &level), std::to_string(n));
    }
    publisher_.set_retained(topics_.zone(name), std::to_string(engine_.occupancy_total(zone)));
}

// Unlike in publish_zone nothing is zeroed first, so a class the engine does not list keeps its
// last counts.
void ZonesOut::publish_line(std::size_t line) {
    const std::string &name = engine_.config().lines[line].name;
    auto &sent = line_sent_[line];
    uint64_t in = 0, out = 0;
    // The totals are summed from the engine's list: person 3 in and 1 out with car 2 in and 0 out
    // give 5 and 1.
    for (const events::LineCount &count : engine_.crossings(line)) {
        sent[count.name] = {count.in, count.out};
        in += count.in;
        out += count.out;
    }
    for (const auto &[class_name, counts] : sent) {
        const std::string_view level = class_name;
        publisher_.set_retained(topics_.line(name, "in", &level), std::to_string(counts.first));
        publisher_.set_retained(topics_.line(name, "out", &level), std::to_string(counts.second));
    }
    publisher_.set_retained(topics_.line(name, "in"), std::to_string(in));
    publisher_.set_retained(topics_.line(name, "out"), std::to_string(out));
}

// Gives two configs per zone, then two per line: 3 zones and 1 line make 8. It does not test for
// an empty discovery prefix, so the caller has to decide whether discovery is wanted.
std::vector<Discovery> ZonesOut::discovery(const std::string &service_version) const {
    std::vector<Discovery> configs;
    for (const events::Zone &zone : engine_.config().zones)
        for (auto &config : zone_discovery(settings_.discovery, topics_, settings_.device, settings_.channel,
                                           zone.name, service_version, settings_.expire_after))
            configs.push_back(std::move(config));
    for (const events::Line &line : engine_.config().lines)
        for (auto &config : line_discovery(settings_.discovery, topics_, settings_.device, settings_.channel,
                                           line.name, service_version, settings_.expire_after))
            configs.push_back(std::move(config));
    return configs;
}

}  // namespace pexor::mqtt
