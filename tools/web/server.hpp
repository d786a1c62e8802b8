// pexor-web's HTTP side on libmicrohttpd: one internal thread polls every
// connection (epoll); the routes answer from the tally and the compiled-in
// page; each live stream (/frames) reads its own bounded queue, and is
// suspended while the queue is empty and resumed by publish(), so that no
// client is ever waited for and nothing polls.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "settings.hpp"
#include "tally.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace pexor::web {

// One compiled-in file of the page.
struct PageFile {
    const char *path;  // "/app.js"
    const char *type;  // its Content-Type
    const unsigned char *bytes;
    std::size_t size;
};

// The compiled-in page (made at build time from tools/web/page/).
std::vector<PageFile> page_files();

class Server {
public:
    using Event = std::shared_ptr<const std::string>;
    // The JSON of /zones (with --zones); null: empty lists.
    using ZonesJson = std::function<std::string()>;

    Server(const Settings &settings, Tally &tally, std::vector<PageFile> page);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Listens; false with one line on standard error. Then url() is where.
    bool start();
    const std::string &url() const { return url_; }

    // From any thread: the event's bytes into every live stream's queue (the
    // oldest whole event of a full one dropped and counted), and the
    // suspended ones resumed. Never blocks on a client.
    void publish(const Event &event);
    WebCounts counts() const;

    // Ends every live stream and the daemon.
    void stop();

    void set_zones(ZonesJson zones) { zones_ = std::move(zones); }

    struct Client;
    // The daemon's thread, behind its callbacks' catch-all boundary: one
    // request, true when a response was queued.
    bool answer(MHD_Connection *connection, const char *url, const char *method);
    void forget(Client *client);
    // The daemon's thread: a connection accepted (true) or about to be
    // closed; a request's headers whole; a response sent.
    void watch(MHD_Connection *connection, bool started);
    void headers_in(MHD_Connection *connection);
    void response_done(MHD_Connection *connection);

    // From any thread, every second or so: ends the connections whose
    // request's headers are late (a client that trickles them byte by byte).
    void close_late(Clock::time_point now);

private:
    bool answer_frames(MHD_Connection *connection);
    bool answer_frames_head(MHD_Connection *connection);
    bool authorised(MHD_Connection *connection) const;

    const Settings &settings_;
    Tally &tally_;
    const std::vector<PageFile> page_;
    ZonesJson zones_;
    MHD_Daemon *daemon_ = nullptr;
    std::string url_;

    mutable std::mutex clients_mutex_;
    std::vector<std::shared_ptr<Client>> clients_;
    bool stopping_ = false;  // under clients_mutex_
    std::atomic<uint64_t> dropped_{0};

    struct Watched {
        int fd;
        std::optional<Clock::time_point> headers_by;  // none: its request is being answered
    };
    std::mutex watched_mutex_;
    std::unordered_map<MHD_Connection *, Watched> watched_;
};

}  // namespace pexor::web
