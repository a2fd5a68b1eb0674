/*
 * Serves in-memory files over HTTP on the loopback interface and can misbehave on request, for
 * testing download clients. One thread polls for connections and gives each its own worker, which
 * reads a single request, logs it, picks a response and closes. The file table, the request log
 * and the worker list are shared under one mutex, which is released before anything is sent. Two
 * scope guards at the end change an environment variable and create a temporary directory, undoing
 * both on destruction.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vemrix::testing {
namespace {

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a client that has hung
// up into an error return; otherwise SIGPIPE could end the test process.
bool send_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A string of blanks only has no first character to keep and gives an empty result.
std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

}  // namespace

HttpTestServer::HttpTestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so servers in parallel tests don't collide;
    // getsockname below reads back the chosen one.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket as soon as it runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    // The order matters: the acceptor sees the flag within about one 20 ms poll and is joined
    // before its socket is closed, so it never polls a closed descriptor and adds no more workers.
    stopping_.store(true);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The threads are moved out under the lock but joined without it. Workers take the same
        // mutex in handle(), so joining while holding it could deadlock.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::string HttpTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::serve(const std::string& path, ServedFile file) {
    std::lock_guard<std::mutex> lock(mu_);
    // A response in progress holds its own shared_ptr, so replacing a path leaves that transfer on
    // the old file. The new entry also brings fresh cut and short counters.
    files_[path] = std::make_shared<ServedFile>(std::move(file));
}

void HttpTestServer::serve(const std::string& path, std::string body) {
    ServedFile f;
    f.body = std::move(body);
    serve(path, std::move(f));
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<ReceivedRequest> HttpTestServer::requests_for(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    // Iterates over a snapshot copied under the lock, so workers may keep logging meanwhile.
    for (auto& r : requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::size_t HttpTestServer::count(const std::string& path) const {
    return requests_for(path).size();
}

void HttpTestServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout bounds how long the loop can go without looking at the stop flag.
        int rc = ::poll(&p, 1, 20);
        if (rc <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
        });
    }
}

// Handles one request per connection. A malformed request line, a silent client or an oversized
// head ends it without a response or a log entry.
void HttpTestServer::handle(int fd) {
    // Read the request head.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // Gives up after 5 seconds without data, so an idle client can't block the destructor's
        // join forever.
        if (::poll(&p, 1, 5000) <= 0) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
        if (head.size() > (1 << 20)) return;
    }
    ReceivedRequest req;
    std::size_t line_end = head.find("\r\n");
    {
        std::string line = head.substr(0, line_end);
        std::size_t a = line.find(' ');
        // For "GET /m.bin HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from index 4.
        std::size_t b = line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) return;
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
        req.path = req.target;
        if (req.path.rfind("http://", 0) == 0) {  // absolute form (through a proxy)
            std::size_t slash = req.path.find('/', 7);
            req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
        }
    }
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        // An empty line, where the next CRLF is found right at `pos`, marks the end of the
        // headers.
        if (e == std::string::npos || e == pos) break;
        std::string line = head.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // Names are stored in lower case so that the lookups of "range" and "if-range" work
            // however the client spells them.
            req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        }
        pos = e + 2;
    }

    std::shared_ptr<ServedFile> file;
    int cut_after = -1;
    bool short_body = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Logged before the response is chosen, so requests that end in 404 or an error page are
        // counted too.
        requests_.push_back(req);
        auto it = files_.find(req.path);
        if (it != files_.end()) {
            file = it->second;
            // The counters live in the shared file, so they are used up under the lock: with
            // cut_times = 2, exactly two requests are cut even if several arrive together. A
            // request answered by a redirect or error page uses one up as well.
            if (file->cut_times > 0) {
                --file->cut_times;
                cut_after = static_cast<int>(file->cut_after);
            }
            if (file->short_times > 0) {
                --file->short_times;
                short_body = true;
            }
        }
    }

    auto respond_empty = [&](int status, const std::string& extra) {
        std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                        extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
        send_all(fd, r.data(), r.size());
    };
    if (!file) return respond_empty(404, "");
    if (!file->redirect_to.empty())
        return respond_empty(302, "Location: " + file->redirect_to + "\r\n");
    // A status of 0 means the body is served normally. Redirects are tested first and so win over
    // a fixed status.
    if (file->status != 0) {
        std::string body = "error page";
        std::string r = "HTTP/1.1 " + std::to_string(file->status) + " " + reason(file->status) +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
        send_all(fd, r.data(), r.size());
        return;
    }

    const std::string& body = file->body;
    std::size_t start = 0;
    int status = 200;
    std::string extra;
    if (!file->etag.empty()) extra += "ETag: " + file->etag + "\r\n";
    if (!file->last_modified.empty()) extra += "Last-Modified: " + file->last_modified + "\r\n";
    if (!file->linked_etag.empty()) extra += "X-Linked-Etag: " + file->linked_etag + "\r\n";
    auto range = req.headers.find("range");
    auto if_range = req.headers.find("if-range");
    // A range is honoured if there is no If-Range or it matches the ETag or Last-Modified value.
    // An empty If-Range never matches, even when the file has no ETag. On a mismatch the client
    // gets the whole body with 200.
    const bool same_version =
        if_range == req.headers.end() || file->ignore_if_range ||
        (!if_range->second.empty() &&
         (if_range->second == file->etag || if_range->second == file->last_modified));
    if (range != req.headers.end() && !file->ignore_range && same_version &&
        range->second.rfind("bytes=", 0) == 0) {
        std::string spec = range->second.substr(6);
        std::size_t dash = spec.find('-');
        // Only the start is used, and the response runs to the end of the body: "bytes=100-199" on
        // 1000 bytes yields "bytes 100-999/1000" and a length of 900.
        start = std::stoull(spec.substr(0, dash));
        // A start equal to the body size is refused too, which is what a client that already has
        // the whole file will meet.
        if (start >= body.size()) {
            return respond_empty(
                416, extra + "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n");
        }
        status = 206;
        // Still answers 206 but sends the body from byte 0, with a Content-Range that says so; the
        // client has to notice that this is not the offset it asked for.
        if (file->wrong_range_start) start = 0;
        extra += "Content-Range: bytes " + std::to_string(start) + "-" +
                 std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
    }
    const std::size_t length = body.size() - start;
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra;
    // Without a length the client can tell the end of the body only by the connection closing.
    if (!file->no_length) r += "Content-Length: " + std::to_string(length) + "\r\n";
    r += "Connection: close\r\n\r\n";
    if (!send_all(fd, r.data(), r.size())) return;

    std::size_t to_send = length;
    // Shrinks what is sent but not the Content-Length already promised: with length 1000,
    // cut_after 300 and short_by 100, only 200 bytes go out. The comparison on the next line keeps
    // the unsigned subtraction from wrapping.
    if (cut_after >= 0)
        to_send = std::min<std::size_t>(to_send, static_cast<std::size_t>(cut_after));
    if (short_body) to_send = file->short_by > to_send ? 0 : to_send - file->short_by;
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t off = 0; off < to_send; off += kChunk) {
        std::size_t n = std::min(kChunk, to_send - off);
        if (!send_all(fd, body.data() + start + off, n)) return;
        if (file->chunk_delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(file->chunk_delay_ms));
        }
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace vemrix::testing

#include <cstdlib>
#include <filesystem>

namespace vemrix::testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below. `had_` tells a variable that was unset from one that was empty, so the
    // destructor can restore either state.
    if (const char* old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vemrix-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // `tmpl` holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace vemrix::testing
