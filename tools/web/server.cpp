#include "server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

namespace pexor::web {

namespace {

constexpr const char *kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
constexpr const char *kJson = "application/json";
constexpr const char *kEventStream = "text/event-stream; charset=utf-8";
constexpr const char *kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// A request's headers and the buffers MHD keeps for its connection: a
// browser's headers take 1 or 2 KiB.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// Seconds a connection may stay idle (a live stream is never idle: a status
// every second).
constexpr unsigned kIdleSeconds = 30;
// Seconds from a connection's accept (or its last response) to a request's
// headers being whole: one that trickles them holds a connection for
// nothing, however often it sends a byte.
constexpr auto kHeadersWithin = std::chrono::seconds(10);
// The most a live stream's reader hands MHD at once.
constexpr std::size_t kStreamBlock = 16 * 1024;
constexpr auto kStopBudget = std::chrono::seconds(2);
constexpr std::string_view kFrameEvent = "event: frame\n";

// The headers every response has, errors included.
void add_common_headers(MHD_Response *response, const char *type) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY, kPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
}

MHD_Response *response_of(const void *bytes, std::size_t size, bool persistent, const char *type) {
    MHD_Response *response = MHD_create_response_from_buffer(
        size, const_cast<void *>(bytes), persistent ? MHD_RESPMEM_PERSISTENT : MHD_RESPMEM_MUST_COPY);
    if (response)
        add_common_headers(response, type);
    return response;
}

bool queue(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    if (!response)
        return false;
    const bool queued = MHD_queue_response(connection, status, response) == MHD_YES;
    MHD_destroy_response(response);
    return queued;
}

bool send_text(MHD_Connection *connection, unsigned status, const std::string &body, const char *type,
               bool no_store = true) {
    MHD_Response *response = response_of(body.data(), body.size(), false, type);
    if (response && no_store)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, status, response);
}

bool send_error(MHD_Connection *connection, unsigned status, const char *text, const char *header = nullptr,
                const char *value = nullptr) {
    MHD_Response *response = response_of(text, std::strlen(text), true, "text/plain; charset=utf-8");
    if (response && header)
        MHD_add_response_header(response, header, value);
    return queue(connection, status, response);
}

// A name a browser may have reached this server by: an address (a name
// that is an address cannot be rebound to another), localhost, or one of
// --allow-host's; with a port or without. `host` is a Host header or an
// absolute target's authority.
bool host_allowed(std::string_view host, const std::vector<std::string> &names) {
    std::string_view name = host, port;
    bool literal = false;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
        const std::string inside(host.substr(1, close - 1));
        in6_addr v6{};
        literal = inet_pton(AF_INET6, inside.c_str(), &v6) == 1;
    } else {
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            port = host.substr(colon);
        }
        in_addr v4{};
        literal = inet_pton(AF_INET, std::string(name).c_str(), &v4) == 1;
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
    }
    const auto same = [name](std::string_view allowed) {
        return allowed.size() == name.size() && strncasecmp(allowed.data(), name.data(), name.size()) == 0;
    };
    return literal || same("localhost") || std::any_of(names.begin(), names.end(), same);
}

// Percent-decoding in place, as the library's own, but for %00, which stays
// as it is written: a NUL would cut the path short of what was asked
// ("/status%00.html" is no route of ours).
size_t unescape(void *, MHD_Connection *, char *text) noexcept {
    const auto hex = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    char *out = text;
    for (const char *in = text; *in;) {
        if (in[0] == '%' && std::isxdigit(static_cast<unsigned char>(in[1])) &&
            std::isxdigit(static_cast<unsigned char>(in[2]))) {
            const int value = hex(in[1]) * 16 + hex(in[2]);
            if (value != 0) {
                *out++ = static_cast<char>(value);
                in += 3;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
    return static_cast<size_t>(out - text);
}

// Equal or not, in a time that depends on the given text's length only.
bool same_secret(std::string_view given, std::string_view expected) {
    unsigned char differ = given.size() != expected.size();
    for (std::size_t i = 0; i < given.size(); i++)
        differ |= static_cast<unsigned char>(given[i] ^ expected[expected.empty() ? 0 : i % expected.size()]);
    return differ == 0 && !expected.empty();
}

}  // namespace

// A live stream's own: the events not yet handed to MHD, and whether its
// connection is suspended for want of them.
struct Server::Client {
    std::mutex mutex;
    MHD_Connection *connection = nullptr;
    std::deque<Event> queue;
    std::size_t offset = 0;  // of queue.front(), handed over already
    bool suspended = false, closing = false, done = false;
    uint64_t dropped = 0;
};

namespace {

struct StreamHold {
    Server *server;
    std::shared_ptr<Server::Client> client;
};

// MHD asks for more of a live stream: what its queue holds, or the
// connection is suspended until publish() resumes it.
ssize_t read_stream(void *cls, uint64_t, char *buffer, size_t room) noexcept {
    try {
        Server::Client &c = *static_cast<StreamHold *>(cls)->client;
        std::lock_guard lock(c.mutex);
        if (c.closing)
            return MHD_CONTENT_READER_END_OF_STREAM;
        if (c.queue.empty()) {
            c.suspended = true;
            MHD_suspend_connection(c.connection);
            return 0;
        }
        std::size_t given = 0;
        while (given < room && !c.queue.empty()) {
            const std::string &event = *c.queue.front();
            const std::size_t n = std::min(room - given, event.size() - c.offset);
            std::memcpy(buffer + given, event.data() + c.offset, n);
            given += n;
            c.offset += n;
            if (c.offset == event.size()) {
                c.queue.pop_front();
                c.offset = 0;
            }
        }
        return static_cast<ssize_t>(given);
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void free_stream(void *cls) noexcept {
    auto *hold = static_cast<StreamHold *>(cls);
    try {
        hold->server->forget(hold->client.get());
    } catch (...) {
        // Forgetting allocates nothing; nothing to do if it did throw.
    }
    delete hold;
}

MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                      const char *, size_t *upload_size, void **request) noexcept {
    try {
        auto *server = static_cast<Server *>(cls);
        const bool bodiless =
            std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (!*request)
            server->headers_in(connection);
        // A GET is answered once its request is whole (so that the
        // connection can carry the next one); anything else at once, its
        // body unread (MHD then closes the connection). So is a GET that
        // says it has a body, which none of ours has.
        if (!*request && bodiless) {
            *request = cls;
            const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                             MHD_HTTP_HEADER_CONTENT_LENGTH);
            const bool body = (length && std::strcmp(length, "0") != 0) ||
                              MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                          MHD_HTTP_HEADER_TRANSFER_ENCODING);
            if (!body)
                return MHD_YES;
            return send_error(connection, MHD_HTTP_BAD_REQUEST, "a GET or HEAD has no body\n",
                              MHD_HTTP_HEADER_CONNECTION, "close")
                       ? MHD_YES
                       : MHD_NO;
        }
        if (*upload_size != 0)
            return MHD_NO;  // the rest of a body refused already
        return server->answer(connection, url, method) ? MHD_YES : MHD_NO;
    } catch (...) {
        // Out of memory, most likely: MHD closes the connection.
        return MHD_NO;
    }
}

void on_connection(void *cls, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code) noexcept {
    try {
        static_cast<Server *>(cls)->watch(connection, code == MHD_CONNECTION_NOTIFY_STARTED);
    } catch (...) {
        // Out of memory: the connection goes unwatched, its idle timeout still holds.
    }
}

void on_completed(void *cls, MHD_Connection *connection, void **, MHD_RequestTerminationCode) noexcept {
    try {
        static_cast<Server *>(cls)->response_done(connection);
    } catch (...) {
        // A lock that failed: the connection's idle timeout still holds.
    }
}

}  // namespace

Server::Server(const Settings &settings, Tally &tally, std::vector<PageFile> page)
    : settings_(settings), tally_(tally), page_(std::move(page)) {}

Server::~Server() { stop(); }

bool Server::start() {
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    const bool tls = !settings_.tls_cert.empty();
    if (tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            fprintf(stderr, "%s: this libmicrohttpd has no TLS\n", kProgram);
            return false;
        }
        flags |= MHD_USE_TLS;
    }
    if (settings_.listen.address.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr_storage *>(&settings_.listen.address)},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(settings_.max_connections), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, nullptr},
        // One address cannot take every connection for itself.
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(settings_.max_per_address), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&on_connection), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), this},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&unescape), nullptr},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(settings_.tls_cert.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(settings_.tls_key.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, this, MHD_OPTION_ARRAY, options.data(),
                               MHD_OPTION_END);
    if (!daemon_) {
        // MHD says no more than that it failed: the likely reasons.
        fprintf(stderr, "%s: cannot listen on %s:%u (a port in use, or an address not this machine's%s)\n",
                kProgram, settings_.listen.host.c_str(),
                ntohs(reinterpret_cast<const sockaddr_in &>(settings_.listen.address).sin_port),
                tls ? "; or a certificate and key that do not read or do not go together" : "");
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    const unsigned port = info ? info->port : 0;
    url_ = std::string(tls ? "https://" : "http://") + settings_.listen.host + ":" + std::to_string(port) + "/";
    return true;
}

void Server::publish(const Event &event) {
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(clients_mutex_);
        clients = clients_;
    }
    uint64_t dropped = 0;
    for (const auto &client : clients) {
        std::lock_guard lock(client->mutex);
        if (client->done || client->closing)
            continue;
        client->queue.push_back(event);
        if (client->queue.size() > settings_.queue) {
            // The oldest whole event goes: a live view wants the newest. One
            // begun already is finished first, so the stream stays whole.
            const auto oldest = client->offset > 0 ? client->queue.begin() + 1 : client->queue.begin();
            // What a slow client loses is counted in frames; a status lost
            // is made good by the next one.
            if ((*oldest)->starts_with(kFrameEvent)) {
                client->dropped++;
                dropped++;
            }
            client->queue.erase(oldest);
        }
        if (client->suspended) {
            client->suspended = false;
            MHD_resume_connection(client->connection);
        }
    }
    if (dropped)
        dropped_ += dropped;
}

void Server::watch(MHD_Connection *connection, bool started) {
    std::lock_guard lock(watched_mutex_);
    if (!started) {
        // Before MHD closes the socket: close_late() never touches a
        // descriptor that is no longer this connection's.
        watched_.erase(connection);
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info)
        watched_[connection] = {info->connect_fd, Clock::now() + kHeadersWithin};
}

void Server::headers_in(MHD_Connection *connection) {
    std::lock_guard lock(watched_mutex_);
    if (const auto at = watched_.find(connection); at != watched_.end())
        at->second.headers_by.reset();
}

void Server::response_done(MHD_Connection *connection) {
    // The next request on a kept connection has its own time.
    std::lock_guard lock(watched_mutex_);
    if (const auto at = watched_.find(connection); at != watched_.end())
        at->second.headers_by = Clock::now() + kHeadersWithin;
}

void Server::close_late(Clock::time_point now) {
    std::lock_guard lock(watched_mutex_);
    for (auto &[connection, watched] : watched_)
        if (watched.headers_by && *watched.headers_by <= now) {
            // MHD sees the end of the connection and closes it on its own thread.
            shutdown(watched.fd, SHUT_RDWR);
            watched.headers_by.reset();
        }
}

WebCounts Server::counts() const {
    std::lock_guard lock(clients_mutex_);
    return {static_cast<unsigned>(clients_.size()), dropped_.load()};
}

void Server::forget(Client *client) {
    {
        std::lock_guard lock(client->mutex);
        client->done = true;
        client->queue.clear();
    }
    std::lock_guard lock(clients_mutex_);
    std::erase_if(clients_, [client](const auto &c) { return c.get() == client; });
}

void Server::stop() {
    if (!daemon_)
        return;
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(clients_mutex_);
        stopping_ = true;
        clients = clients_;
    }
    // MHD may not be stopped with a connection suspended: each stream ends.
    for (const auto &client : clients) {
        std::lock_guard lock(client->mutex);
        client->closing = true;
        if (client->suspended) {
            client->suspended = false;
            MHD_resume_connection(client->connection);
        }
    }
    const auto give_up = std::chrono::steady_clock::now() + kStopBudget;
    while (counts().clients > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

bool Server::authorised(MHD_Connection *connection) const {
    if (settings_.token.empty())
        return true;
    const char *given = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!given)
        return false;
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view value(given);
    if (value.size() < kScheme.size() || strncasecmp(value.data(), kScheme.data(), kScheme.size()) != 0)
        return false;
    return same_secret(value.substr(kScheme.size()), settings_.token);
}

bool Server::answer(MHD_Connection *connection, const char *url, const char *method) {
    std::string_view path(url);
    const char *host_header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    std::optional<std::string_view> host;
    if (host_header)
        host = host_header;
    // An absolute target ("http://HOST:PORT/status", as to a proxy): its
    // authority stands for the Host header.
    for (const std::string_view scheme : {"http://", "https://"})
        if (path.size() > scheme.size() && strncasecmp(path.data(), scheme.data(), scheme.size()) == 0) {
            path.remove_prefix(scheme.size());
            const auto slash = path.find('/');
            host = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
            break;
        }
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const PageFile *file = nullptr;
    for (const PageFile &f : page_)
        if (path == f.path || (path == "/" && std::strcmp(f.path, "/index.html") == 0))
            file = &f;
    const bool data_route =
        path == "/frames" || path == "/classes" || path == "/status" || path == "/metrics" || path == "/zones";
    if (!file && !data_route)
        return send_error(connection, MHD_HTTP_NOT_FOUND, "not found\n");
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return send_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", MHD_HTTP_HEADER_ALLOW,
                          "GET, HEAD");
    if (file) {
        // The page holds no data: it loads without the token, then asks for it.
        return queue(connection, MHD_HTTP_OK, response_of(file->bytes, file->size, true, file->type));
    }
    // Without a token, a page of another name that the browser was made to
    // reach this server by (its name rebound to this address) would read the
    // data as its own. A request without a Host (HTTP/1.0, from a program,
    // never a browser) passes.
    if (settings_.token.empty() && host && !host_allowed(*host, settings_.allowed_hosts))
        return send_error(connection, MHD_HTTP_MISDIRECTED_REQUEST,
                          "not a name of this server (pexor-web --allow-host NAME)\n");
    if (!authorised(connection))
        return send_error(connection, MHD_HTTP_UNAUTHORIZED, "a token is needed: Authorization: Bearer TOKEN\n",
                          MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    const auto now = Clock::now();
    if (path == "/frames")
        return head ? answer_frames_head(connection) : answer_frames(connection);
    if (path == "/classes")
        return send_text(connection, MHD_HTTP_OK, tally_.classes_json(), kJson);
    if (path == "/status")
        return send_text(connection, MHD_HTTP_OK, tally_.status_json(now, counts()), kJson);
    if (path == "/metrics")
        return send_text(connection, MHD_HTTP_OK, tally_.metrics(now, counts()), kMetricsType);
    // Without --zones, none: the page asks for them and draws nothing.
    return send_text(connection, MHD_HTTP_OK, zones_ ? zones_() : "{\"zones\":[],\"lines\":[]}", kJson);
}

// The stream's headers, no body, no stream: the next response on the
// connection follows at once.
bool Server::answer_frames_head(MHD_Connection *connection) {
    MHD_Response *response = response_of("", 0, true, kEventStream);
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

bool Server::answer_frames(MHD_Connection *connection) {
    auto client = std::make_shared<Client>();
    client->connection = connection;
    {
        std::lock_guard lock(clients_mutex_);
        if (stopping_ || clients_.size() >= settings_.max_clients)
            return send_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many live streams; try again later\n",
                              MHD_HTTP_HEADER_RETRY_AFTER, "5");
        clients_.push_back(client);
    }
    // The stream starts with where things are, not a second later.
    auto first = std::make_shared<const std::string>("event: status\ndata: " +
                                                     tally_.status_json(Clock::now(), counts()) + "\n\n");
    {
        std::lock_guard lock(client->mutex);
        client->queue.push_front(std::move(first));
    }
    auto *hold = new StreamHold{this, client};
    MHD_Response *response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &read_stream, hold, &free_stream);
    if (!response) {
        free_stream(hold);
        return false;
    }
    add_common_headers(response, kEventStream);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

}  // namespace pexor::web
