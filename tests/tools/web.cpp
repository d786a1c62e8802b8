// pexor-web against real parts: the program as a process with real signals,
// pexor-sim on the private bus, plain sockets of the test's own for HTTP (and
// OpenSSL for HTTPS, against a certificate openssl makes), and nlohmann's
// parser for the JSON. Its routes and headers, the live stream's frames, the
// bad requests it must survive, the token, TLS and hostile class names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "sim.hpp"
#include "subprocess.hpp"

namespace pexor::test {
namespace {

using pexor::test::PrintTo;
using Clock = std::chrono::steady_clock;

// The tests compare this with the whole header value, so the order of the directives and the
// spaces between them count. The compiler joins the two literals, and the space that ends the
// first one belongs to the value.
const std::string kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// --- HTTP from the test's own sockets ---

struct Fd {
    // -1 means that nothing is held, so the result of socket() or connect_to() can be wrapped
    // first and checked afterwards.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between. With the copy operations declared there is no move either, which is why the
    // slow-client test keeps its sockets in unique_ptrs.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// A connected TCP socket to 127.0.0.1:port (blocking, 10 s timeouts), or -1;
// from the loopback address `from` when given.
int connect_to(int port, int receive_buffer = 0, const char *from = nullptr) {
    // Close-on-exec keeps the socket out of programs started while it is open. A child that
    // inherited it would hold the connection open after the test has closed its own end.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (from) {
        // The port stays 0 from the initialisation, so the kernel picks a free one and only the
        // source address is fixed. Binding has to come before connect(), which would otherwise
        // choose the address itself.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
            close(fd);
            return -1;
        }
    }
    // Set before connect(), because the window that TCP can offer is settled during the handshake.
    // With 0 the kernel's default stays.
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // With these timeouts a silent server makes recv() or send() fail after 10 s. The read loops
    // here take that failure as the end of the data, so a test fails on what it got instead of
    // hanging.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the server to close after the response, which is what lets http() and the TLS test read
// until the end of the connection. The extra headers are given without their line ends; each gets
// its CRLF here, and the last CRLF is the blank line that ends the head.
std::string request_text(const std::string &method, const std::string &path,
                         const std::vector<std::string> &headers) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &h : headers)
        text += h + "\r\n";
    return text + "\r\n";
}

// Loops because send() may take only a part of the bytes. False means an error or the 10 s
// timeout, with an unknown part already sent. MSG_NOSIGNAL turns a write to a connection the
// server has closed into an error return; without it SIGPIPE would end the test program.
bool send_all(int fd, const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A chunked body's bytes so far; `complete` once the last chunk came.
std::string dechunk(std::string_view raw, bool *complete) {
    std::string body;
    *complete = false;
    // Takes one chunk a turn. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1 and the size
    // is 5, so 1 + 2 + 5 + 2 = 10 bytes are dropped from the view and "hello" is kept; the next
    // size is 0 and the body is complete.
    for (;;) {
        const auto line_end = raw.find("\r\n");
        if (line_end == std::string_view::npos)
            return body;
        // The size is hexadecimal, and stoul stops at the first other character, so an extension
        // after a semicolon is ignored. A size line that starts with no digit makes it throw.
        const std::size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
        if (size == 0) {
            *complete = true;
            return body;
        }
        // A chunk that has not wholly arrived, with its closing CRLF, adds nothing: the body grows
        // by whole chunks.
        if (raw.size() < line_end + 2 + size + 2)
            return body;
        body.append(raw.substr(line_end + 2, size));
        raw.remove_prefix(line_end + 2 + size + 2);
    }
}

struct Response {
    // The defaults describe a request that got no answer. http() returns them when it cannot
    // connect or send, so a check of the status then fails with 0.
    bool received = false;  // a whole status line and headers came
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The name must be given in lower case, as the keys are stored. A missing header reads as
    // "(none)", which keeps it apart from an empty one and shows up plainly in a failed
    // comparison.
    std::string header(const std::string &name) const {
        const auto at = headers.find(name);
        return at == headers.end() ? "(none)" : at->second;
    }
};

// The response in `raw` (headers and body as far as they came).
Response parse_response(const std::string &raw) {
    Response r;
    // Until the blank line has come nothing is parsed and `received` stays false. Callers that
    // read piece by piece rely on this and parse again with more bytes.
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.rfind("HTTP/1.", 0) != 0)
        return r;
    r.received = true;
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at 9, reads 200 and stops at
    // the next space.
    r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        // The blank line's four bytes begin with the last header's own CRLF, so for that header
        // line_end equals end; `at` then becomes end + 2 and the loop stops. A head without
        // headers starts at end + 2 and skips the loop.
        const auto line_end = raw.find("\r\n", at);
        const std::string line = raw.substr(at, line_end - at);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        // The lambda takes an unsigned char because tolower() is undefined for the negative values
        // a plain char may hold.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // When a header is repeated the last one stays.
        r.headers[name] = value;
        at = line_end + 2;
    }
    const std::string rest = raw.substr(end + 4);
    bool complete = false;
    // Whether the last chunk came is not passed on. Without chunks the body is whatever followed
    // the head, possibly cut short, and a caller that cares compares its size with Content-Length.
    r.body = r.header("transfer-encoding") == "chunked" ? dechunk(rest, &complete) : rest;
    return r;
}

// One request on a connection of its own, read until the server closes it.
Response http(int port, const std::string &path, const std::vector<std::string> &headers = {},
              const std::string &method = "GET", const char *from = nullptr) {
    Fd fd(connect_to(port, 0, from));
    if (fd.fd < 0 || !send_all(fd.fd, request_text(method, path, headers)))
        return {};
    std::string raw;
    char buffer[65536];
    ssize_t n;
    // Ends when the server closes, on an error or after 10 s without a byte. A live stream that
    // keeps sending would hold this loop, so /frames is asked for through here only where the test
    // expects a refusal.
    while ((n = recv(fd.fd, buffer, sizeof buffer, 0)) > 0)
        raw.append(buffer, static_cast<std::size_t>(n));
    return parse_response(raw);
}

// A live stream of /frames, read as the test asks: the headers once, then
// the chunks and the events as they complete, so that megabytes of frames
// cost no more than reading them.
class Stream {
public:
    // The result of sending is not kept. If the connection failed, poll() ignores the descriptor
    // -1 and read_until() returns false once its time is up.
    Stream(int port, const std::vector<std::string> &headers = {}, int receive_buffer = 0)
        : fd_(connect_to(port, receive_buffer)) {
        if (fd_.fd >= 0)
            send_all(fd_.fd, request_text("GET", "/frames", headers));
    }

    // Reads until `enough` holds of the events so far or the timeout.
    bool read_until(const std::function<bool(const Stream &)> &enough, std::chrono::milliseconds timeout = 20s) {
        // The deadline is for the whole call, and each poll gets what is left of it, so a server
        // that sends a little now and then cannot stretch the wait. The condition is tested before
        // the socket is touched: events read by an earlier call may already satisfy it.
        const auto deadline = Clock::now() + timeout;
        while (!enough(*this)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_.fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[65536];
            const ssize_t n = recv(fd_.fd, buffer, sizeof buffer, 0);
            // Closed, or the receive failed: nothing more will come, so the events already parsed
            // decide.
            if (n <= 0)
                return enough(*this);
            raw_.append(buffer, static_cast<std::size_t>(n));
            parse();
        }
        return true;
    }

    // Holds the status and headers of the stream; its body stays empty, because the events are
    // kept apart and read with data_of().
    const Response &response() const { return response_; }
    // The data of each event named `name`, in order.
    const std::vector<std::string> &data_of(const std::string &name) const {
        // Static, so that the reference returned for a name not seen yet stays valid after the
        // call.
        static const std::vector<std::string> kNone;
        const auto at = events_.find(name);
        return at == events_.end() ? kNone : at->second;
    }

private:
    // Moves bytes through three stages: raw_ as received, body_ once the chunks are taken apart,
    // events_ once an event is whole. What is incomplete at a stage waits there for the next call,
    // so a receive may end in the middle of a header, a chunk or an event.
    void parse() {
        if (!response_.received) {
            response_ = parse_response(raw_);
            if (!response_.received)
                return;
            // Only the head is dropped. parse_response() has also decoded the chunks that came
            // with it, but raw_ still holds them and the loop below decodes them again, so that
            // copy of the body is cleared.
            raw_.erase(0, raw_.find("\r\n\r\n") + 4);
            response_.body.clear();
        }
        // Whole chunks into the body.
        std::size_t used = 0;
        // `used` runs ahead over the whole chunks and raw_ is shortened once after the loop, not
        // for each chunk, which would shift the remaining bytes every time. A last chunk of size 0
        // needs no case of its own: it appends nothing.
        for (;;) {
            const auto line_end = raw_.find("\r\n", used);
            if (line_end == std::string::npos)
                break;
            const std::size_t size = std::stoul(raw_.substr(used, line_end - used), nullptr, 16);
            if (raw_.size() < line_end + 2 + size + 2)
                break;
            body_.append(raw_, line_end + 2, size);
            used = line_end + 2 + size + 2;
        }
        raw_.erase(0, used);
        // Whole events out of it.
        std::size_t at = 0;
        // A blank line ends an event. The piece handed to lines_of() runs to end + 1 and so keeps
        // the newline of the event's last line.
        for (;;) {
            const auto end = body_.find("\n\n", at);
            if (end == std::string::npos)
                break;
            // "message" is the name that server-sent events have when no event line gives one. A
            // later data line replaces an earlier one, so this reader expects the data of an event
            // on a single line.
            std::string event = "message", data;
            for (const auto &line : lines_of(body_.substr(at, end + 1 - at))) {
                if (line.rfind("event: ", 0) == 0)
                    event = line.substr(7);
                else if (line.rfind("data: ", 0) == 0)
                    data = line.substr(6);
            }
            // An event without data, such as a comment sent to keep the connection alive, is not
            // recorded.
            if (!data.empty())
                events_[event].push_back(std::move(data));
            at = end + 2;
        }
        body_.erase(0, at);
    }

    Fd fd_;
    // raw_ holds received bytes that do not yet make a whole chunk, body_ decoded bytes that do
    // not yet make a whole event.
    std::string raw_, body_;
    Response response_;
    std::map<std::string, std::vector<std::string>> events_;
};

// --- the program ---

class Web {
public:
    // Starts the program on port 0, so the kernel picks a free port and tests do not collide, and
    // learns the port from the line it writes to standard error. The caller's arguments follow
    // --listen.
    explicit Web(std::vector<std::string> args) {
        std::vector<std::string> argv = {web_path(), "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Subprocess>(Subprocess::Options{argv});
        const std::string prefix = "pexor-web: listening on ";
        // The prefix alone may arrive before the rest of its line. Waiting for the slash and
        // newline as well means that the port is read whole.
        if (!process_->wait_for_stderr(prefix, 10s) || !process_->wait_for_stderr("/\n", 10s)) {
            // ASSERT macros return from the function and cannot be used in a constructor. The
            // failure is recorded and port_ stays 0, which is why several tests check that the
            // port is above 0.
            ADD_FAILURE() << "pexor-web did not listen: " << process_->err_so_far();
            return;
        }
        const std::string err = process_->err_so_far();
        const auto at = err.find(prefix) + prefix.size();
        url_ = err.substr(at, err.find('\n', at) - at);
        port_ = std::atoi(url_.c_str() + url_.rfind(':') + 1);
    }
    // Covers a test that returns early from a failed ASSERT: the program is still ended, and its
    // exit status checked, before the next test starts one.
    ~Web() {
        if (process_ && !ended_)
            stop();
    }

    int port() const { return port_; }
    const std::string &url() const { return url_; }
    pid_t pid() const { return process_->pid(); }
    std::string err() { return process_->err_so_far(); }
    // Marks the program as ended first, so that the destructor does not signal it a second time.
    // An exit status of 0 is part of the check, so a test that ends this way also tests the
    // shutdown.
    ProcessResult stop(int signo = SIGTERM) {
        ended_ = true;
        process_->send_signal(signo);
        ProcessResult r = process_->wait(15s);
        EXPECT_TRUE(r.exited) << "pexor-web did not exit on signal " << signo << ": " << r.err;
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r;
    }

    // /status once it says `phase`.
    nlohmann::json status_once(const std::string &phase, const std::vector<std::string> &headers = {}) {
        nlohmann::json status;
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            const Response r = http(port_, "/status", headers);
            // Parsing without exceptions gives a discarded value for a body that is not JSON, such
            // as an empty one after a failed connection, and the loop simply tries again.
            status = nlohmann::json::parse(r.body, nullptr, false);
            if (!status.is_discarded() && status.value("phase", "") == phase)
                return status;
            std::this_thread::sleep_for(50ms);
        }
        // A failure is recorded but the last answer is still returned, so the caller goes on and
        // its own checks show what the status held.
        ADD_FAILURE() << "/status did not say " << phase << ": " << status.dump();
        return status;
    }

private:
    std::unique_ptr<Subprocess> process_;
    std::string url_;
    int port_ = 0;
    bool ended_ = false;
};

// Counts the entries of the process's descriptor directory in /proc, leaving out "." and "..". It
// gives 0 when the directory cannot be opened, for example because the process is gone.
std::size_t fd_count(pid_t pid) {
    std::size_t n = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return 0;
    while (const dirent *entry = readdir(dir))
        n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

// A capture of `n` frames of pexor-sim's scenes, `detections` objects each.
std::string capture_of(const TempDir &dir, int n, int detections) {
    // The simulator lives only as long as this function. The replay test counts on that: it starts
    // pexor-web afterwards and first waits for it to say that no service is there.
    Sim sim({"--fps", "0", "--frames", std::to_string(n), "--detections", std::to_string(detections)});
    // An empty capture makes the caller's check of the number of lines fail; ASSERT cannot be used
    // here because the function returns a value.
    if (!sim.ready())
        return {};
    const std::string path = dir.file("capture.jsonl");
    Subprocess dump({{dump_path(), "-e", "-n", std::to_string(n), "-o", path}});
    const auto result = dump.wait(30s);
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    return read_file(path);
}

std::vector<std::string> frame_lines(const std::string &capture) { return lines_of(capture); }

// --- routes ---

struct RouteCase {
    std::string name;
    std::string path;
    int status;
    std::string type;  // the Content-Type's start
    // An empty string is found at 0 in any body, so the 404 rows check just the status, the type
    // and the headers.
    std::string holds;  // a part of the body
};

// The name becomes the end of the test's name, so it must be unique and hold only letters, digits
// or underscores. The class and status rows depend on the class table and the subscription that
// the test sets up before it asks.
const RouteCase kRoutes[] = {
    {"Page", "/", 200, "text/html", "<link rel=\"icon\" href=\"/favicon.svg\""},
    {"Script", "/app.js", 200, "text/javascript", "getReader()"},
    {"Style", "/app.css", 200, "text/css", "#scene"},
    {"Icon", "/favicon.svg", 200, "image/svg+xml", "<svg"},
    {"Classes", "/classes", 200, "application/json", "{\"class\":1,\"colour\":\"#3cb44b\",\"name\":\"person\"}"},
    {"Status", "/status", 200, "application/json", "\"phase\":\"subscribed\""},
    {"Metrics", "/metrics", 200, "text/plain; version=0.0.4", "# TYPE pexor_frames_received_total counter\n"},
    {"ZonesWithoutZones", "/zones", 200, "application/json", "{\"zones\":[],\"lines\":[]}"},
    {"OutsideTheRoutes", "/etc/passwd", 404, "text/plain", ""},
    {"APageThatIsNot", "/index.htm", 404, "text/plain", ""},
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, AnswerWithTheirTypeAndThePolicyOnEveryResponse) {
    const RouteCase &c = GetParam();
    Sim sim({"--classes", kClasses});
    ASSERT_TRUE(sim.ready());
    Web web({});
    ASSERT_GT(web.port(), 0);
    // Without this wait /status could still say "waiting" and /classes could be empty when the
    // row's request is made.
    web.status_once("subscribed");
    const Response r = http(web.port(), c.path);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.status, c.status);
    // rfind with position 0 is a test for a prefix, so a charset after the type is allowed.
    EXPECT_EQ(r.header("content-type").rfind(c.type, 0), 0u) << r.header("content-type");
    EXPECT_EQ(r.header("content-security-policy"), kPolicy);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_NE(r.body.find(c.holds), std::string::npos) << r.body.substr(0, 400);
    // HEAD has to give the status of the GET and no body, on the 404 paths too.
    const Response head = http(web.port(), c.path, {}, "HEAD");
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.body, "");
    web.stop();
}

INSTANTIATE_TEST_SUITE_P(Web, Routes, ::testing::ValuesIn(kRoutes), [](const auto &info) { return info.param.name; });

TEST(WebRoutes, AnythingButGetAndHeadIsRefusedWith405) {
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    Web web({});
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        // States an empty body, so that the server has nothing more to wait for before it answers.
        const Response r = http(web.port(), "/status", {"Content-Length: 0"}, method);
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.header("allow"), "GET, HEAD") << method;
        EXPECT_EQ(r.header("content-security-policy"), kPolicy) << method;
    }
}

TEST(WebRoutes, OneConnectionCarriesRequestAfterRequest) {
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    Web web({});
    web.status_once("subscribed");
    Fd fd(connect_to(web.port()));
    ASSERT_GE(fd.fd, 0);
    for (const std::string path : {"/status", "/classes", "/metrics", "/app.js"}) {
        // Written out here because request_text() asks the server to close, and this test needs
        // the same connection for the next path.
        ASSERT_TRUE(send_all(fd.fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << path;
        // One response, by its length: the connection stays for the next.
        std::string raw;
        Response r;
        char buffer[65536];
        // While the head is incomplete the first condition is true and Content-Length is not
        // looked at. The check at the end of the loop fails the test when the header is missing,
        // before stoul would be given "(none)" and throw.
        while (!r.received || r.body.size() < std::stoul(r.header("content-length"))) {
            const ssize_t n = recv(fd.fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << path << ": the connection ended after " << raw.size() << " bytes";
            raw.append(buffer, static_cast<std::size_t>(n));
            r = parse_response(raw);
            if (r.received && r.headers.count("content-length") == 0)
                FAIL() << path << ": no Content-Length";
        }
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.header("connection"), "close") << path;
    }
}

// --- the live stream ---

TEST(WebFrames, TheLiveStreamCarriesEachFrameOfAReplayAsItsCaptureLine) {
    TempDir dir;
    // Sixty frames of three objects, from which the 60 frames and 180 detections expected below
    // follow.
    const std::string capture = capture_of(dir, 60, 3);
    const auto lines = frame_lines(capture);
    ASSERT_EQ(lines.size(), 60u);
    const std::string path = dir.file("replay.jsonl");
    write_file(path, capture);

    // The stream is open before the service is there to send the first frame.
    Web web({});
    web.status_once("waiting");
    Stream stream(web.port());
    // A first status event shows that the stream is being served. Starting the replay before that
    // could lose its first frames for this client.
    ASSERT_TRUE(stream.read_until([](const Stream &s) { return !s.data_of("status").empty(); }));
    EXPECT_EQ(stream.response().status, 200);
    EXPECT_EQ(stream.response().header("content-type").rfind("text/event-stream", 0), 0u);
    EXPECT_EQ(stream.response().header("content-security-policy"), kPolicy);

    Sim sim({"--replay", path, "--fps", "100", "--keep-open"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(stream.read_until([](const Stream &s) { return s.data_of("frame").size() >= 60; }))
        << stream.data_of("frame").size() << " frames";
    // Comparing the whole lists checks the number, the order and the bytes of each line at once: a
    // lost, repeated or rewritten frame fails.
    EXPECT_EQ(stream.data_of("frame"), lines);

    const auto status = web.status_once("subscribed");
    EXPECT_EQ(status["frames"], 60);
    EXPECT_EQ(status["detections"], 180);
    // The open stream is the one client; the connection that asks for /status is not counted.
    EXPECT_EQ(status["clients"], 1);
    EXPECT_EQ(status["version"], "1.0");
    EXPECT_EQ(status["dropped_frames"], 0);
    // Each status event of the stream is a /status of its own.
    const auto events = stream.data_of("status");
    EXPECT_FALSE(nlohmann::json::parse(events.back(), nullptr, false).is_discarded()) << events.back();
    web.stop();
}

TEST(WebFrames, TheStatusFollowsTheServiceAwayAndBack) {
    Web web({});
    EXPECT_EQ(web.status_once("waiting")["subscribed"], false);
    EXPECT_EQ(http(web.port(), "/classes").body, "{\"classes\":[]}");
    {
        Sim sim({"--fps", "50"});
        ASSERT_TRUE(sim.ready());
        const auto live = web.status_once("subscribed");
        EXPECT_EQ(live["subscribed"], true);
        EXPECT_EQ(live["resubscriptions"], 0);
        sim.kill();
        // The service has to be seen gone before the next one starts, otherwise the second
        // subscription might not be told from the first.
        web.status_once("waiting");
    }
    Sim again({"--fps", "50"});
    ASSERT_TRUE(again.ready());
    const auto back = web.status_once("subscribed");
    // The first subscription does not count as a resubscription, so the count is 0 above and 1
    // after the return.
    EXPECT_EQ(back["resubscriptions"], 1);
    const std::string metrics = http(web.port(), "/metrics").body;
    // The newline in front ties the match to the start of a line, away from the HELP and TYPE
    // comments, and the one behind it bounds the value: a 1 does not match a 10.
    EXPECT_NE(metrics.find("\npexor_resubscriptions_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\npexor_subscribed 1\n"), std::string::npos) << metrics;
    web.stop();
}

// One line of the text exposition format: a comment (HELP, TYPE) or a
// sample, whose label values hold only escaped quotes, backslashes and
// newlines.
bool exposition_line(const std::string &line) {
    // The position in the line, shared by the two helpers below: both move it past what they
    // accept, so the checks read from left to right.
    std::size_t at = 0;
    // Accepts one name and says whether it had a character. Colons are allowed in metric names but
    // not in label names, and a digit may not come first.
    const auto name = [&](bool colons) {
        const std::size_t from = at;
        while (at < line.size() && (std::isalpha(static_cast<unsigned char>(line[at])) || line[at] == '_' ||
                                    (colons && line[at] == ':') ||
                                    (at > from && std::isdigit(static_cast<unsigned char>(line[at])))))
            at++;
        return at > from;
    };
    // Moves on only when the text is there; otherwise the position stays and another form can be
    // tried.
    const auto take = [&](std::string_view text) {
        if (line.compare(at, text.size(), text) != 0)
            return false;
        at += text.size();
        return true;
    };
    if (take("# HELP ") || take("# TYPE ")) {
        // In "# HELP " and "# TYPE " the character at 2 is the first that differs. A HELP text may
        // be anything, a TYPE must be one of the five kinds.
        const bool type = line[2] == 'T';
        if (!name(true) || !take(" "))
            return false;
        const std::string rest = line.substr(at);
        return !type || rest == "counter" || rest == "gauge" || rest == "untyped" || rest == "summary" ||
               rest == "histogram";
    }
    if (!name(true))
        return false;
    if (take("{")) {
        // At least one label must stand between the braces, and a comma must be followed by
        // another label, because the loop then asks for a name again.
        do {
            if (!name(false) || !take("=\""))
                return false;
            for (;;) {
                if (at >= line.size() || line[at] == '\n')
                    return false;
                if (line[at] == '"')
                    break;
                // A backslash must be followed by a backslash, a quote or an n. Both characters
                // are then stepped over, so for \" the position passes the quote and the value
                // does not end there.
                if (line[at] == '\\') {
                    if (at + 1 >= line.size() || std::string_view("\\\"n").find(line[at + 1]) == std::string_view::npos)
                        return false;
                    at++;
                }
                at++;
            }
            at++;
        } while (take(","));
        if (!take("}"))
            return false;
    }
    if (!take(" "))
        return false;
    const std::string value = line.substr(at);
    if (value == "NaN" || value == "+Inf" || value == "-Inf")
        return true;
    char *end = nullptr;
    (void)std::strtod(value.c_str(), &end);
    // The number has to reach the end of the line, so a timestamp after the value is refused.
    // strtod skips blanks in front of a number, hence the extra search for them.
    return !value.empty() && end == value.c_str() + value.size() && value.find_first_of(" \t") == std::string::npos;
}

// --- zones ---

// Twenty frames 0.1 s apart: a person standing in the driveway, a car beside
// it, and a person walking above it from the right half to the left half,
// across the door.
std::string zone_capture() {
    std::string capture;
    for (int i = 0; i < 20; i++) {
        // Runs from 0.4 to -0.4 in 19 steps of about 0.042. The centre is at 0.021 in frame 9 and
        // at -0.021 in frame 10, so it changes sides once and is at no time exactly on the door's
        // line at 0.
        const double x = 0.4 - 0.8 * i / 19;
        char walker[200];
        snprintf(walker, sizeof walker,
                 R"({"id":3,"class":1,"name":"person","score":80,"left":%.3f,"top":0.9,"right":%.3f,"bottom":0.5})",
                 x - 0.05, x + 0.05);
        // The timestamps are in microseconds: 100000 is the 0.1 s between frames, and the last of
        // the twenty is 1.9 s after the first.
        capture += "{\"timestamp\":" + std::to_string(1000000 + 100000 * i) +
                   R"(,"detections":[{"id":1,"class":1,"name":"person","score":90,"left":-0.1,"top":0.2,"right":0.1,)"
                   R"("bottom":-0.5},{"id":2,"class":2,"name":"car","score":70,"left":0.7,"top":-0.2,"right":0.9,)"
                   R"("bottom":-0.5},)" +
                   walker + "]}\n";
    }
    return capture;
}

// The driveway reaches from -0.5 to 0.5 across and from -1 up to 0. The standing person's box has
// its middle at 0 and its bottom at -0.5, inside; the car starts at 0.7, to the right of it; the
// walker stays between 0.5 and 0.9, above it. The door is the vertical line at 0.
const char *const kZones = R"({"zones": [{"name": "driveway", "points": [[-0.5, -1], [0.5, -1], [0.5, 0], [-0.5, 0]]}],
 "lines": [{"name": "door", "from": [0, -1], "to": [0, 1]}]})";

TEST(WebZones, StatusAndMetricsShowTheOccupancyAndCrossingsOfAReplay) {
    TempDir dir;
    write_file(dir.file("zones.json"), kZones);
    write_file(dir.file("replay.jsonl"), zone_capture());
    Web web({"--zones", dir.file("zones.json")});
    // Before any frame the zone is already listed, with a count of 0, so a client can show it
    // without a service.
    const auto waiting = web.status_once("waiting");
    ASSERT_EQ(waiting["zones"].size(), 1u) << waiting.dump();
    EXPECT_EQ(waiting["zones"][0]["all"], 0);
    const auto zones = nlohmann::json::parse(http(web.port(), "/zones").body);
    EXPECT_EQ(zones["zones"][0]["name"], "driveway");
    EXPECT_EQ(zones["zones"][0]["points"].size(), 4u);
    EXPECT_EQ(zones["lines"][0]["to"], nlohmann::json::parse("[0.0, 1.0]"));
    // Opened before the replay starts, so that the stream carries its twenty frames and the events
    // that come with them.
    Stream stream(web.port());
    ASSERT_TRUE(stream.read_until([](const Stream &s) { return !s.data_of("status").empty(); }));

    Sim sim({"--classes", kClasses, "--replay", dir.file("replay.jsonl"), "--fps", "50", "--keep-open"});
    ASSERT_TRUE(sim.ready());
    // Once the twentieth frame is here the server has handled the whole replay, and the counts
    // asked for next are final.
    ASSERT_TRUE(stream.read_until([](const Stream &s) { return s.data_of("frame").size() >= 20; }));
    const auto status = web.status_once("subscribed");
    EXPECT_EQ(status["frames"], 20);
    ASSERT_EQ(status["zones"].size(), 1u) << status.dump();
    // The whole object is compared, so a car in the counts, even with 0, would fail. The walker
    // passes above the zone and is not counted in it.
    EXPECT_EQ(status["zones"][0], nlohmann::json::parse(R"({"name":"driveway","counts":{"person":1},"all":1})"));
    // The walker goes from the right to the left across a line drawn from the bottom up, and this
    // counts as "in", once. The "out" count is present with 0.
    EXPECT_EQ(status["lines"][0],
              nlohmann::json::parse(R"({"name":"door","counts":{"person":{"in":1,"out":0}}})"));

    const std::string metrics = http(web.port(), "/metrics").body;
    EXPECT_NE(metrics.find("\npexor_zone_objects{zone=\"driveway\",class=\"person\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("pexor_zone_objects{zone=\"driveway\",class=\"car\"}"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\npexor_line_crossings_total{line=\"door\",class=\"person\",direction=\"in\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("\npexor_line_crossings_total{line=\"door\",class=\"person\",direction=\"out\"} 0\n"),
              std::string::npos)
        << metrics;
    for (const auto &line : lines_of(metrics))
        EXPECT_TRUE(exposition_line(line)) << line;

    // The events of the frames, as the engine writes them, on the stream.
    std::string events;
    // The data of each "events" event is a JSON array. Collecting the types in one string, with a
    // space after each, allows a simple search; the test asks for their presence, not for their
    // order or number.
    for (const auto &list : stream.data_of("events")) {
        const auto parsed = nlohmann::json::parse(list, nullptr, false);
        ASSERT_TRUE(parsed.is_array()) << list;
        for (const auto &e : parsed)
            events += e["type"].get<std::string>() + " ";
    }
    EXPECT_NE(events.find("new "), std::string::npos) << events;
    EXPECT_NE(events.find("zone "), std::string::npos) << events;
    EXPECT_NE(events.find("cross "), std::string::npos) << events;
    web.stop();
}

// Twenty frames hold one car of score 70 and two persons of scores 90 and 80. That gives 20 cars
// with a mean of 70, 40 persons with a mean of (90 + 80) / 2 = 85, and 60 / 20 = 3 detections a
// frame. The list is compared in order, the car first.
TEST(WebStatus, TheClassesSeenCountTheDetectionsOfTheLastSecondsFrames) {
    TempDir dir;
    write_file(dir.file("replay.jsonl"), zone_capture());
    // All twenty frames at once: within a second of the last, all count.
    Sim sim({"--classes", kClasses, "--replay", dir.file("replay.jsonl"), "--fps", "0", "--keep-open"});
    ASSERT_TRUE(sim.ready());
    Web web({});
    nlohmann::json status = nlohmann::json::object();
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && status.value("frames", 0) < 20) {
        status = nlohmann::json::parse(http(web.port(), "/status").body);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(status["frames"], 20) << status.dump();
    // The counts cover one second, so on a slow machine the frames may have left it before the
    // answer was made. The age is checked with 0.1 s to spare, and the test is skipped, not
    // failed.
    if (status["last_frame_age_seconds"].get<double>() > 0.9)
        GTEST_SKIP() << "the status came too late to hold the frames' second: " << status.dump();
    EXPECT_EQ(status["seen"], nlohmann::json::parse(R"([{"count":20,"mean_score":70.0,"name":"car"},
                                                        {"count":40,"mean_score":85.0,"name":"person"}])"))
        << status.dump();
    EXPECT_EQ(status["detections_per_frame"], 3.0);
    web.stop();
}

// --- bad requests ---

struct BadRequestCase {
    std::string name;
    std::vector<std::string> web_args;  // TOKEN: the token file's path
    // Set: pexor-sim replays frames with the timestamps 0 to 1999, 40
    // objects each, at this rate; otherwise it makes 20 scenes a second.
    const char *replay_fps;
    // Does the bad thing against the running server and checks its answer.
    void (*act)(Web &web);
};

// The tests write it to the token file with a newline behind it, and send it without one.
const std::string kToken = "s3cret-token-of-the-test";

// The path goes out as written; a browser would resolve the ".." before it sent anything. The
// server has to refuse it itself, with the common headers.
void unknown_path(Web &web) {
    const Response r = http(web.port(), "/frames/../../etc/passwd");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-security-policy"), kPolicy);
}

void huge_header(Web &web) {
    Fd fd(connect_to(web.port()));
    ASSERT_GE(fd.fd, 0);
    const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    (void)send_all(fd.fd, head + std::string(1024 * 1024, 'a') + "\r\n\r\n");
    std::string raw;
    char buffer[4096];
    ssize_t n;
    // Closing a connection with unread bytes can reset it and discard an answer already on its
    // way, so the check below accepts a connection that ended without a response.
    while ((n = recv(fd.fd, buffer, sizeof buffer, 0)) > 0)
        raw.append(buffer, static_cast<std::size_t>(n));
    const Response r = parse_response(raw);
    // Refused: an error status, or the connection closed without one.
    EXPECT_TRUE(!r.received || r.status >= 400) << r.status;
}

void ten_thousand_connections(Web &web) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit before = limit;
    // This process needs a descriptor for each of its 10000 connections besides its own files. The
    // soft limit is raised to 10256 or to the hard limit if that is lower, and the case needs at
    // least 10064.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 10000 + 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 10000u + 64) << "the hard limit of descriptors is too low for the case";
    std::vector<int> fds;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(web.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 10000; i++) {
        // Non-blocking, so connect() returns at once and the loop does not wait for the server to
        // accept. Its result is ignored: many of the connections are expected to find no place.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << i;
        (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fds.push_back(fd);
    }
    // While they are open, the server holds no more descriptors than its
    // connection limit allows, and keeps running.
    std::size_t most = 0;
    // Twenty samples over a second, of which the largest counts, since the number changes while
    // the server accepts and closes.
    for (int i = 0; i < 20; i++) {
        most = std::max(most, fd_count(web.pid()));
        std::this_thread::sleep_for(50ms);
    }
    // 64 for the connections that the table's --max-connections allows, and 64 for what the
    // program opens for itself.
    EXPECT_LT(most, 64u + 64u) << "descriptors of pexor-web";
    EXPECT_EQ(kill(web.pid(), 0), 0);
    for (const int fd : fds)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &before);
}

void never_reading_client(Web &web) {
    // A small receive buffer, never read: the server's sends to it stall.
    Stream stalled(web.port(), {}, 4096);
    // Waits for the headers, so that the server has taken it as a live stream, and then does not
    // read from it again.
    ASSERT_TRUE(stalled.read_until([](const Stream &s) { return s.response().received; }));
    Stream reader(web.port());
    const auto enough = [](const Stream &s) {
        const auto frames = s.data_of("frame");
        // The comma behind the number bounds it, and 1999 is the timestamp of the last frame of
        // the replay.
        return !frames.empty() && frames.back().find("\"timestamp\":1999,") != std::string::npos;
    };
    ASSERT_TRUE(reader.read_until(enough, 60s)) << reader.data_of("frame").size() << " frames";
    // Every frame, in order, for the client that reads.
    const auto frames = reader.data_of("frame");
    ASSERT_FALSE(frames.empty());
    // The text {"timestamp": is 13 characters long, so the number starts at 13. The first frame
    // seen need not be number 0, because the replay may be running before this stream is open;
    // from there on the numbers must follow without a gap.
    const auto first = std::stoull(frames.front().substr(13));
    for (std::size_t i = 0; i < frames.size(); i++)
        ASSERT_EQ(frames[i].rfind("{\"timestamp\":" + std::to_string(first + i) + ",", 0), 0u) << i;
    const auto status = nlohmann::json::parse(http(web.port(), "/status").body);
    // The reading client has just been shown to have missed nothing since it joined, so the drops
    // belong to the stalled one, which still counts as a client.
    EXPECT_GT(status["dropped_frames"].get<uint64_t>(), 0u) << status.dump();
    EXPECT_EQ(status["clients"], 2);
    const std::string metrics = http(web.port(), "/metrics").body;
    EXPECT_EQ(metrics.find("\npexor_web_dropped_frames_total 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\npexor_web_clients 2\n"), std::string::npos) << metrics;
}

// The wrong token is the right one with a letter added, so a comparison that stops at the length
// of the right token would be caught.
void wrong_token(Web &web) {
    for (const std::string path : {"/status", "/frames", "/classes", "/metrics"}) {
        const Response r = http(web.port(), path, {"Authorization: Bearer " + kToken + "x"});
        EXPECT_EQ(r.status, 401) << path;
        EXPECT_EQ(r.header("www-authenticate"), "Bearer") << path;
        EXPECT_EQ(r.header("content-security-policy"), kPolicy) << path;
        EXPECT_EQ(http(web.port(), path).status, 401) << path << " without one";
    }
    // The page itself needs none; the right token opens the data.
    EXPECT_EQ(http(web.port(), "/").status, 200);
    EXPECT_EQ(http(web.port(), "/status", {"Authorization: Bearer " + kToken}).status, 200);
}

// The token is the right one here. It must be refused all the same, because only the Authorization
// header may carry it.
void token_in_the_query(Web &web) {
    for (const std::string query : {"?token=", "?access_token=", "?authorization=Bearer%20"})
        EXPECT_EQ(http(web.port(), "/status" + query + kToken).status, 401) << query;
}

void too_many_live_streams(Web &web) {
    Stream one(web.port()), two(web.port());
    // Both streams must have their headers before the third is tried; otherwise that one could
    // take one of the two places. The refusal ends its connection, so http() can read it to the
    // end.
    ASSERT_TRUE(one.read_until([](const Stream &s) { return s.response().received; }));
    ASSERT_TRUE(two.read_until([](const Stream &s) { return s.response().received; }));
    const Response third = http(web.port(), "/frames");
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(one.response().status, 200);
}

// TOKEN stands for the path of the token file, which is known only when the test runs. The limits
// given here, 64 connections, a queue of 64 and 2 clients, are the ones the functions above count
// on.
const BadRequestCase kBadRequests[] = {
    {"PathOutsideTheRoutes", {}, nullptr, unknown_path},
    {"HeaderOfOneMebibyte", {}, nullptr, huge_header},
    {"TenThousandConnectionsAtOnce", {"--max-connections", "64"}, nullptr, ten_thousand_connections},
    {"ClientThatNeverReadsTheStream", {"--queue", "64"}, "400", never_reading_client},
    {"WrongToken", {"--token-file", "TOKEN"}, nullptr, wrong_token},
    {"TokenInTheQueryString", {"--token-file", "TOKEN"}, nullptr, token_in_the_query},
    {"MoreLiveStreamsThanAllowed", {"--max-clients", "2"}, nullptr, too_many_live_streams},
};

class BadRequests : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(BadRequests, AreRefusedAndTheServerGoesOnServing) {
    const BadRequestCase &c = GetParam();
    TempDir dir;
    const std::string token_path = dir.file("token");
    write_file(token_path, kToken + "\n");
    std::vector<std::string> args = c.web_args;
    std::replace(args.begin(), args.end(), std::string("TOKEN"), token_path);
    std::optional<Sim> sim;
    if (c.replay_fps) {
        // Frames numbered by their timestamps, so that a gap shows.
        std::string capture;
        // A frame is about 3.9 kB of text, the whole replay about 7.7 MB sent in 5 s at 400 frames
        // a second. That is far more than 64 queued frames, about 250 kB, so a client that does
        // not read falls behind.
        for (int i = 0; i < 2000; i++) {
            std::string detections;
            for (int d = 0; d < 40; d++)
                detections += std::string(d ? "," : "") + "{\"id\":" + std::to_string(d) +
                              ",\"class\":1,\"name\":\"person\",\"score\":50,\"left\":-0.5,\"top\":0.5,"
                              "\"right\":0.25,\"bottom\":-0.25}";
            capture += "{\"timestamp\":" + std::to_string(i) + ",\"detections\":[" + detections + "]}\n";
        }
        write_file(dir.file("numbered.jsonl"), capture);
        sim.emplace(std::vector<std::string>{"--classes", kClasses, "--replay", dir.file("numbered.jsonl"),
                                             "--keep-open", "--fps", c.replay_fps});
    } else {
        sim.emplace(std::vector<std::string>{"--fps", "20"});
    }
    ASSERT_TRUE(sim->ready());
    Web web(args);
    ASSERT_GT(web.port(), 0);
    // Sent in the cases without a token file as well, where the server is expected to answer just
    // the same.
    const std::vector<std::string> auth = {"Authorization: Bearer " + kToken};
    web.status_once("subscribed", auth);
    // A failed ASSERT inside the function returns from that function only, so the check that the
    // server still serves runs in any case.
    c.act(web);
    // A fresh request is served as before.
    std::optional<Response> after;
    // Tried again for up to 20 s, because the server may first have to clear away the connections
    // that the case left. The loop runs at least once, so `after` is set when it is read below.
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        after = http(web.port(), "/status", auth);
        if (after->status == 200)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(after->status, 200);
    EXPECT_FALSE(nlohmann::json::parse(after->body, nullptr, false).is_discarded()) << after->body;
    web.stop();
}

INSTANTIATE_TEST_SUITE_P(Web, BadRequests, ::testing::ValuesIn(kBadRequests),
                         [](const auto &info) { return info.param.name; });

// --- requests as written on the wire ---

struct RawCase {
    std::string name;
    std::vector<std::string> web_args;  // TOKEN: the token file's path
    std::string request;                // PORT: the port it listens on
    int status;
    int then;  // the status of a second response on the same connection; 0: none
    bool closes;  // the response says Connection: close
};

// Ends the head with its blank line, so it has to come last in a request.
const std::string kClose = "Connection: close\r\n\r\n";
// One CRLF only, so that further headers may follow. Where it is passed to http(), the last two
// characters are cut off, since request_text() adds its own. These strings are built from kToken
// and used in the table below, so the order of the definitions must stay.
const std::string kBearer = "Authorization: Bearer " + kToken + "\r\n";

// 421 answers a request for a name that the server does not go by. The rows show the exceptions: a
// right token opens any name, letter case does not matter, HTTP/1.0 may leave Host out, and a name
// in the target outweighs the header. An encoded NUL must not cut the path short to /status. A GET
// with a body closes the connection, so its bytes cannot be taken for the next request.
const RawCase kRaw[] = {
    {"AnotherNameWithoutAToken", {}, "GET /status HTTP/1.1\r\nHost: evil.example:PORT\r\n" + kClose, 421, 0, false},
    {"AnotherNameForTheStream", {}, "GET /frames HTTP/1.1\r\nHost: evil.example\r\n" + kClose, 421, 0, false},
    {"AnotherNameForTheMetrics", {}, "GET /metrics HTTP/1.1\r\nHost: rebound.example:PORT\r\n" + kClose, 421, 0,
     false},
    {"LocalhostWithThePort", {}, "GET /status HTTP/1.1\r\nHost: localhost:PORT\r\n" + kClose, 200, 0, false},
    {"LoopbackWithThePort", {}, "GET /status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + kClose, 200, 0, false},
    {"AnAllowedName", {"--allow-host", "pexor.local"}, "GET /status HTTP/1.1\r\nHost: Pexor.Local:PORT\r\n" + kClose,
     200, 0, false},
    {"AnyNameWithAToken", {"--token-file", "TOKEN"},
     "GET /status HTTP/1.1\r\nHost: evil.example:PORT\r\n" + kBearer + kClose, 200, 0, false},
    {"NoHostOverHttp10", {}, "GET /status HTTP/1.0\r\n\r\n", 200, 0, false},
    {"AbsoluteTarget", {}, "GET http://localhost:PORT/status HTTP/1.1\r\nHost: localhost:PORT\r\n" + kClose, 200, 0,
     false},
    {"AbsoluteTargetOfAnotherName", {},
     "GET http://evil.example:PORT/status HTTP/1.1\r\nHost: localhost:PORT\r\n" + kClose, 421, 0, false},
    {"NulInThePath", {}, "GET /status%00.html HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kClose, 404, 0, false},
    {"GetWithABody", {}, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 400, 0, true},
    {"HeadOfTheStreamThenAnother", {},
     "HEAD /frames HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /classes HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kClose, 200,
     200, false},
};

class RawRequests : public ::testing::TestWithParam<RawCase> {};

// No simulator runs here: /status and /classes have to answer without a service too.
TEST_P(RawRequests, AreAnsweredWithTheirStatusAndTheCommonHeaders) {
    const RawCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("token"), kToken + "\n");
    std::vector<std::string> args = c.web_args;
    std::replace(args.begin(), args.end(), std::string("TOKEN"), dir.file("token"));
    Web web(args);
    ASSERT_GT(web.port(), 0);
    std::string request = c.request;
    // The replacement consists of digits, so it cannot bring the word back and the loop ends.
    for (auto at = request.find("PORT"); at != std::string::npos; at = request.find("PORT"))
        request.replace(at, 4, std::to_string(web.port()));
    Fd fd(connect_to(web.port()));
    ASSERT_GE(fd.fd, 0);
    ASSERT_TRUE(send_all(fd.fd, request));
    // Until the server closes the connection; a stream that goes on is cut.
    std::string raw;
    char buffer[65536];
    const auto deadline = Clock::now() + 5s;
    // Polls in steps of a second so that the 5 s limit is noticed. When a step passes without an
    // event, n is set to 1 just to keep the loop going; recv() is called only when there is
    // something to take, and so does not block.
    for (pollfd p{fd.fd, POLLIN, 0}; Clock::now() < deadline && poll(&p, 1, 1000) >= 0;) {
        const ssize_t n = p.revents ? recv(fd.fd, buffer, sizeof buffer, 0) : 1;
        if (n <= 0)
            break;
        if (p.revents)
            raw.append(buffer, static_cast<std::size_t>(n));
    }
    const Response r = parse_response(raw);
    ASSERT_TRUE(r.received) << raw;
    EXPECT_EQ(r.status, c.status) << raw;
    EXPECT_EQ(r.header("content-security-policy"), kPolicy);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    if (c.closes) {
        EXPECT_EQ(r.header("connection"), "close");
    }
    if (c.then != 0) {
        // What follows the first response's headers and its body (none
        // for a HEAD) is the second response, whole.
        const std::string rest = raw.substr(raw.find("\r\n\r\n") + 4);
        // The rest must begin with the second status line. Any body sent for the HEAD would stand
        // in front of it and fail the check.
        EXPECT_EQ(rest.rfind("HTTP/1.1 " + std::to_string(c.then) + " ", 0), 0u) << rest.substr(0, 200);
    }
    // No live stream is left behind.
    const auto status = nlohmann::json::parse(http(web.port(), "/status", {kBearer.substr(0, kBearer.size() - 2)}).body,
                                              nullptr, false);
    // Asked for on a new connection. A missing field reads as -1 and fails as well.
    EXPECT_EQ(status.value("clients", -1), 0) << status.dump();
    web.stop();
}

INSTANTIATE_TEST_SUITE_P(Web, RawRequests, ::testing::ValuesIn(kRaw), [](const auto &info) { return info.param.name; });

// Connections from one address that send their headers a byte at a time:
// another address is still served, and the slow ones are ended although they
// are never idle.
TEST(WebSlowClients, TrickledHeadersNeitherLockOthersOutNorHoldTheirConnections) {
    Web web({});
    ASSERT_GT(web.port(), 0);
    std::vector<std::unique_ptr<Fd>> slow;
    // The heads stop in the middle of a header, with no blank line, so none of these requests can
    // be answered yet.
    for (int i = 0; i < 128; i++) {
        slow.push_back(std::make_unique<Fd>(connect_to(web.port())));
        ASSERT_GE(slow.back()->fd, 0) << i;
        ASSERT_TRUE(send_all(slow.back()->fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a")) << i;
    }
    const Response fresh = http(web.port(), "/status", {}, "GET", "127.0.0.2");
    EXPECT_EQ(fresh.status, 200);
    // The first is one the server took: a byte a second until it is ended.
    const int first = slow.front()->fd;
    bool ended = false;
    const auto deadline = Clock::now() + 25s;
    while (!ended && Clock::now() < deadline) {
        pollfd p{first, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            char byte;
            // The socket became readable: 0 or an error means that the server ended the
            // connection. A byte would be the start of an answer, and that leaves `ended` false
            // and fails the test.
            ended = recv(first, &byte, 1, MSG_DONTWAIT) <= 0;
            break;
        }
        // A send that fails shows the end too, when the server's close was not seen by the poll
        // before it.
        ended = !send_all(first, "a");
    }
    EXPECT_TRUE(ended) << "a connection trickling its headers was kept";
    EXPECT_EQ(http(web.port(), "/status").status, 200);
    web.stop();
}

// --- the command line and the start-up lines ---

struct StartCase {
    std::string name;
    // TOKEN: a token file; EMPTY: an empty one; CERT: a file of text; DIR: a
    // directory; BUSY: an address where the test listens already.
    std::vector<std::string> args;
    int exit_status;                // -1: it runs
    std::string line;               // on standard error; empty: none expected
    // Compared only for the programs that run; the cases that exit return before it is looked at.
    bool warns;
};

// The exit status is 2 where an argument or a file it names is refused, and 1 where the arguments
// are good but the address is taken. The expected lines stop before a port or the directory of the
// test, since both differ from run to run.
const StartCase kStarts[] = {
    {"LoopbackWithoutATokenDoesNotWarn", {"--listen", "127.0.0.1:0"}, -1, "listening on http://127.0.0.1:", false},
    {"AnyAddressWithoutATokenWarns", {"--listen", "0.0.0.0:0"}, -1, "listening on http://0.0.0.0:", true},
    {"AnyAddressWithATokenDoesNotWarn", {"--listen", "0.0.0.0:0", "--token-file", "TOKEN"}, -1,
     "listening on http://0.0.0.0:", false},
    {"IPv6Loopback", {"--listen", "[::1]:0"}, -1, "listening on http://[::1]:", false},
    {"CertificateWithoutKey", {"--tls-cert", "CERT"}, 2, "pexor-web: --tls-cert and --tls-key go together\n", false},
    {"EmptyTokenFile", {"--token-file", "EMPTY"}, 2, "its first line is empty\n", false},
    {"TokenFileThatIsADirectory", {"--token-file", "DIR"}, 2, "not a regular file\n", false},
    {"ZonesFileThatIsNotJson", {"--zones", "CERT"}, 2, "/cert:1:1: ", false},
    {"PortInUse", {"--listen", "BUSY"}, 1, "pexor-web: cannot listen on 127.0.0.1:", false},
    {"CertificateThatDoesNotRead", {"--tls-cert", "CERT", "--tls-key", "PEMKEY"}, 2,
     "pexor-web: refusing the certificate ", false},
    {"KeyThatDoesNotRead", {"--tls-cert", "PEMCERT", "--tls-key", "CERT"}, 2, "pexor-web: refusing the key ", false},
    {"EncryptedKey", {"--tls-cert", "PEMCERT", "--tls-key", "ENCKEY"}, 2, "/enckey.pem: it is encrypted", false},
    {"KeyOfAnotherCertificate", {"--tls-cert", "PEMCERT", "--tls-key", "OTHERKEY"}, 2,
     "/otherkey.pem: The certificate and the given key do not match", false},
    {"EmptyCertificatePath", {"--tls-cert", "", "--tls-key", "PEMKEY"}, 2, "pexor-web: --tls-cert: invalid value ''",
     false},
    {"EmptyKeyPath", {"--tls-cert", "PEMCERT", "--tls-key", ""}, 2, "pexor-web: --tls-key: invalid value ''", false},
    {"EmptyAllowedHost", {"--allow-host", ""}, 2, "pexor-web: --allow-host: invalid value ''", false},
    {"NameForAnAddress", {"--listen", "localhost:8080"}, 2, "pexor-web: --listen: invalid value 'localhost:8080'",
     false},
};

class Starts : public ::testing::TestWithParam<StartCase> {};

// Starts the program directly and not through Web, which would add a --listen of its own and
// record a failure whenever the program does not listen.
TEST_P(Starts, SayWhereTheyListenOrWhyNot) {
    const StartCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("token"), kToken + "\n");
    // A file with just a newline, so there is a first line and it is empty.
    write_file(dir.file("empty"), "\n");
    write_file(dir.file("cert"), "not a certificate\n");
    // Takes a free port and listens on it for the BUSY case: bound to port 0, with the number read
    // back by getsockname(). It has to stay open until the program has tried to bind.
    Fd busy(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(busy.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busy.fd, 1), 0);
    ASSERT_EQ(getsockname(busy.fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string busy_address = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // PEMCERT and PEMKEY: a certificate and its key; OTHERKEY another's;
    // ENCKEY the key under a passphrase.
    const auto uses = [&c](const char *name) { return std::find(c.args.begin(), c.args.end(), name) != c.args.end(); };
    // Making keys takes time, so openssl runs only for the cases that name one of its files.
    if (uses("PEMCERT") || uses("PEMKEY") || uses("OTHERKEY") || uses("ENCKEY")) {
        // The empty prefix gives key.pem and cert.pem, the other one otherkey.pem and
        // othercert.pem: two pairs that do not belong together. -nodes leaves the keys without a
        // passphrase, and the command after the loop makes the encrypted copy.
        for (const std::string which : {"", "other"}) {
            Subprocess openssl({{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-days", "2", "-subj", "/CN=pexor-web test", "-keyout",
                                 dir.file(which + "key.pem"), "-out", dir.file(which + "cert.pem")}});
            ASSERT_EQ(openssl.wait(30s).exit_status, 0);
        }
        Subprocess encrypt({{"openssl", "pkey", "-in", dir.file("key.pem"), "-aes256", "-passout", "pass:secret",
                             "-out", dir.file("enckey.pem")}});
        ASSERT_EQ(encrypt.wait(30s).exit_status, 0);
    }
    std::vector<std::string> argv = {web_path()};
    // Only an argument that is exactly one of the words is replaced. Anything else, the empty
    // values included, is passed on as it stands.
    for (const auto &a : c.args)
        argv.push_back(a == "TOKEN" ? dir.file("token")
                       : a == "EMPTY" ? dir.file("empty")
                       : a == "CERT"  ? dir.file("cert")
                       : a == "DIR"   ? dir.path()
                       : a == "BUSY"  ? busy_address
                       : a == "PEMCERT" ? dir.file("cert.pem")
                       : a == "PEMKEY"  ? dir.file("key.pem")
                       : a == "OTHERKEY" ? dir.file("otherkey.pem")
                       : a == "ENCKEY"  ? dir.file("enckey.pem")
                                      : a);
    Subprocess web({argv});
    if (c.exit_status >= 0) {
        const ProcessResult r = web.wait(10s);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        return;
    }
    ASSERT_TRUE(web.wait_for_stderr(c.line, 10s)) << web.err_so_far();
    ASSERT_TRUE(web.wait_for_stderr("/\n", 10s)) << web.err_so_far();
    // SIGINT here, where Web::stop() sends SIGTERM by default: both have to end the program with
    // status 0.
    web.send_signal(SIGINT);
    const ProcessResult r = web.wait(10s);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Checked in both directions, so a warning that is not expected fails too. The program has
    // exited by now, so its standard error is complete.
    EXPECT_EQ(r.err.find("warning: listening on") != std::string::npos, c.warns) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Web, Starts, ::testing::ValuesIn(kStarts), [](const auto &info) { return info.param.name; });

// --- TLS ---

TEST(WebTls, ServesThePageAndTheStatusOverHttpsWithTheGivenCertificate) {
    TempDir dir;
    Subprocess openssl({{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-days", "2", "-subj", "/CN=pexor-web test", "-addext", "subjectAltName=IP:127.0.0.1",
                         "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")}});
    ASSERT_EQ(openssl.wait(30s).exit_status, 0);
    Sim sim({});
    ASSERT_TRUE(sim.ready());
    Web web({"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
    ASSERT_EQ(web.url().rfind("https://127.0.0.1:", 0), 0u) << web.url();

    // OpenSSL as the client, trusting only the test's certificate.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(context);
    // The certificate signs itself, so loading it as the trusted one is enough for the
    // verification to pass, and no other would.
    ASSERT_EQ(SSL_CTX_load_verify_locations(context.get(), dir.file("cert.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    for (const std::string path : {"/", "/status"}) {
        // Declared before the TLS object and so destroyed after it. SSL_set_fd() does not take the
        // descriptor over, and closing it stays with Fd.
        Fd fd(connect_to(web.port()));
        ASSERT_GE(fd.fd, 0);
        std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), SSL_free);
        SSL_set_fd(tls.get(), fd.fd);
        // Must be set before the handshake. Without it OpenSSL would check the chain of trust but
        // not whom the certificate was made for.
        ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.get()), "127.0.0.1"), 1);
        ASSERT_EQ(SSL_connect(tls.get()), 1) << ERR_error_string(ERR_get_error(), nullptr);
        const std::string request = request_text("GET", path, {});
        ASSERT_EQ(SSL_write(tls.get(), request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        std::string raw;
        char buffer[16384];
        int n;
        // The request asks for the connection to be closed, so reading ends with the response; any
        // other error ends it as well and shows in the checks below.
        while ((n = SSL_read(tls.get(), buffer, sizeof buffer)) > 0)
            raw.append(buffer, static_cast<std::size_t>(n));
        const Response r = parse_response(raw);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("content-security-policy"), kPolicy) << path;
        EXPECT_FALSE(r.body.empty()) << path;
    }
    // Plain HTTP on the same port is not served.
    EXPECT_NE(http(web.port(), "/status").status, 200);
    web.stop();
}

// --- hostile class names ---

TEST(WebHostileNames, AreEscapedInTheMetricsAndKeptAsTheyAreInTheClassTable) {
    const std::string img = "<img src=x onerror=alert(1)>";
    // Has the three characters that the metrics format escapes: a quote, a backslash and a
    // newline. Left as it is, the newline would make "person 1" start a line of its own.
    const std::string quote = "say \"hi\" \\ then\nperson 1";
    Sim sim({"--classes", "0=" + img + ",1=" + quote + ",2=car", "--fps", "50", "--detections", "3"});
    ASSERT_TRUE(sim.ready());
    Web web({});
    web.status_once("subscribed");
    // Once every class has been counted.
    std::string metrics;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        metrics = http(web.port(), "/metrics").body;
        // The sample may be there with 0 before the first car comes, so its presence is not
        // enough: the value must have left 0 too.
        const bool car_counted = metrics.find("class=\"car\"}") != std::string::npos &&
                                 metrics.find("class=\"car\"} 0\n") == std::string::npos;
        if (car_counted)
            break;
        std::this_thread::sleep_for(50ms);
    }
    std::size_t samples = 0;
    for (const auto &line : lines_of(metrics)) {
        EXPECT_TRUE(exposition_line(line)) << line;
        // Exactly three samples, one for each class. A name that broke its line would also be
        // caught by the check of the line's form.
        samples += line.rfind("pexor_detections_received_total{", 0) == 0;
    }
    EXPECT_EQ(samples, 3u) << metrics;
    EXPECT_NE(metrics.find("pexor_detections_received_total{class=\"" + img + "\"} "), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("pexor_detections_received_total{class=\"say \\\"hi\\\" \\\\ then\\nperson 1\"} "),
              std::string::npos)
        << metrics;

    const auto classes = nlohmann::json::parse(http(web.port(), "/classes").body);
    ASSERT_EQ(classes["classes"].size(), 3u);
    // The parser undoes the JSON escapes, so the names must come back exactly as they were given,
    // markup included. Escaping them for HTML is not the table's part.
    EXPECT_EQ(classes["classes"][0]["name"], img);
    EXPECT_EQ(classes["classes"][1]["name"], quote);
    const auto status = nlohmann::json::parse(http(web.port(), "/status").body);
    std::vector<std::string> seen;
    for (const auto &s : status["seen"])
        seen.push_back(s["name"]);
    EXPECT_NE(std::find(seen.begin(), seen.end(), quote), seen.end()) << status.dump();
    web.stop();
}

}  // namespace
}  // namespace pexor::test
