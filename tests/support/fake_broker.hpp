// A scripted MQTT broker of the test's own on a free loopback port, for the
// misbehaviour a real broker will not show: answering CONNECT with a refusal
// code, garbage or nothing, dropping every connection it accepts, never
// acknowledging, speaking only MQTT 3.1.1, announcing a Maximum Packet Size.
// It speaks the raw bytes of MQTT 3.1.1 and 5 itself, one client at a time,
// on a thread of its own. Free of GoogleTest.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pexor::test {

class FakeBroker {
public:
    enum class Answer { kConnack, kGarbage, kSilence };
    struct Script {
        Answer answer = Answer::kConnack;
        uint8_t connack_code = 0;     // as the client's protocol spells it
        bool only_v311 = false;       // a v5 CONNECT gets a 3.1.1 CONNACK 1 (unacceptable protocol version)
        bool drop_after_connack = false;
        bool acknowledge = true;      // PUBACK to QoS 1 PUBLISH
        uint32_t max_packet_size = 0; // when not 0, a larger packet ends the connection; announced in a v5 CONNACK
    };
    struct Publish {
        std::string topic, payload;
        int qos = 0, mid = 0;
        bool retain = false, dup = false;
    };

    explicit FakeBroker(Script script) : script_(script) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeBroker() {
        stop_.store(true);
        poke();
        if (thread_.joinable())
            thread_.join();
        for (int fd : {client_fd_, listen_fd_, wake_fd_})
            if (fd >= 0)
                close(fd);
    }
    FakeBroker(const FakeBroker &) = delete;
    FakeBroker &operator=(const FakeBroker &) = delete;

    bool ready() const { return port_ != 0; }
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

    // From now on acknowledge (the held ones at once) or not.
    void set_acknowledge(bool on) {
        {
            std::lock_guard lock(mutex_);
            script_.acknowledge = on;
        }
        poke();
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // The protocol level of every CONNECT, in order (4: 3.1.1, 5: 5).
    std::vector<int> levels() {
        std::lock_guard lock(mutex_);
        return levels_;
    }
    // The QoS 1 and the retained PUBLISH packets, in order.
    std::vector<Publish> publishes() {
        std::lock_guard lock(mutex_);
        return publishes_;
    }
    // How many PUBLISH packets to `topic` came, without copying them all.
    std::size_t count(const std::string &topic) {
        std::lock_guard lock(mutex_);
        const auto at = counts_.find(topic);
        return at == counts_.end() ? 0 : at->second;
    }

private:
    void poke() {
        const uint64_t one = 1;
        if (wake_fd_ >= 0)
            (void)!write(wake_fd_, &one, sizeof one);
    }
    void send(const std::string &bytes) {
        if (client_fd_ >= 0)
            (void)!::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void drop() {
        if (client_fd_ >= 0)
            close(client_fd_);
        client_fd_ = -1;
        in_.clear();
    }
    static std::string puback(int mid) {
        return {'\x40', '\x02', static_cast<char>(mid >> 8), static_cast<char>(mid & 0xff)};
    }
    void release_held() {
        for (int mid : held_)
            send(puback(mid));
        held_.clear();
    }

    void run() {
        while (!stop_.load()) {
            pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client_fd_, POLLIN, 0}};
            if (poll(fds, client_fd_ >= 0 ? 3 : 2, 1000) < 0)
                continue;
            if (fds[0].revents & POLLIN) {
                uint64_t n;
                (void)!read(wake_fd_, &n, sizeof n);
                std::lock_guard lock(mutex_);
                if (script_.acknowledge)
                    release_held();
            }
            if (fds[1].revents & POLLIN) {
                const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    drop();  // one client at a time: a new connection takes over
                    client_fd_ = fd;
                    held_.clear();
                    std::lock_guard lock(mutex_);
                    connections_++;
                }
                continue;
            }
            if (client_fd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[65536];
                const ssize_t n = recv(client_fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    drop();
                    continue;
                }
                in_.append(buf, static_cast<std::size_t>(n));
                while (client_fd_ >= 0 && packet())
                    ;
            }
        }
    }

    // One whole packet from the input, answered; false when none is whole yet.
    bool packet() {
        std::size_t length = 0, at = 1;
        for (int shift = 0;; shift += 7) {
            if (at >= in_.size())
                return false;
            const auto b = static_cast<uint8_t>(in_[at++]);
            length |= static_cast<std::size_t>(b & 0x7f) << shift;
            if (!(b & 0x80))
                break;
            if (shift > 21) {
                drop();
                return false;
            }
        }
        if (in_.size() < at + length)
            return false;
        const auto header = static_cast<uint8_t>(in_[0]);
        const std::string body = in_.substr(at, length);
        const std::size_t total = at + length;
        in_.erase(0, total);
        std::lock_guard lock(mutex_);
        if (script_.max_packet_size && total > script_.max_packet_size) {
            drop();  // as a broker does with a packet beyond what it said it takes
            return false;
        }
        switch (header >> 4) {
        case 1:
            connect(body);
            break;
        case 3:
            publish(header, body);
            break;
        case 12:
            send(std::string{'\xd0', '\x00'});
            break;
        case 14:
            drop();
            return false;
        default:
            break;
        }
        return client_fd_ >= 0;
    }

    void connect(const std::string &body) {
        // Protocol name (length-prefixed), then the level.
        const std::size_t name = body.size() >= 2 ? (static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1])) : 0;
        level_ = body.size() > 2 + name ? static_cast<uint8_t>(body[2 + name]) : 0;
        levels_.push_back(level_);
        switch (script_.answer) {
        case Answer::kSilence:
            return;
        case Answer::kGarbage:
            // Longer than any length its first bytes could announce.
            send(std::string(200, 'H'));
            return;
        case Answer::kConnack:
            break;
        }
        if (level_ == 5 && script_.only_v311) {
            send(std::string{'\x20', '\x02', '\x00', '\x01'});
            drop();
            return;
        }
        if (level_ == 5) {
            std::string properties;
            if (script_.max_packet_size) {
                const uint32_t m = script_.max_packet_size;
                properties = {'\x27', static_cast<char>(m >> 24), static_cast<char>(m >> 16),
                              static_cast<char>(m >> 8), static_cast<char>(m)};
            }
            send(std::string{'\x20', static_cast<char>(3 + properties.size()), '\x00',
                             static_cast<char>(script_.connack_code), static_cast<char>(properties.size())} +
                 properties);
        } else {
            send(std::string{'\x20', '\x02', '\x00', static_cast<char>(script_.connack_code)});
        }
        if (script_.connack_code != 0 || script_.drop_after_connack)
            drop();
    }

    void publish(uint8_t header, const std::string &body) {
        Publish p;
        p.qos = (header >> 1) & 3;
        p.retain = header & 1;
        p.dup = header & 8;
        if (body.size() < 2)
            return;
        const std::size_t topic = static_cast<uint8_t>(body[0]) << 8 | static_cast<uint8_t>(body[1]);
        std::size_t at = 2 + topic;
        p.topic = body.substr(2, topic);
        if (p.qos > 0 && at + 2 <= body.size()) {
            p.mid = static_cast<uint8_t>(body[at]) << 8 | static_cast<uint8_t>(body[at + 1]);
            at += 2;
        }
        if (level_ == 5) {
            std::size_t properties = 0;
            for (int shift = 0; at < body.size(); shift += 7) {
                const auto b = static_cast<uint8_t>(body[at++]);
                properties |= static_cast<std::size_t>(b & 0x7f) << shift;
                if (!(b & 0x80))
                    break;
            }
            at += properties;
        }
        p.payload = at <= body.size() ? body.substr(at) : std::string();
        counts_[p.topic]++;
        if (p.qos == 0 && !p.retain)
            return;  // counted only: a run may send a great many
        publishes_.push_back(std::move(p));
        if (publishes_.back().qos == 1) {
            if (script_.acknowledge)
                send(puback(publishes_.back().mid));
            else
                held_.push_back(publishes_.back().mid);
        }
    }

    std::mutex mutex_;
    Script script_;
    int connections_ = 0;
    std::vector<int> levels_;
    std::vector<Publish> publishes_;
    std::map<std::string, std::size_t> counts_;

    // The thread's own.
    int level_ = 0;
    std::string in_;
    std::vector<int> held_;

    int listen_fd_ = -1, wake_fd_ = -1, client_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace pexor::test
