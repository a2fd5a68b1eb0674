/*
 * Passes log records that clear a level filter to one process-wide sink, which can be replaced at
 * run time. A record first meets a lock-free comparison with a cached maximum, then the sink's own
 * `enabled`, and last the sink's `write`. The facade's mutex is released before those two sink
 * calls, so a slow sink does not hold up a replacement. The stream and capturing sinks guard their
 * output and records with mutexes of their own.
 */
#include "engine/base/log.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

namespace vemrix::log {
namespace {

// The facade's process-wide state. Made on first use and never destroyed, so
// that threads still logging while the process exits find it intact.
struct LogFacadeState {
    std::mutex mu;
    std::shared_ptr<Sink> sink;
    // The installed sink's max_level as a number (0: it wants nothing), read
    // without the lock to refuse most records cheaply.
    std::atomic<int> max_level{0};
};

// The callers cache this number at installation, so a sink that later changes its `max_level` goes
// unnoticed until it is installed again.
int log_level_number(const std::shared_ptr<Sink>& sink) {
    if (!sink) return 0;
    const std::optional<Level> max = sink->max_level();
    return max ? static_cast<int>(*max) : 0;
}

LogFacadeState& log_facade_state() {
    // Concurrent first callers wait for this initializer. It must not log through the facade,
    // which would re-enter the unfinished initialization; the warning below therefore goes
    // straight to the sink.
    static LogFacadeState* const state = [] {
        auto* s = new LogFacadeState;
        const char* setting = std::getenv("VEMRIX_LOG");
        bool known = true;
        (void)level_from_setting(setting, &known);
        s->sink = make_default_sink(setting);
        s->max_level.store(log_level_number(s->sink), std::memory_order_release);
        // `known` turns false only for non-null text, so `setting` can be formatted here.
        if (!known && s->sink) {
            s->sink->write(Record{Level::Warn, "vemrix::log",
                                  fmt::format("VEMRIX_LOG=\"{}\" names no level (off, error, "
                                              "warn, info, debug, trace); using warn",
                                              setting)});
        }
        return s;
    }();
    return *state;
}

// The returned copy keeps the sink alive while a caller uses it, even if `set_sink` replaces it
// meanwhile.
std::shared_ptr<Sink> current_sink() {
    LogFacadeState& st = log_facade_state();
    std::lock_guard lock(st.mu);
    return st.sink;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

// " Debug " is trimmed and lowered to "debug", giving Level::Debug; "verbose" gives Warn with
// `known` false.
std::optional<Level> level_from_setting(const char* text, bool* known) {
    if (known) *known = true;
    if (text == nullptr) return Level::Warn;
    std::string_view v(text);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v.empty()) return Level::Warn;
    std::string lower(v);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off") return std::nullopt;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    if (known) *known = false;
    return Level::Warn;
}

std::string StreamSink::format_line(const Record& record) {
    std::string line = fmt::format("[{} {}] ", level_name(record.level), record.target);
    line.reserve(line.size() + record.message.size() + 1);
    for (const char c : record.message) {
        // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get escaped as
        // control characters.
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if ((b < 0x20 && c != '\t') || b == 0x7F) {
            line += fmt::format("\\x{:02x}", b);
        } else {
            line += c;
        }
    }
    line += '\n';
    return line;
}

void StreamSink::write(const Record& record) {
    // Checked again for callers that reach the sink without the facade.
    if (!enabled(record.level, record.target)) return;
    const std::string line = format_line(record);
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

std::shared_ptr<Sink> make_default_sink(const char* setting) {
    const std::optional<Level> level = level_from_setting(setting);
    if (!level) return nullptr;
    return std::make_shared<StreamSink>(level, stderr);
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    LogFacadeState& st = log_facade_state();
    std::lock_guard lock(st.mu);
    // Runs the sink's `max_level` under the facade's lock, so that override must not log:
    // `current_sink` would lock the same mutex.
    st.max_level.store(log_level_number(sink), std::memory_order_release);
    std::swap(st.sink, sink);
    return sink;
}

bool enabled(Level level, std::string_view target) {
    LogFacadeState& st = log_facade_state();
    // With a maximum of Warn (2), Debug (4) stops here; with 0, even Error (1) does.
    if (static_cast<int>(level) > st.max_level.load(std::memory_order_acquire)) return false;
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
    LogFacadeState& st = log_facade_state();
    if (static_cast<int>(level) > st.max_level.load(std::memory_order_acquire)) return;
    auto sink = current_sink();
    // Repeated after `logf`'s check because the sink may have changed in between.
    if (!sink || !sink->enabled(level, target)) return;
    sink->write(Record{level, std::string(target), std::move(message)});
}

void CapturingSink::write(const Record& record) {
    std::lock_guard lock(mu_);
    records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

// Counts records, not occurrences; an empty needle matches each record.
size_t CapturingSink::count_containing(std::string_view needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : records_)
        if (r.message.find(needle) != std::string::npos) ++n;
    return n;
}

void CapturingSink::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

ScopedCapture::ScopedCapture(Level max_level)
    : sink_(std::make_shared<CapturingSink>(max_level)), previous_(set_sink(sink_)) {}

// Nested guards must end in reverse order, or an outer guard's sink could be reinstalled.
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace vemrix::log
