// A small HTTP/1.1 server on 127.0.0.1 for download tests: serves files from
// memory, honours "Range: bytes=N-", and can misbehave on purpose (cut the
// connection, answer 404, send a short body, ignore the range, redirect).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vemrix::testing {

struct ServedFile {
    std::string body;
    // A fixed status (for example 404) instead of the file; 0: serve it.
    int status = 0;
    // For the next `cut_times` answers: send only this many body bytes (after
    // the range start), then close the connection.
    std::size_t cut_after = 0;
    int cut_times = 0;
    // For the next `short_times` answers: announce the full length but send
    // `short_by` bytes fewer, then close.
    std::size_t short_by = 0;
    int short_times = 0;
    // Answer a Range request with 200 and the whole file.
    bool ignore_range = false;
    // Answer a Range request with 206 but the body from byte 0 (and a
    // Content-Range saying so).
    bool wrong_range_start = false;
    // Send no Content-Length (the body ends when the connection closes).
    bool no_length = false;
    // Answer with 302 and this Location instead.
    std::string redirect_to;
    // Pause this long after each 64 KiB of body.
    int chunk_delay_ms = 0;
    // Validators sent with the file (none when empty). A Range request whose
    // If-Range names neither is answered with the whole file.
    std::string etag = "\"v1\"";
    std::string last_modified;
    // Answer Range requests whatever their If-Range says.
    bool ignore_if_range = false;
    // Sent as X-Linked-Etag when not empty (the hub's hash of a large file).
    std::string linked_etag;
};

struct ReceivedRequest {
    std::string method;
    std::string target;                          // as sent (absolute form through a proxy)
    std::string path;                            // the path part of the target
    std::map<std::string, std::string> headers;  // names lower-cased
    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

class HttpTestServer {
  public:
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;

    void serve(const std::string& path, ServedFile file);
    void serve(const std::string& path, std::string body);
    // Requests seen so far, in arrival order.
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests_for(const std::string& path) const;
    // Number of requests for one path.
    std::size_t count(const std::string& path) const;

  private:
    void accept_loop();
    void handle(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<ServedFile>> files_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace vemrix::testing

namespace vemrix::testing {

// Sets (or with nullptr unsets) an environment variable for a scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace vemrix::testing
