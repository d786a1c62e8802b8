// pexor-web: subscribes to one input channel and serves, over HTTP, a page
// with the live scene, the frames as server-sent events (each its line of
// the capture format), the status and class table as JSON, and the
// device's health in Prometheus's text format. Built on the library's
// public interface and libmicrohttpd.
#include <poll.h>
#include <unistd.h>

#include <pexor_subscriber.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/capture.hpp"
#include "capture/record.hpp"
#include "events.hpp"
#include "resubscribe.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "standard_descriptors.hpp"
#include "stop_receiver.hpp"
#include "subscription_runner.hpp"
#include "tally.hpp"

namespace {

using namespace std::chrono_literals;
using pexor::web::Clock;
using pexor::web::Server;
using pexor::web::Settings;
using pexor::web::Tally;

constexpr auto kUnsubscribeBudget = 3s;
constexpr auto kStatusEvery = 1s;
constexpr auto kKeepAliveEvery = 15s;

std::shared_ptr<const std::string> event(const char *name, const std::string &data) {
    std::string text;
    text.reserve(data.size() + 32);
    text += "event: ";
    text += name;
    text += "\ndata: ";
    text += data;
    text += "\n\n";
    return std::make_shared<const std::string>(std::move(text));
}

// What is pexor-web's own of the subscription (the runner's, on a thread of
// its own, subscribing again with a capped back-off when the stream ends):
// each frame written once as its capture line, counted, and handed to every
// live stream.
class Session {
public:
    Session(const Settings &settings, Tally &tally, Server &server)
        : tally_(tally),
          server_(server),
          engine_(settings.zones ? std::make_unique<pexor::events::Engine>(*settings.zones) : nullptr),
          // Empty hits on: the page shows the rate and the age of the last
          // frame, which an empty scene must not stop.
          runner_(settings.channel, true,
                  {[this](pexor::common::Record &record, pexor_subscriber *subscriber) {
                       return on_frame(*record, subscriber);
                   },
                   [this](const pexor::common::RunnerState &state, pexor_subscriber *subscriber) {
                       on_phase(state, subscriber);
                   },
                   &Session::news}) {
        if (engine_)
            tally_.zones(*engine_);  // every zone and line at 0 from the start
    }

    bool start() { return runner_.start(); }
    void request_quit() { runner_.stop(); }
    bool finished() const { return runner_.finished(); }
    bool wait_finished(Clock::time_point deadline) { return runner_.wait_finished(deadline); }
    void join() { runner_.join(); }

private:
    bool on_frame(const pexor_detections &record, pexor_subscriber *subscriber) {
        if (!writer_)
            return true;
        line_.clear();
        writer_->append_line(line_, record);
        line_.pop_back();  // the newline: the event's framing ends it
        tally_.frame(record, subscriber, Clock::now());
        server_.publish(event("frame", line_));
        if (engine_) {
            pexor::capture::frame_of_record(record, subscriber, &frame_);
            publish_events(engine_->feed(frame_));
        }
        return true;
    }

    // The engine's events of a frame as one JSON array, and its counts:
    // those change only with a zone or cross event, so a frame without one
    // leaves the tally alone.
    void publish_events(std::span<const pexor::events::Event> events) {
        if (std::any_of(events.begin(), events.end(), [](const pexor::events::Event &e) {
                return e.type == pexor::events::EventType::kZone || e.type == pexor::events::EventType::kCross;
            }))
            tally_.zones(*engine_);
        if (events.empty())
            return;
        std::string list = "[";
        for (const auto &e : events) {
            if (list.size() > 1)
                list += ',';
            pexor::events::append_json(list, e);
            list.pop_back();  // its newline
        }
        list += ']';
        server_.publish(event("events", list));
    }

    void on_phase(const pexor::common::RunnerState &state, pexor_subscriber *subscriber) {
        if (state.phase == pexor::common::RunnerPhase::kSubscribed) {
            writer_.emplace([subscriber](int32_t det_class) {
                return std::string_view(pexor_subscriber_det_class_string(subscriber, det_class));
            });
        } else if (state.phase != pexor::common::RunnerPhase::kEnding) {
            // The stream ended: its objects end, the zones empty.
            if (writer_ && engine_)
                publish_events(engine_->finish());
            writer_.reset();
        }
        tally_.phase(state, subscriber);
        // The page learns at once that the service went or came back.
        server_.publish(event("status", tally_.status_json(Clock::now(), server_.counts())));
    }

    static void news(pexor::common::ServiceNews what) {
        if (what == pexor::common::ServiceNews::kAway)
            fprintf(stderr, "%s: the service is away; waiting for it\n", pexor::web::kProgram);
        else
            fprintf(stderr, "%s: the service is back\n", pexor::web::kProgram);
    }

    Tally &tally_;
    Server &server_;
    std::optional<pexor::capture::RecordWriter> writer_;  // the subscription's, by its class names
    std::string line_;
    std::unique_ptr<pexor::events::Engine> engine_;  // with --zones
    pexor::capture::Frame frame_;                    // the engine's, reused
    pexor::common::SubscriptionRunner runner_;  // last: its thread ends before the rest goes
};

// /zones: the configuration's zones and lines, in the boxes' coordinates.
std::string zones_json(const pexor::events::Config &config) {
    const auto point = [](const pexor::events::Point &p) { return nlohmann::json::array({p.x, p.y}); };
    const auto tested = [](pexor::events::TestPoint t) {
        return t == pexor::events::TestPoint::kBottom ? "bottom" : "centre";
    };
    nlohmann::json zones = nlohmann::json::array(), lines = nlohmann::json::array();
    for (const auto &zone : config.zones) {
        nlohmann::json points = nlohmann::json::array();
        for (const auto &p : zone.points)
            points.push_back(point(p));
        zones.push_back({{"name", zone.name}, {"points", std::move(points)}, {"classes", zone.classes},
                         {"point", tested(zone.point)}});
    }
    for (const auto &line : config.lines)
        lines.push_back({{"name", line.name}, {"from", point(line.from)}, {"to", point(line.to)},
                         {"classes", line.classes}, {"point", tested(line.point)}});
    return nlohmann::json{{"zones", std::move(zones)}, {"lines", std::move(lines)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int signals_errno = 0;  // why the stops could not be blocked, if they could not

int run(Settings &settings) {
    pexor::common::StopReceiver stops;
    if (signals_errno != 0 || !stops.start({.again_line = std::string(pexor::web::kProgram) + ": stopped again"})) {
        fprintf(stderr, "%s: cannot set up the signals: %s\n", pexor::web::kProgram,
                strerror(signals_errno != 0 ? signals_errno : errno));
        return pexor::web::kExitSetup;
    }
    Tally tally(settings.channel);
    Server server(settings, tally, pexor::web::page_files());
    if (settings.zones)
        server.set_zones([text = zones_json(*settings.zones)] { return text; });
    if (!server.start())
        return pexor::web::kExitSetup;
    if (!settings.listen.loopback && settings.token.empty())
        fprintf(stderr, "%s: warning: listening on %s without a token: anyone who can reach it can see the scene\n",
                pexor::web::kProgram, settings.listen.host.c_str());
    fprintf(stderr, "%s: listening on %s\n", pexor::web::kProgram, server.url().c_str());
    fflush(stderr);

    int status = pexor::web::kExitOk;
    {
        Session session(settings, tally, server);
        if (!session.start()) {
            fprintf(stderr, "%s: cannot start the subscription: %s\n", pexor::web::kProgram, strerror(errno));
            server.stop();
            return pexor::web::kExitSetup;
        }
        pollfd stop_fd{stops.fd(), POLLIN, 0};
        auto next_status = Clock::now() + kStatusEvery;
        auto next_keep_alive = Clock::now() + kKeepAliveEvery;
        for (;;) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_status - Clock::now());
            const int ready = poll(&stop_fd, 1, static_cast<int>(std::max<long long>(0, wait.count())) + 1);
            if (ready > 0 || (ready < 0 && errno != EINTR))
                break;
            const auto now = Clock::now();
            if (now >= next_status) {
                server.publish(event("status", tally.status_json(now, server.counts())));
                server.close_late(now);
                next_status = now + kStatusEvery;
            }
            if (now >= next_keep_alive) {
                server.publish(std::make_shared<const std::string>(": \n\n"));
                next_keep_alive = now + kKeepAliveEvery;
            }
        }
        stops.set_again_status(status);
        session.request_quit();
        server.stop();
        (void)session.wait_finished(Clock::now() + kUnsubscribeBudget);
        if (!session.finished()) {
            // A service that does not answer the unsubscribe keeps the
            // runner's thread in a bus call: leave without it.
            fprintf(stderr, "%s: the service did not answer the unsubscribe; leaving without it\n",
                    pexor::web::kProgram);
            fflush(stderr);
            _exit(status);
        }
        session.join();
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (!pexor::common::StopReceiver::block_signals())
        signals_errno = errno;
    pexor::common::fill_closed_standard_descriptors();
    return pexor::common::parse_and_run(argc, argv, pexor::web::parse_settings, run);
}
