#include "publisher.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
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
// A broker that accepts the TCP connection but does not answer CONNECT.
constexpr auto kConnackTimeout = 10s;
// A connection that stayed up this long without an acknowledgement (QoS 0
// only, nothing retained changing) counts as working: as long as the
// longest back-off, so that a broker that drops every connection soon after
// accepting it is not tried more often than that.
constexpr auto kProvenAfter = kMaxDelay;
// QoS 1 messages owed without any acknowledgement this long: the window
// does not drain.
constexpr auto kStallAfter = 10s;
// Connections in a row that end, before any acknowledgement, while the
// same message is the oldest owed: that message ends them.
constexpr int kWedgeAfter = 3;
// Retained topics kept (status, stats, one count and one discovery config
// per class): names that frames carry beyond the class table are not
// bounded by it.
constexpr std::size_t kMaxRetainedTopics = 4096;

// A publish that failed because the connection is ending: the message waits
// for the next one.
bool connection_going(int rc) {
    return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
}

// Whether the library keeps the message: a QoS 1 message that has an id is
// in its store, and goes out after the reconnect, even when the write failed.
bool library_owns(int rc, int qos, int mid) {
    return rc == MOSQ_ERR_SUCCESS || (qos == 1 && mid != 0 && connection_going(rc));
}

// The bytes of a PUBLISH packet, as a broker's size limit counts them.
std::size_t publish_bytes(std::size_t topic, std::size_t payload, int qos, bool mqtt5) {
    const std::size_t rest = 2 + topic + (qos > 0 ? 2 : 0) + (mqtt5 ? 1 : 0) + payload;
    std::size_t bytes = 2 + rest;
    for (std::size_t r = rest; r >= 128; r >>= 7)
        bytes++;
    return bytes;
}

}  // namespace

// Both arguments are kept as references, so they must outlive the publisher and its thread.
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
    explicit_bzero(password_.data(), password_.size());
}

int Publisher::start(std::string password) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    refused_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mosq_ = mosquitto_new(settings_.client_id.c_str(), true, this);
    password_.assign(password);
    explicit_bzero(password.data(), password.size());
    if (wake_fd_ < 0 || refused_fd_ < 0 || !mosq_) {
        fprintf(stderr, "%s: cannot set up the MQTT client: %s\n", kProgram, strerror(errno));
        return kExitSetup;
    }
    if (const int status = configure(); status != kExitOk)
        return status;
    next_attempt_ = Clock::now();
    thread_ = std::thread([this] {
        run();
        std::lock_guard lock(mutex_);
        done_ = true;
        done_changed_.notify_all();
    });
    return kExitOk;
}

// Everything the client is told before its first connection; again after
// mosquitto_reinitialise, which forgets it all.
int Publisher::configure() {
    // MQTT 5, for the broker's Maximum Packet Size; a broker that speaks
    // only 3.1.1 says so in its CONNACK, and we try again with 3.1.1.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, mqtt5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // A frame's message and its counts are small writes in a row: Nagle's
    // algorithm would hold the later ones for the broker's delayed ACK.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, kWindow);
    mosquitto_connect_v5_callback_set(mosq_, &Publisher::on_connect);
    mosquitto_disconnect_callback_set(mosq_, &Publisher::on_disconnect);
    mosquitto_publish_callback_set(mosq_, &Publisher::on_publish);
    log_errors(true);

    int rc = mosquitto_will_set(mosq_, topics_.status.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                       settings_.have_password ? password_.c_str() : nullptr);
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
    return kExitOk;
}

// Ends the poll in step() early. The eventfd adds up its writes, so several wakes before the next
// poll cost one pass. A failed write is ignored: it means the counter is full, and then the
// descriptor is readable anyway.
void Publisher::wake() {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

// The thread drains the queue to its end before it waits, and is woken by
// the socket when it stopped short (a full window, no connection): only a
// frame that finds the queue empty can find it waiting for one.
void Publisher::offer_frame(std::string payload) { enqueue({std::move(payload), false}); }

void Publisher::offer_event(std::string payload) { enqueue({std::move(payload), true}); }

void Publisher::enqueue(Queued message) {
    bool was_empty;
    {
        std::lock_guard lock(mutex_);
        was_empty = queue_.empty();
        stats_.received++;
        if (queue_.size() >= settings_.queue) {
            queue_.pop_front();
            stats_.dropped++;
        }
        queue_.push_back(std::move(message));
    }
    if (was_empty)
        wake();
}

void Publisher::set_retained(const std::string &topic, std::string payload) {
    {
        std::lock_guard lock(mutex_);
        auto at = retained_.find(topic);
        if (at == retained_.end()) {
            if (retained_.size() >= kMaxRetainedTopics) {
                stats_.topics_dropped++;
                return;
            }
            at = retained_.emplace(topic, std::string()).first;
        } else if (at->second == payload) {
            return;
        }
        at->second = std::move(payload);
        // Only the newest value of a topic is kept: one not sent yet is replaced.
        if (!dirty_.insert(topic).second)
            stats_.superseded++;
    }
    wake();
}

Stats Publisher::stats() {
    std::lock_guard lock(mutex_);
    Stats s = stats_;
    s.queued = queue_.size() + frames_in_flight_;
    s.unacknowledged = unacknowledged_;
    return s;
}

std::string Publisher::reason_of(int rc) const {
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(errno);
    if (rc == MOSQ_ERR_TLS)
        return tls_reason();
    return mosquitto_strerror(rc);
}

// OpenSSL's line says only "certificate verify failed"; the handshake's
// verify result says which check it was. libmosquitto checks the name
// itself, and its refusal leaves the result unspecified.
std::string Publisher::tls_reason() const {
    auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(mosq_));
    const long verify = verify_result_ != X509_V_OK ? verify_result_ : ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    std::string check;
    switch (verify) {
    case X509_V_OK:
        return last_error_.empty() ? "TLS: the handshake failed" : "TLS: " + last_error_;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        check = "expired";
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        check = "not valid yet";
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        check = "unknown issuer";
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_UNSPECIFIED:
        return "TLS: certificate verify failed: wrong name: the certificate does not name " + settings_.broker.host;
    default:
        check = "rejected";
        break;
    }
    return "TLS: certificate verify failed: " + check + " (" + X509_verify_cert_error_string(verify) + ")";
}

void Publisher::refuse(const std::string &reason) {
    if (refused_.load())
        return;  // said once
    fprintf(stderr, "%s: the broker %s refused the connection: %s\n", kProgram, settings_.broker.url.c_str(),
            reason.c_str());
    give_up();
}

// The thread ends; the main flow learns it from refused_fd().
void Publisher::give_up() {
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

void Publisher::on_log(mosquitto *mosq, void *self, int level, const char *text) {
    if (level == MOSQ_LOG_ERR && text) {
        auto *p = static_cast<Publisher *>(self);
        p->last_error_ = text;
        // The handshake's verdict, while the library still has it: a failed
        // read frees it before the error reaches us.
        if (auto *ssl = static_cast<SSL *>(mosquitto_ssl_get(mosq)); ssl && SSL_get_verify_result(ssl) != X509_V_OK)
            p->verify_result_ = SSL_get_verify_result(ssl);
    }
}

void Publisher::on_connect(mosquitto *, void *self, int rc, int, const mqtt5__property *props) {
    auto *p = static_cast<Publisher *>(self);
    if (rc == 0) {
        p->log_errors(false);
        p->connected_ = true;
        p->proven_ = false;
        p->acked_here_ = false;
        p->qos0_written_ = 0;
        p->connected_at_ = p->last_ack_ = Clock::now();
        p->max_packet_ = 0;
        uint32_t size = 0;
        if (p->mqtt5_ && mosquitto_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &size, false))
            p->max_packet_ = size;
        // The first connection is said at once; one after an outage once it
        // has carried traffic, so that a broker that drops every connection
        // it accepts gives one line, not two per try.
        if (!p->said_up_ && !p->said_down_) {
            fprintf(stderr, "%s: connected to %s\n", kProgram, p->settings_.broker.url.c_str());
            p->said_up_ = true;
        }
        // Again, for a broker that lost them; one still owed the library
        // sends again itself.
        std::lock_guard lock(p->mutex_);
        for (const auto &[topic, payload] : p->retained_)
            if (!p->topic_mids_.count(topic))
                p->dirty_.insert(topic);
        return;
    }
    if (p->mqtt5_ && rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
        // A 3.1.1 broker answers a version it does not speak so: again at once with 3.1.1.
        p->mqtt5_ = false;
        p->fall_back_ = true;
        mosquitto_int_option(p->mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        return;
    }
    // Server unavailable (3.1.1), or unavailable, busy, too many connections
    // (5): it may change by trying again; the others will not.
    const bool retry = p->mqtt5_ ? rc == MQTT_RC_SERVER_UNAVAILABLE || rc == MQTT_RC_SERVER_BUSY ||
                                       rc == MQTT_RC_CONNECTION_RATE_EXCEEDED
                                 : rc == CONNACK_REFUSED_SERVER_UNAVAILABLE;
    const std::string reason = p->mqtt5_ ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    if (retry)
        p->attempt_failed(reason);
    else
        p->refuse(reason);
}

void Publisher::on_disconnect(mosquitto *, void *self, int rc) {
    auto *p = static_cast<Publisher *>(self);
    if (rc == MOSQ_ERR_TLS && !p->connected_) {
        // The handshake failed: a refusal, not an outage.
        p->have_socket_ = false;
        p->refuse(p->reason_of(rc));
        return;
    }
    p->connection_ended(rc == 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_CONN_LOST);
}

// A QoS 0 frame is "published" once written, a QoS 1 message once
// acknowledged. QoS 0 frames are written in the order handed over, which
// tells such a frame from an old QoS 1 message that has the same id.
void Publisher::on_publish(mosquitto *, void *self, int mid) {
    auto *p = static_cast<Publisher *>(self);
    if (!p->written_mids_.empty() && p->written_mids_.front().mid == mid) {
        p->qos0_written_ = std::max(p->qos0_written_, p->written_mids_.front().bytes);
        p->written_mids_.pop_front();
        std::lock_guard lock(p->mutex_);
        p->stats_.published++;
        p->frames_in_flight_--;
        return;
    }
    const auto at = p->in_qos0_publish_ ? p->acked_mids_.end() : p->acked_mids_.find(mid);
    if (at == p->acked_mids_.end()) {
        // The frame being handed over, written before its id was returned.
        p->early_mids_.insert(mid);
        return;
    }
    {
        std::lock_guard lock(p->mutex_);
        p->unacknowledged_--;
        if (at->second.frame) {
            p->stats_.published++;
            p->frames_in_flight_--;
        }
    }
    if (!at->second.frame)
        p->topic_mids_.erase(at->second.topic);
    p->acked_here_ = true;
    // The broker reads in order: what was written before it was taken too.
    p->largest_taken_ = std::max({p->largest_taken_, at->second.bytes, at->second.covers});
    p->acked_mids_.erase(at);
    p->last_ack_ = Clock::now();
    p->carried_traffic();
}

// The connection works: the back-off starts again, and an outage is over.
void Publisher::carried_traffic() {
    if (proven_ || !connected_)
        return;
    proven_ = true;
    delay_ = kFirstDelay;
    if (said_down_) {
        fprintf(stderr, "%s: connected to %s\n", kProgram, settings_.broker.url.c_str());
        said_down_ = false;
        said_up_ = true;
    }
}

// A try that failed, or a connection that ended: said once per outage.
void Publisher::attempt_failed(const std::string &reason) {
    if (!said_down_ && !refused_.load()) {
        if (said_up_)
            fprintf(stderr, "%s: lost the broker %s: %s; reconnecting\n", kProgram, settings_.broker.url.c_str(),
                    reason.c_str());
        else
            fprintf(stderr, "%s: cannot reach the broker %s: %s; trying again\n", kProgram,
                    settings_.broker.url.c_str(), reason.c_str());
        said_down_ = true;
        said_up_ = false;
    }
}

// The connection is gone, or never came: QoS 0 frames that were not sent
// are lost; QoS 1 messages the library sends again after the reconnect,
// with the same ids, so they stay in the bookkeeping.
void Publisher::connection_ended(int rc) {
    if (rc != MOSQ_ERR_SUCCESS && !fall_back_)
        attempt_failed(reason_of(rc));
    if (have_socket_ && mosquitto_socket(mosq_) >= 0)
        shutdown(mosquitto_socket(mosq_), SHUT_RDWR);  // the library closes it at the next try
    if (connected_) {
        log_errors(true);
        watch_end();
    }
    // The message goes again on the next connection, ahead of anything
    // written there: its acknowledgement then proves nothing else read.
    for (auto &[mid, m] : acked_mids_)
        m.covers = 0;
    connected_ = false;
    have_socket_ = false;
    {
        std::lock_guard lock(mutex_);
        stats_.dropped += written_mids_.size();
        frames_in_flight_ -= written_mids_.size();
    }
    written_mids_.clear();
    early_mids_.clear();
    if (fall_back_) {
        fall_back_ = false;
        next_attempt_ = Clock::now();
        return;
    }
    next_attempt_ = Clock::now() + delay_;
    delay_ = std::min<std::chrono::milliseconds>(kMaxDelay, delay_ * 2);
}

// At the end of a connection the broker had accepted: whether a message
// larger than any the broker took ends the connections. A broker that took
// one as large takes it (it drops the connections for some other reason, or
// drops every one); and one that has taken nothing yet proves nothing.
void Publisher::watch_end() {
    // A QoS 0 frame is not sent again, but one as large ends the next
    // connection as well.
    if (largest_taken_ > 0 && qos0_written_ > largest_taken_) {
        qos0_suspect_ = qos0_count_ ? std::min(qos0_suspect_, qos0_written_) : qos0_written_;
        if (++qos0_count_ >= kWedgeAfter) {
            refuse_from("a frame", qos0_suspect_);
            qos0_count_ = 0;
        }
    } else {
        qos0_count_ = 0;
    }
    if (acked_here_ || acked_mids_.empty()) {
        wedge_count_ = 0;
        return;
    }
    // Ids are taken in turn from next_mid(): the first owed from there on is the oldest.
    auto oldest = acked_mids_.lower_bound(next_mid());
    if (oldest == acked_mids_.end())
        oldest = acked_mids_.begin();
    if (oldest->first != wedge_mid_) {
        wedge_mid_ = oldest->first;
        wedge_count_ = 0;
    }
    // Starting afresh for a message the broker would take loses the others for nothing.
    if (++wedge_count_ >= kWedgeAfter && largest_taken_ > 0 && oldest->second.bytes > largest_taken_)
        afresh_ = true;
}

// libmosquitto has no call to forget one message it owes: the client starts
// afresh. The QoS 1 frames it held are dropped (the one that ends the
// connections as too large); the retained topics it owed go again after the
// connect, unless as large as that message.
void Publisher::start_afresh() {
    afresh_ = false;
    const auto at = acked_mids_.find(wedge_mid_);
    if (at == acked_mids_.end())
        return;  // acknowledged or dropped meanwhile
    const InFlight culprit = at->second;
    refuse_from(culprit.frame ? "a frame" : "the message to " + culprit.topic, culprit.bytes);
    {
        std::lock_guard lock(mutex_);
        const auto frames = static_cast<std::size_t>(
            std::count_if(acked_mids_.begin(), acked_mids_.end(), [](const auto &m) { return m.second.frame; }));
        unacknowledged_ -= acked_mids_.size();
        frames_in_flight_ -= frames;
        stats_.dropped += frames;
        if (culprit.frame)
            stats_.too_large++;
    }
    acked_mids_.clear();
    topic_mids_.clear();
    written_mids_.clear();
    early_mids_.clear();
    last_mid_ = 0;
    wedge_mid_ = 0;
    wedge_count_ = 0;
    ever_tried_ = false;
    if (mosquitto_reinitialise(mosq_, settings_.client_id.c_str(), true, this) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "%s: cannot set up the MQTT client again: %s\n", kProgram, strerror(errno));
        give_up();
    } else if (configure() != kExitOk) {
        give_up();
    }
}

// Messages this large are not sent from now on: said once.
void Publisher::refuse_from(const std::string &what, std::size_t bytes) {
    refuse_from_ = refuse_from_ ? std::min(refuse_from_, bytes) : bytes;
    if (said_wedged_)
        return;
    fprintf(stderr,
            "%s: the broker %s ends the connection on %s of %zu bytes, larger than any it took, %d times in a row; "
            "messages of that size and larger are dropped\n",
            kProgram, settings_.broker.url.c_str(), what.c_str(), bytes, kWedgeAfter);
    said_wedged_ = true;
    said_too_large_ = true;  // that is the line on frames too large
}

void Publisher::try_connect() {
    if (afresh_) {
        start_afresh();
        if (refused_.load())
            return;
    }
    attempt_started_ = Clock::now();
    verify_result_ = X509_V_OK;
    const int rc = ever_tried_ ? mosquitto_reconnect_async(mosq_)
                               : mosquitto_connect_async(mosq_, settings_.broker.host.c_str(), settings_.broker.port,
                                                         settings_.keepalive);
    // connect_async stores the host even when it fails, so from now on we reconnect.
    ever_tried_ = true;
    if (rc == MOSQ_ERR_SUCCESS) {
        have_socket_ = true;
        return;
    }
    if (rc == MOSQ_ERR_TLS) {
        refuse(reason_of(rc));
        return;
    }
    connection_ended(rc);
}

// Hands the changed retained messages, then queued frames, to the library.
// A retained topic whose last message is not acknowledged yet waits: the
// library would keep both, without bound, for a broker that does not
// acknowledge.
void Publisher::drain() {
    std::vector<std::pair<std::string, std::string>> changed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = dirty_.begin(); it != dirty_.end();) {
            if (topic_mids_.count(*it)) {
                ++it;
                continue;
            }
            changed.emplace_back(*it, retained_[*it]);
            it = dirty_.erase(it);
        }
    }
    for (std::size_t i = 0; i < changed.size(); i++) {
        const auto &[topic, payload] = changed[i];
        if (acked_mids_.count(next_mid())) {
            std::lock_guard lock(mutex_);
            for (; i < changed.size(); i++)
                if (!dirty_.insert(changed[i].first).second)
                    stats_.superseded++;
            break;
        }
        const std::size_t bytes = publish_bytes(topic.size(), payload.size(), 1, mqtt5_);
        if (refuse_from_ && bytes >= refuse_from_)
            continue;  // the broker ends the connection on such a message
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, true);
        note_mid(mid);
        if (library_owns(rc, 1, mid)) {
            acked_mids_[mid] = {false, topic, bytes, qos0_written_};
            topic_mids_[topic] = mid;
            std::lock_guard lock(mutex_);
            unacknowledged_++;
            if (rc == MOSQ_ERR_SUCCESS)
                continue;
            i++;
        }
        if (connection_going(rc)) {
            std::lock_guard lock(mutex_);
            for (; i < changed.size(); i++)
                if (!dirty_.insert(changed[i].first).second)
                    stats_.superseded++;
            return;
        }
        // A topic the broker could not take is not sent again and again.
        fprintf(stderr, "%s: cannot publish to %s: %s\n", kProgram, topic.c_str(), mosquitto_strerror(rc));
    }
    while (connected_) {
        // A QoS 1 frame may not take the id of a message still owed.
        if (settings_.qos == 1 && acked_mids_.count(next_mid()))
            return;
        Queued message;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || frames_in_flight_ >= kWindow)
                return;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        const std::string &payload = message.payload;
        const std::string &topic = message.event ? topics_.events : topics_.frames;
        const std::size_t bytes = publish_bytes(topic.size(), payload.size(), settings_.qos, mqtt5_);
        int mid = 0;
        int rc = MOSQ_ERR_OVERSIZE_PACKET;
        if (!refuse_from_ || bytes < refuse_from_) {
            in_qos0_publish_ = settings_.qos == 0;
            rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), settings_.qos, false);
            in_qos0_publish_ = false;
        }
        note_mid(mid);
        if (library_owns(rc, settings_.qos, mid)) {
            std::lock_guard lock(mutex_);
            if (settings_.qos == 1) {
                acked_mids_[mid] = {true, {}, bytes, qos0_written_};
                unacknowledged_++;
                frames_in_flight_++;
            } else if (early_mids_.erase(mid)) {
                stats_.published++;
                qos0_written_ = std::max(qos0_written_, bytes);
            } else {
                written_mids_.push_back({mid, bytes});
                frames_in_flight_++;
            }
            if (rc == MOSQ_ERR_SUCCESS)
                continue;
            return;
        }
        std::lock_guard lock(mutex_);
        if (connection_going(rc)) {
            if (queue_.size() >= settings_.queue)
                stats_.dropped++;
            else
                queue_.push_front(std::move(message));
            return;
        }
        stats_.dropped++;
        if (rc == MOSQ_ERR_OVERSIZE_PACKET) {
            stats_.too_large++;
            if (!said_too_large_) {
                fprintf(stderr, "%s: a frame of %zu bytes does not fit in the %" PRIu32
                                " bytes the broker %s takes; such frames are dropped\n",
                        kProgram, payload.size(), max_packet_, settings_.broker.url.c_str());
                said_too_large_ = true;
            }
        }
    }
}

// A connection on which QoS 1 messages are owed and none has been
// acknowledged for a while: said once, and shown in the stats.
void Publisher::watch_window(Clock::time_point now) {
    bool owed;
    {
        std::lock_guard lock(mutex_);
        owed = unacknowledged_ > 0;
    }
    if (connected_ && !owed)
        last_ack_ = now;
    const bool stalled = connected_ && owed && now - last_ack_ >= kStallAfter;
    {
        std::lock_guard lock(mutex_);
        stats_.stalled = stalled;
    }
    if (!connected_) {
        said_stalled_ = false;  // the outage's line says more
        return;
    }
    if (stalled && !said_stalled_) {
        fprintf(stderr, "%s: the broker %s has acknowledged nothing for %lld s; QoS 1 messages wait\n",
                kProgram, settings_.broker.url.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStallAfter).count()));
        said_stalled_ = true;
    } else if (!stalled && said_stalled_) {
        fprintf(stderr, "%s: the broker %s acknowledges again\n", kProgram, settings_.broker.url.c_str());
        said_stalled_ = false;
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
    const bool hung_up = sock >= 0 && (fds[1].revents & (POLLERR | POLLHUP));
    int so_error = 0;
    if (hung_up && !connected_) {
        // A refused TCP connection under TLS: the library's handshake takes
        // the dead socket for "try again" for ever.
        socklen_t len = sizeof so_error;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len);
    }
    if (so_error != 0) {
        errno = so_error;
        rc = MOSQ_ERR_ERRNO;
    } else if (sock >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
        rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && hung_up && have_socket_ && !connected_ && !refused_.load()) {
            // The error went to the handshake's first write; a socket that
            // never had a peer was refused.
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            errno = getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) != 0 && errno == ENOTCONN
                        ? ECONNREFUSED
                        : ECONNRESET;
            rc = MOSQ_ERR_ERRNO;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && sock >= 0 && have_socket_ && (fds[1].revents & POLLOUT))
        rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && have_socket_)
        rc = mosquitto_loop_misc(mosq_);
    now = Clock::now();
    if (rc == MOSQ_ERR_SUCCESS && have_socket_ && !connected_ && now - attempt_started_ >= kConnackTimeout) {
        errno = ETIMEDOUT;
        rc = MOSQ_ERR_ERRNO;
    }
    if (rc != MOSQ_ERR_SUCCESS && have_socket_) {
        if (rc == MOSQ_ERR_TLS) {
            refuse(reason_of(rc));
            return false;
        }
        if (refused_.load())
            return false;
        connection_ended(rc);
    }
    if (connected_ && now - connected_at_ >= kProvenAfter)
        carried_traffic();
    watch_window(now);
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
        return !queue_.empty() || frames_in_flight_ > 0;
    };
    if (!settle(frames_pending, frames_by))
        return;
    {
        // QoS 0 frames still in the library's queue go out before the final
        // stats, or neither does: published. QoS 1 ones not acknowledged,
        // and what never left our queue, are dropped.
        std::lock_guard lock(mutex_);
        stats_.published += written_mids_.size();
        stats_.dropped += queue_.size() + frames_in_flight_ - written_mids_.size();
        queue_.clear();
        frames_in_flight_ = 0;
        // A late acknowledgement of a frame counted dropped is not counted again.
        for (auto it = acked_mids_.begin(); it != acked_mids_.end();) {
            if (!it->second.frame) {
                ++it;
                continue;
            }
            it = acked_mids_.erase(it);
            unacknowledged_--;
        }
    }
    written_mids_.clear();
    set_retained(topics_.status, "offline");
    set_retained(topics_.stats, stats_json(stats()));
    auto retained_pending = [this] {
        std::lock_guard lock(mutex_);
        return !dirty_.empty() || !topic_mids_.empty();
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
        // The extra second lets the thread, which aims for the deadline itself, finish its last
        // step. A repeated call finds done_ set and the thread joined, and returns true.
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
