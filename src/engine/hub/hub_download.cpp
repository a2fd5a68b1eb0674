/*
 * Downloads one file over HTTP with libcurl into a ".part" file and renames it to its final name
 * once an attempt has succeeded. fetch_to_destination takes a DownloadLock, then builds a fresh
 * Attempt for each try on one shared curl handle. Inside an Attempt, run calls perform once per
 * redirect hop; curl calls back into on_header and on_body, begin_body checks the answer and opens
 * the part before the first byte is written, and finish and verify judge the result. What one
 * attempt leaves to the next is on disk: the part and its ".version" record.
 */
#include "engine/hub/hub_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/log.h"
#include "engine/files/file_mapping.h"
#include "engine/hub/hub_http.h"
#include "engine/hub/hub_settings.h"
#include "engine/hub/model_cache.h"
#include "engine/files/file_paths.h"
#include "engine/hub/sha256.h"
#include "engine/text/debug_text.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// Ten redirects are followed per attempt; an eleventh redirect answer ends it with an error.
constexpr int kMaxRedirects = 10;

// Concurrent first downloads all wait here until the single initialisation is done, so no handle
// is created before it.
void global_curl_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reads errno when called, so it must run before any other call that could change errno.
std::string errno_text(const char* what, const fs::path& p) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

// Only `s` is lowered, so `prefix` must be given in lower case: "ETag: x" matches "etag:", but
// nothing matches the prefix "ETag:".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

// The result is a view into the caller's buffer. Header lines arrive with their CR LF, which is
// why line ends are stripped at the back.
std::string_view trim_http_field(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Accepts digits only: an empty text, a sign or an inner space gives none, not the number read so
// far.
std::optional<std::uint64_t> parse_http_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before the multiplication, with room for a last digit of 9, so the next step
        // cannot wrap. The bound is 1844674407370955160, which also refuses the six largest 64-bit
        // values.
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// "bytes S-E/T" or "bytes */T".
struct ContentRange {
    // None for "*" or an unreadable number; a none never equals the offset begin_body expects.
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> total;
};

ContentRange parse_content_range(std::string_view v) {
    ContentRange out;
    if (!starts_with_ci(v, "bytes")) return out;
    v.remove_prefix(5);
    v = trim_http_field(v);
    auto slash = v.find('/');
    if (slash == std::string_view::npos) return out;
    out.total = parse_http_u64(trim_http_field(v.substr(slash + 1)));
    std::string_view range = trim_http_field(v.substr(0, slash));
    if (range != "*") {
        auto dash = range.find('-');
        if (dash != std::string_view::npos) out.start = parse_http_u64(range.substr(0, dash));
    }
    return out;
}

// The destination's lock: a file beside it, held with flock. The holder
// removes it when done; a waiter that wakes on a removed file retries.
class DownloadLock {
  public:
    static Result<DownloadLock> acquire(const fs::path& path) {
        for (;;) {
            // O_CLOEXEC matters for the lock: flock belongs to the open file, so a child program
            // that inherited the descriptor would keep it held.
            int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
            if (fd < 0) return Error(errno_text("cannot open lock file", path));
            int rc;
            do {
                rc = ::flock(fd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                // The text is built before the close, which may overwrite errno.
                Error e(errno_text("cannot lock", path));
                ::close(fd);
                return e;
            }
            struct stat held {
            }, named{};
            // The lock is on the inode, not the name. Say a waiter opened inode 7, the holder
            // unlinked it, and a third caller created and locked inode 8 under the same path: the
            // waiter now gets 7, and without this comparison both would write the same part.
            if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                return DownloadLock(fd, path);
            }
            ::close(fd);  // removed by the previous holder: take the new one
        }
    }
    // The source gives up its descriptor, so its destructor does not unlink the file the new owner
    // still holds.
    DownloadLock(DownloadLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    DownloadLock& operator=(DownloadLock&&) = delete;
    ~DownloadLock() {
        // The unlink comes first, while the lock is still held. The other way round, a waiter
        // could lock the file, pass the identity check and then lose the name, letting another
        // caller lock a new file beside it.
        if (fd_ >= 0) {
            ::unlink(path_.c_str());
            ::close(fd_);
        }
    }

  private:
    // Takes over a descriptor that is already locked.
    DownloadLock(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    fs::path path_;
};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// A missing file and one that is not regular both count as 0 bytes, which run takes as nothing to
// resume.
std::uint64_t file_size_or_zero(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The validator (a strong ETag or a Last-Modified date) of the file version a
// ".part" file holds, kept beside it; a part without one is never resumed.
std::optional<std::string> read_version(const fs::path& p) {
    const Result<int> opened = open_regular_file(p);
    if (!opened.ok()) return std::nullopt;
    const int fd = *opened;
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // A read that fills the buffer may have been cut, so it is refused. answer_version keeps its
    // values under 500 bytes, so records written here fit.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    std::string v(buf, static_cast<size_t>(n));
    // The text goes into an If-Range header line, where a line break would start another header.
    if (v.find_first_of("\r\n") != std::string::npos || !is_valid_utf8(v)) return std::nullopt;
    return v;
}

bool write_version(const fs::path& p, const std::string& v) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A short write counts as failure, since a cut validator would match no version.
    bool ok = ::write(fd, v.data(), v.size()) == static_cast<ssize_t>(v.size());
    // close stands on the left of && so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A SHA-256 announced by an ETag-like header value ("<64 hex digits>"): the hub
// sends one for files kept in large-file storage.
std::optional<std::string> announced_sha256(std::string_view v) {
    // A weak tag does not promise identical bytes, so it is not taken as a content hash.
    if (starts_with_ci(v, "w/")) return std::nullopt;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (!is_hex64(v)) return std::nullopt;
    std::string out(v);
    // verify compares the hashes as plain text, so the server's letter case must not matter.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// One attempt: a GET (following redirects by hand) whose body goes to the
// partial file.
class Attempt {
  public:
    // The escaped name is for messages; files are reached through `part`. version_path_ is built
    // from the member part_, not the moved-from parameter, so part_ must stay declared before it.
    Attempt(CURL* curl, std::string_view file_name, fs::path part, bool quiet)
        : curl_(curl),
          file_name_(escape_controls(file_name)),
          part_(std::move(part)),
          version_path_(part_.string() + ".version"),
          quiet_(quiet) {}
    // Closes the part on the paths that return before finish has closed it, such as a transfer
    // that breaks off.
    ~Attempt() { close_file(); }

    // The last HTTP status the server answered with (0: none).
    long http_status() const { return status_; }

    // Success: the partial file holds the whole file.
    Status run(const std::string& url) {
        resume_ = file_size_or_zero(part_);
        // Only a part whose file version is known is resumed, and only while the
        // server still has that version (If-Range); anything else starts over.
        version_ = read_version(version_path_);
        if (!version_) resume_ = 0;
        std::optional<std::string> token;
        if (const char* t = std::getenv("HF_TOKEN"); t != nullptr && is_valid_utf8(t)) {
            if (std::strpbrk(t, "\r\n") == nullptr) {
                token = std::string(t);
            } else {
                // A line break would smuggle a header into the request.
                VEMRIX_WARN("vemrix_transformers::models::registry",
                            "HF_TOKEN holds a line break and is not sent");
            }
        }
        // `current` moves along the redirects while `url` stays, because perform compares the two
        // to decide about the token.
        std::string current = url;
        for (int hop = 0;; ++hop) {
            reset_response();
            VEMRIX_TRY_STATUS(perform(current, url, token));
            // A redirect status without a usable target leaves the loop too; finish then reports
            // it as an HTTP error through begin_body.
            if (status_ >= 300 && status_ < 400 && status_ != 304) {
                char* next = nullptr;
                if (curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
                    next != nullptr) {
                    if (hop >= kMaxRedirects) {
                        return make_error("Failed to download {}: too many redirects", file_name_);
                    }
                    // Copies the text: `next` points into the curl handle, and the next perform
                    // resets that handle.
                    current = next;
                    continue;
                }
            }
            break;
        }
        return finish();
    }

  private:
    // Clears what belongs to one answer. sha256_ is kept, so a hash announced before a redirect
    // still applies to the file that arrives after it.
    void reset_response() {
        status_ = 0;
        content_length_.reset();
        content_range_.reset();
        began_ = false;
        error_.reset();
    }

    Status perform(const std::string& url, const std::string& original,
                   const std::optional<std::string>& token) {
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        auto add = [&](const std::string& h) {
            curl_slist* n = curl_slist_append(headers.get(), h.c_str());
            // curl_slist_append returns the head of the list, usually the pointer already owned.
            // Without the release, reset would free the list just extended. On null the old list
            // stays owned.
            if (n != nullptr) {
                (void)headers.release();
                headers.reset(n);
            }
        };
        // The token goes only to the hub's own origin, never to a host a
        // redirect points at.
        if (token && same_origin(url, original)) add("Authorization: Bearer " + *token);
        // resume_ above 0 implies that version_ is set, since run zeroes resume_ without one. With
        // 1000 bytes on disk the range is "bytes=1000-": offsets count from 0, so that is the
        // first missing byte.
        if (resume_ > 0) {
            add(fmt::format("Range: bytes={}-", resume_));
            add("If-Range: " + *version_);
        }

        // Drops the options of the previous hop or attempt but keeps the handle's open connections
        // for reuse.
        curl_easy_reset(curl_);
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        // run follows redirects itself so that each hop gets its own decision about the token and
        // the proxy.
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
        // A redirect to another scheme, such as file, makes the transfer fail.
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps curl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
        // There is no limit on the total time, as a large file may take hours. The transfer is
        // given up when it stays below 1 byte per second for 120 seconds.
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 120L);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        // Chosen per hop, because a redirect can change the scheme and with it the proxy variable.
        const ProxyChoice proxy = proxy_for_url(url, [](const char* n) { return std::getenv(n); });
        if (proxy.proxy) curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.proxy->c_str());
        if (proxy.no_proxy) curl_easy_setopt(curl_, CURLOPT_NOPROXY, proxy.no_proxy->c_str());

        const CURLcode rc = curl_easy_perform(curl_);
        // The header list and errbuf end with this call while the handle lives on, so it must not
        // keep pointers to them.
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
        long code = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
        if (code != 0) status_ = code;
        // Comes before the curl code: when on_body stops the transfer, curl reports just a write
        // error, while error_ holds the cause.
        if (error_) return *error_;
        if (rc != CURLE_OK) {
            return make_error("Failed to download {}: {}", file_name_,
                              errbuf[0] != '\0' ? std::string(trim_http_field(errbuf))
                                                : std::string(curl_easy_strerror(rc)));
        }
        return ok_status();
    }

    // Runs once per header line. The number in each substr is the length of the header name with
    // its colon: 15 for "content-length:".
    static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
        auto* self = static_cast<Attempt*>(self_ptr);
        const std::string_view line(data, size * n);
        // A status line starts a new answer. Interim answers or a proxy's reply can precede the
        // final one within a transfer, and their fields must not be taken for its own.
        if (starts_with_ci(line, "http/")) {
            self->content_length_.reset();
            self->content_range_.reset();
            self->etag_.reset();
            self->last_modified_.reset();
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // The three characters after the first space: "HTTP/1.1 206 Partial Content" gives
                // 206.
                auto code = parse_http_u64(line.substr(sp + 1, 3));
                if (code) self->status_ = static_cast<long>(*code);
            }
        } else if (starts_with_ci(line, "content-length:")) {
            self->content_length_ = parse_http_u64(trim_http_field(line.substr(15)));
        } else if (starts_with_ci(line, "content-range:")) {
            self->content_range_ = parse_content_range(trim_http_field(line.substr(14)));
        } else if (starts_with_ci(line, "etag:")) {
            self->etag_ = std::string(trim_http_field(line.substr(5)));
            self->note_hash(*self->etag_);
        } else if (starts_with_ci(line, "x-linked-etag:")) {
            self->note_hash(trim_http_field(line.substr(14)));
        } else if (starts_with_ci(line, "last-modified:")) {
            self->last_modified_ = std::string(trim_http_field(line.substr(14)));
        }
        // Any other count would make curl abort the transfer.
        return size * n;
    }

    // The first hash announced along the redirect chain (the hub's own answer
    // comes first) is the one the file must have.
    void note_hash(std::string_view v) {
        if (!sha256_) sha256_ = announced_sha256(v);
    }

    // The validator of the answer being written, safe to send back in If-Range.
    std::optional<std::string> answer_version() const {
        auto usable = [](const std::string& v) {
            // The limit of 500 stays below the 512-byte buffer in read_version.
            return !v.empty() && v.size() < 500 && v.find_first_of("\r\n") == std::string::npos &&
                   is_valid_utf8(v);
        };
        // If-Range needs a strong validator, so a weak tag is passed over: W/"abc" together with a
        // date gives the date.
        if (etag_ && !starts_with_ci(*etag_, "w/") && usable(*etag_)) return etag_;
        if (last_modified_ && usable(*last_modified_)) return last_modified_;
        return std::nullopt;
    }

    // The body of a redirect is no part of the file, and a 416 is left for finish, which may find
    // the part already complete. Neither must reach begin_body from on_body, which would fail the
    // attempt.
    bool ignoring_body() const { return (status_ >= 300 && status_ < 400) || status_ == 416; }

    static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
        auto* self = static_cast<Attempt*>(self_ptr);
        const size_t len = size * n;
        if (self->ignoring_body()) return len;
        // Waits for the first body bytes because by then the headers of the final answer have been
        // read.
        if (!self->began_) {
            auto st = self->begin_body();
            if (!st.ok()) {
                self->error_ = std::move(st).error();
                // A count below `len` makes curl stop; perform then returns error_.
                return 0;
            }
        }
        size_t done = 0;
        // write may take fewer bytes than offered, so the rest is offered again from `done`.
        while (done < len) {
            ssize_t w = ::write(self->fd_, data + done, len - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                self->error_ = Error(
                    w < 0 ? errno_text("cannot write", self->part_)
                          : fmt::format("cannot write {}: no byte written", self->part_.string()));
                return 0;
            }
            done += static_cast<size_t>(w);
        }
        self->received_ += len;
        // last_reported_ never exceeds received_, so the difference cannot wrap.
        if (!self->quiet_ && self->received_ - self->last_reported_ >= download_progress_step()) {
            self->print_progress();
            self->last_reported_ = self->received_;
        }
        return len;
    }

    void print_progress() const {
        const double got = static_cast<double>(received_) / 1e9;
        // 2.5e9 of 10e9 bytes prints "25% (2.5 / 10.0 GB)". An unknown or zero length gets the
        // short form, which also avoids a division by zero.
        if (expected_ && *expected_ > 0) {
            const double total = static_cast<double>(*expected_) / 1e9;
            fmt::print(stderr, "    {} {:.0f}% ({:.1f} / {:.1f} GB)\n", file_name_,
                       static_cast<double>(received_) / static_cast<double>(*expected_) * 100.0,
                       got, total);
        } else {
            fmt::print(stderr, "    {} {:.1f} GB\n", file_name_, got);
        }
    }

    // The answer is known: check it and open the partial file.
    Status begin_body() {
        began_ = true;
        // Refused before the part is opened, so an error page never lands in it and the bytes
        // already there remain for the next attempt.
        if (status_ < 200 || status_ > 299) {
            return make_error("Failed to download {}: HTTP {} {}", file_name_, status_,
                              http_reason_phrase(status_));
        }
        if (status_ != 206) {
            // A fresh start (or the server ignored the range, or the file
            // changed): the part restarts and records the version it holds.
            resume_ = 0;
            std::error_code ec;
            // Removed even if this answer has no usable validator: an old record must not vouch
            // for new bytes. Such a part has no record, so a later attempt starts at byte 0.
            fs::remove(version_path_, ec);
            if (auto v = answer_version(); v && !write_version(version_path_, *v)) {
                return Error(errno_text("cannot write", version_path_));
            }
        } else {
            // Appending a part that starts elsewhere would corrupt the file.
            const bool starts_right =
                content_range_ ? content_range_->start == resume_ : resume_ == 0;
            // With 1000 bytes on disk, "bytes 900-1999/2000" is refused, as appending it would
            // repeat bytes 900 to 999. An answer without Content-Range passes only when nothing is
            // being resumed.
            if (!starts_right) {
                return make_error("Failed to download {}: partial answer does not start at byte {}",
                                  file_name_, resume_);
            }
            // A server that ignores If-Range answers with a range of whatever
            // version it now has: its validator shows it, and the part starts over.
            const auto now = answer_version();
            if (version_ && now && *now != *version_) {
                ::truncate(part_.c_str(), 0);
                std::error_code ec;
                fs::remove(version_path_, ec);
                return make_error(
                    "Failed to download {}: the file changed on the server since its partial "
                    "download began",
                    file_name_);
            }
        }
        if (content_length_) {
            if (*content_length_ > UINT64_MAX - resume_) {
                return make_error("Failed to download {}: announced length {} is out of range",
                                  file_name_, *content_length_);
            }
            // The length of a partial answer counts just the rest: 1000 bytes on disk and 4000
            // announced make 5000. Without a Content-Length, expected_ stays empty and finish has
            // no length to compare.
            expected_ = *content_length_ + resume_;
        }
        received_ = resume_;
        last_reported_ = resume_;
        // Relies on resume_ being 0 for every answer but a 206: appending keeps the old bytes, the
        // other mode drops them.
        const int flags = resume_ > 0 ? (O_WRONLY | O_APPEND | O_CLOEXEC)
                                      : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
        fd_ = ::open(part_.c_str(), flags, 0666);
        if (fd_ < 0) return Error(errno_text("cannot open", part_));
        return ok_status();
    }

    Status finish() {
        if (status_ == 416 && resume_ > 0) {
            // The range starts at or past the end: a partial file that already
            // holds the whole file is complete; anything else starts over.
            if (content_range_ && content_range_->total && *content_range_->total == resume_) {
                return verify();
            }
            ::truncate(part_.c_str(), 0);
            return make_error("Failed to download {}: HTTP {} {}", file_name_, status_,
                              http_reason_phrase(status_));
        }
        // An empty file brings no body callback, so its part is created here. Statuses whose body
        // was ignored also arrive here and get their HTTP error.
        if (!began_) VEMRIX_TRY_STATUS(begin_body());
        // Flushed before the rename, so that after a crash the final name does not stand for data
        // that never reached the disk. EINVAL comes from files that do not support syncing.
        if (::fsync(fd_) != 0 && errno != EINVAL) return Error(errno_text("cannot flush", part_));
        // The part and its record stay in place, so the next attempt can resume from what has
        // arrived.
        if (expected_ && received_ != *expected_) {
            return make_error("incomplete download of {}: got {} of {} bytes", file_name_,
                              received_, *expected_);
        }
        // Some file systems report a failed write only at close.
        if (!close_file()) return Error(errno_text("cannot close", part_));
        return verify();
    }

    // The whole part against the hash the hub announced, if any. A mismatch
    // discards the part so that the next attempt starts over.
    Status verify() {
        if (!sha256_) return ok_status();
        // Reads the whole part back from disk, so bytes kept from earlier runs are covered too.
        auto got = sha256_file_hex(part_);
        if (!got) return Error(errno_text("cannot read", part_));
        if (*got == *sha256_) return ok_status();
        ::truncate(part_.c_str(), 0);
        std::error_code ec;
        fs::remove(version_path_, ec);
        return make_error("Failed to download {}: content does not match its SHA-256 {}",
                          file_name_, *sha256_);
    }

    bool close_file() {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        // Cleared even when close fails: the number may already belong to another file, and the
        // destructor must not close that one.
        fd_ = -1;
        return rc == 0;
    }

    // Borrowed: fetch_to_destination owns the handle, which must outlive the attempt.
    CURL* curl_;
    std::string file_name_;
    fs::path part_;
    fs::path version_path_;
    bool quiet_;
    // The validator of the part as found on disk; etag_ and last_modified_ describe the latest
    // answer.
    std::optional<std::string> version_;
    std::optional<std::string> etag_, last_modified_, sha256_;
    int fd_ = -1;
    long status_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::optional<ContentRange> content_range_;
    bool began_ = false;
    // Carries a failure out of on_body, which can return no more than a byte count to curl.
    std::optional<Error> error_;
    std::uint64_t resume_ = 0;
    // Length of the part so far, resumed bytes included, so it compares directly with expected_.
    std::uint64_t received_ = 0;
    std::uint64_t last_reported_ = 0;
    std::optional<std::uint64_t> expected_;
};

}  // namespace

namespace {

// What the downloader does with a 404 or 410 answer: a failed attempt like any
// other (the file must exist), or the final word on an optional file.
enum class NotFoundAnswer { Retry, Final };

// download_file; with NotFoundAnswer::Final a 404 or 410 answer ends the call
// at once with its error and sets `*not_found`.
Status fetch_to_destination(const fs::path& folder, std::string_view file_name,
                            const std::string& url, bool quiet, NotFoundAnswer answer,
                            bool* not_found) {
    // Checked before the name is joined to the folder, since a separator in it could lead outside.
    if (!is_safe_file_name(file_name)) {
        return make_error("refusing to download '{}': not a plain file name",
                          escape_controls(file_name));
    }
    const fs::path dest = folder / std::string(file_name);
    // A file that is already there costs no lock file and no request.
    if (exists_following_links(dest)) return ok_status();

    const fs::path part = folder / (std::string(file_name) + ".part");
    // Held until the function returns, so it covers the rename and the waits between attempts as
    // well.
    VEMRIX_TRY(DownloadLock lock,
               DownloadLock::acquire(folder / (std::string(file_name) + ".part.lock")));
    // Another caller may have finished the file while this one waited.
    if (exists_following_links(dest)) return ok_status();

    global_curl_init();
    // Shared by the attempts, which lets a retry reuse a connection.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    const std::string shown = escape_controls(file_name);
    if (!curl) return make_error("Failed to download {}: cannot create HTTP client", shown);

    for (int attempt = 1;; ++attempt) {
        long http_status = 0;
        // The inner scope destroys the Attempt, and so closes the part, before a retry or the
        // rename; the status has to be copied out first.
        Status st = [&] {
            Attempt a(curl.get(), file_name, part, quiet);
            Status r = a.run(url);
            http_status = a.http_status();
            return r;
        }();
        if (st.ok()) break;
        if (answer == NotFoundAnswer::Final && (http_status == 404 || http_status == 410)) {
            if (not_found != nullptr) *not_found = true;
            return st;
        }
        // The last failure returns without a wait.
        if (attempt >= kDownloadAttempts) return st;
        if (!quiet) {
            fmt::print(stderr, "    {} interrupted ({}); retry {}/{}\n", shown,
                       st.error().message(), attempt, kDownloadAttempts);
        }
        // The wait grows with each failure: 1, 2, 3 and 4 units after the first four attempts.
        std::this_thread::sleep_for(download_retry_unit() * attempt);
    }
    std::error_code ec;
    // Both names are in one folder, so the rename is atomic: another process sees no file or the
    // complete one.
    fs::rename(part, dest, ec);
    if (ec)
        return make_error("cannot rename {} to {}: {}", escape_controls(part.string()),
                          escape_controls(dest.string()), ec.message());
    // The result is not looked at: a leftover record without its part has no effect, because run
    // finds 0 bytes to resume.
    fs::remove(part.string() + ".version", ec);
    return ok_status();
}

}  // namespace

Status download_file(const fs::path& folder, std::string_view file_name, const std::string& url,
                     bool quiet) {
    // The null pointer is allowed because Retry never reaches the line that writes through it.
    return fetch_to_destination(folder, file_name, url, quiet, NotFoundAnswer::Retry, nullptr);
}

Status download_optional_file(const fs::path& folder, std::string_view file_name,
                              const std::string& url, bool& not_on_hub) {
    // Cleared first, so the flag stays false on success and on failures other than the hub's 404
    // or 410.
    not_on_hub = false;
    return fetch_to_destination(folder, file_name, url, true, NotFoundAnswer::Final, &not_on_hub);
}

}  // namespace vemrix
