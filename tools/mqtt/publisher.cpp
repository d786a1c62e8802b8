#include "publisher.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pexor::mqtt {

namespace {

using namespace std::chrono_literals;

// Frames handed to the library at once; the rest wait in our queue, where
// the bound and the drop-oldest rule apply.
constexpr std::size_t kWindow = 100;
constexpr auto kFirstDelay = 250ms;
constexpr auto kMaxDelay = 10s;
constexpr auto kStatsPeriod = 5s;

}  // namespace

Publisher::Publisher(const Settings &settings, const Topics &topics)
    : settings_(settings), topics_(topics), delay_(kFirstDelay) {}

Publisher::~Publisher() {
    if (thread_.joinable() && !finish(0ms))
        return;  // the thread still uses what would be released here
    if (mosq_)
        mosquitto_destroy(mosq_);
    if (wake_fd_ >= 0)
        close(wake_fd_);
    if (refused_fd_ >= 0)
        close(refused_fd_);
}

int Publisher::start(std::string password) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    refused_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    if (wake_fd_ < 0 || refused_fd_ < 0 || !mosq_) {
        fprintf(stderr, "%s: cannot set up the MQTT client: %s\n", kProgram, strerror(errno));
        explicit_bzero(password.data(), password.size());
        return kExitSetup;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A frame's message and its counts are small writes in a row: Nagle's
    // algorithm would hold the later ones for the broker's delayed ACK.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, kWindow);
    mosquitto_connect_callback_set(mosq_, &Publisher::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &Publisher::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &Publisher::on_publish);
    log_errors(true);

    int rc = mosquitto_will_set(mosq_, topics_.status.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                       settings_.have_password ? password.c_str() : nullptr);
    explicit_bzero(password.data(), password.size());
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "%s: cannot set up the MQTT client: %s\n", kProgram, mosquitto_strerror(rc));
        return kExitUsage;
    }
    if (settings_.broker.tls) {
        auto opt = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
        // Without --ca-file the system's trusted CAs; the broker's name is
        // checked against its certificate (never switched off here).
        rc = mosquitto_tls_set(mosq_, opt(settings_.ca_file), settings_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                               opt(settings_.cert), opt(settings_.key), nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "%s: cannot use the TLS files (--ca-file, --cert, --key): %s\n", kProgram,
                    rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
            return kExitUsage;
        }
    }
    next_attempt_ = Clock::now();
    thread_ = std::thread([this] {
        run();
        std::lock_guard lock(mutex_);
        done_ = true;
        done_changed_.notify_all();
    });
    return kExitOk;
}

void Publisher::wake() {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

// The thread drains the queue to its end before it waits, and is woken by
// the socket when it stopped short (a full window, no connection): only a
// frame that finds the queue empty can find it waiting for one.
void Publisher::offer_frame(std::string payload) {
    bool was_empty;
    {
        std::lock_guard lock(mutex_);
        was_empty = queue_.empty();
        stats_.received++;
        if (queue_.size() >= settings_.queue) {
            queue_.pop_front();
            stats_.dropped++;
        }
        queue_.push_back(std::move(payload));
    }
    if (was_empty)
        wake();
}

void Publisher::set_retained(const std::string &topic, std::string payload) {
    {
        std::lock_guard lock(mutex_);
        auto [at, added] = retained_.try_emplace(topic, payload);
        if (!added && at->second == payload)
            return;
        at->second = std::move(payload);
        dirty_.insert(topic);
    }
    wake();
}

Stats Publisher::stats() {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    s.queued = queue_.size() + frame_mids_.size();
    return s;
}

std::string Publisher::reason_of(int rc) const {
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(errno);
    if (rc == MOSQ_ERR_TLS && !last_error_.empty())
        return "TLS: " + last_error_;
    return mosquitto_strerror(rc);
}

void Publisher::refuse(const std::string &reason) {
    fprintf(stderr, "%s: the broker %s refused the connection: %s\n", kProgram, settings_.broker.url.c_str(),
            reason.c_str());
    refused_.store(true);
    const uint64_t one = 1;
    (void)!write(refused_fd_, &one, sizeof one);
}

// The library formats a line for every packet while a log callback is set,
// whatever its level; the lines that explain a refusal (a TLS handshake that
// failed) come before the broker accepts us. So the callback is set only
// while connecting.
void Publisher::log_errors(bool on) {
    mosquitto_log_callback_set(mosq_, on ? &Publisher::on_log : nullptr);
    if (!on)
        last_error_.clear();
}

void Publisher::on_log(mosquitto *, void *self, int level, const char *text) {
    if (level == MOSQ_LOG_ERR && text)
        static_cast<Publisher *>(self)->last_error_ = text;
}

void Publisher::on_connect(mosquitto *, void *self, int rc) {
    auto *p = static_cast<Publisher *>(self);
    if (rc == 0) {
        p->log_errors(false);
        p->connected_ = true;
        p->ever_connected_ = true;
        p->said_unreachable_ = false;
        p->delay_ = kFirstDelay;
        fprintf(stderr, "%s: connected to %s\n", kProgram, p->settings_.broker.url.c_str());
        std::lock_guard lock(p->mutex_);
        for (const auto &[topic, payload] : p->retained_)
            p->dirty_.insert(topic);
        return;
    }
    // 3: the server is unavailable for now; the others will not change by
    // trying again.
    if (rc != 3)
        p->refuse(mosquitto_connack_string(rc));
}

void Publisher::on_disconnect(mosquitto *, void *self, int rc) {
    static_cast<Publisher *>(self)->connection_ended(rc == 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_CONN_LOST);
}

void Publisher::on_publish(mosquitto *, void *self, int mid) {
    auto *p = static_cast<Publisher *>(self);
    if (p->frame_mids_.erase(mid)) {
        std::lock_guard lock(p->mutex_);
        p->stats_.published++;
    } else if (!p->retained_mids_.erase(mid)) {
        p->early_mids_.insert(mid);
    }
}

// The connection is gone, or never came: QoS 0 frames that were not sent
// are lost; QoS 1 ones the library sends again after the reconnect.
void Publisher::connection_ended(int rc) {
    if (connected_ && rc != MOSQ_ERR_SUCCESS && !refused_.load())
        fprintf(stderr, "%s: lost the broker %s: %s; reconnecting\n", kProgram, settings_.broker.url.c_str(),
                reason_of(rc).c_str());
    if (connected_)
        log_errors(true);
    connected_ = false;
    have_socket_ = false;
    if (settings_.qos == 0 && !frame_mids_.empty()) {
        std::lock_guard lock(mutex_);
        stats_.dropped += frame_mids_.size();
        frame_mids_.clear();
    }
    retained_mids_.clear();
    next_attempt_ = Clock::now() + delay_;
    delay_ = std::min<std::chrono::milliseconds>(kMaxDelay, delay_ * 2);
}

void Publisher::try_connect() {
    const int rc = ever_connected_ || said_unreachable_
                       ? mosquitto_reconnect_async(mosq_)
                       : mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                                 settings_.keepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
        have_socket_ = true;
        return;
    }
    if (rc == MOSQ_ERR_TLS) {
        refuse(reason_of(rc));
        return;
    }
    if (!said_unreachable_) {
        fprintf(stderr, "%s: cannot reach the broker %s: %s; trying again\n", kProgram,
                settings_.broker.url.c_str(), reason_of(rc).c_str());
        said_unreachable_ = true;
    }
    // connect_async stores the host even when it fails, so from now on we reconnect.
    connection_ended(MOSQ_ERR_SUCCESS);
}

// Hands the changed retained messages, then queued frames, to the library.
void Publisher::drain() {
    std::vector<std::pair<std::string, std::string>> changed;
    {
        std::lock_guard lock(mutex_);
        for (const auto &topic : dirty_)
            changed.emplace_back(topic, retained_[topic]);
        dirty_.clear();
    }
    for (std::size_t i = 0; i < changed.size(); i++) {
        const auto &[topic, payload] = changed[i];
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS) {
            retained_mids_.insert(mid);
            continue;
        }
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            std::lock_guard lock(mutex_);
            for (; i < changed.size(); i++)
                dirty_.insert(changed[i].first);
            return;
        }
        // A topic the broker could not take is not sent again and again.
        fprintf(stderr, "%s: cannot publish to %s: %s\n", kProgram, topic.c_str(), mosquitto_strerror(rc));
    }
    while (connected_ && frame_mids_.size() < kWindow) {
        std::string payload;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return;
            payload = std::move(queue_.front());
            queue_.pop_front();
        }
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, topics_.frames.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), settings_.qos, false);
        if (rc == MOSQ_ERR_SUCCESS) {
            // A QoS 0 frame can be sent inside the call, before its mid is known.
            if (early_mids_.erase(mid)) {
                std::lock_guard lock(mutex_);
                stats_.published++;
            } else {
                frame_mids_.insert(mid);
            }
            continue;
        }
        std::lock_guard lock(mutex_);
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
            if (queue_.size() >= settings_.queue)
                stats_.dropped++;
            else
                queue_.push_front(std::move(payload));
            return;
        }
        stats_.dropped++;
    }
}

// One wait for the socket or a wake, at most until `until`; false once the
// broker refused us.
bool Publisher::step(Clock::time_point until) {
    if (refused_.load())
        return false;
    auto now = Clock::now();
    if (!have_socket_ && now >= next_attempt_) {
        try_connect();
        if (refused_.load())
            return false;
    }
    if (connected_)
        drain();
    const int sock = have_socket_ ? mosquitto_socket(mosq_) : -1;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock, static_cast<short>(POLLIN), 0}};
    if (sock >= 0 && mosquitto_want_write(mosq_))
        fds[1].events |= POLLOUT;
    auto wait_until = std::min(until, now + 1s);  // keep-alive pings are due on time
    if (!have_socket_)
        wait_until = std::min(wait_until, next_attempt_);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now).count();
    const int n = poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, ms)));
    if (n < 0 && errno != EINTR)
        return false;
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!read(wake_fd_, &count, sizeof count);
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (sock >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
        rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && sock >= 0 && have_socket_ && (fds[1].revents & POLLOUT))
        rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && have_socket_)
        rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS && have_socket_) {
        if (rc == MOSQ_ERR_TLS) {
            refuse(reason_of(rc));
            return false;
        }
        if (refused_.load())
            return false;
        if (!connected_ && !said_unreachable_) {
            fprintf(stderr, "%s: cannot reach the broker %s: %s; trying again\n", kProgram,
                    settings_.broker.url.c_str(), reason_of(rc).c_str());
            said_unreachable_ = true;
        }
        connection_ended(rc);
    }
    if (connected_)
        drain();
    return !refused_.load();
}

void Publisher::run() {
    auto next_stats = Clock::now() + kStatsPeriod;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (finishing_)
                break;
        }
        if (!step(next_stats))
            return;
        if (Clock::now() >= next_stats) {
            set_retained(topics_.stats, stats_json(stats()));
            next_stats = Clock::now() + kStatsPeriod;
        }
    }

    // Finishing: first what is queued and owed, then the final state.
    Clock::time_point deadline;
    {
        std::lock_guard lock(mutex_);
        deadline = deadline_;
    }
    const auto start = Clock::now();
    const auto frames_by = start + (deadline - start) * 2 / 3;
    // False once step() gives up: the broker refused us.
    auto settle = [this](auto pending, Clock::time_point by) {
        while (connected_ && pending() && Clock::now() < by)
            if (!step(by))
                return false;
        return true;
    };
    auto frames_pending = [this] {
        std::lock_guard lock(mutex_);
        return !queue_.empty() || !frame_mids_.empty();
    };
    if (!settle(frames_pending, frames_by))
        return;
    {
        std::lock_guard lock(mutex_);
        stats_.dropped += queue_.size() + frame_mids_.size();
        queue_.clear();
    }
    frame_mids_.clear();
    set_retained(topics_.status, "offline");
    set_retained(topics_.stats, stats_json(stats()));
    auto retained_pending = [this] {
        std::lock_guard lock(mutex_);
        return !dirty_.empty() || !retained_mids_.empty();
    };
    if (!settle(retained_pending, deadline))
        return;
    if (have_socket_) {
        // A clean DISCONNECT: the broker drops the will.
        mosquitto_disconnect(mosq_);
        for (int i = 0; i < 10 && mosquitto_want_write(mosq_) && mosquitto_loop_write(mosq_, 1) == MOSQ_ERR_SUCCESS; i++) {
        }
    }
}

bool Publisher::finish(std::chrono::milliseconds budget) {
    {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        deadline_ = Clock::now() + budget;
        wake();
        if (!done_changed_.wait_for(lock, budget + 1s, [this] { return done_; }))
            return false;
    }
    if (thread_.joinable())
        thread_.join();
    return true;
}

void Publisher::send_again(const std::string &prefix) {
    {
        std::lock_guard lock(mutex_);
        for (auto at = retained_.lower_bound(prefix); at != retained_.end() && at->first.rfind(prefix, 0) == 0; ++at)
            dirty_.insert(at->first);
    }
    wake();
}

}  // namespace pexor::mqtt
