// Logging facade: records with a level and a target naming the emitting
// module, handed to one process-wide sink.
//
// Until a host (or a test) installs its own, the sink is a StreamSink on
// standard error whose level the environment variable VEMRIX_LOG chooses,
// read once when the facade is first used: "off", "error", "warn", "info",
// "debug" or "trace" (letter case and surrounding spaces ignored); unset,
// empty or anything else means "warn" (an unknown value is reported once).
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemrix::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string target;
    std::string message;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Whether records of this level and target are wanted at all (checked
    // before a message is formatted).
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Record& record) = 0;
    // The most detailed level this sink may ever want (none: it wants no
    // record); levels above it are refused without asking `enabled`.
    virtual std::optional<Level> max_level() const { return Level::Trace; }
};

// The maximum level a VEMRIX_LOG value names: none for "off", Warn for an
// unset (nullptr), empty or unknown value. `known` (optional) tells whether
// the value was one of the six names (an unset or empty value counts as known).
std::optional<Level> level_from_setting(const char* text, bool* known = nullptr);

// Writes every record up to `max_level` as one line to `out`:
// "[LEVEL target] message", line breaks and other control characters inside
// the message written as escapes ("\n", "\x1b"), so one record is one line.
class StreamSink : public Sink {
public:
    explicit StreamSink(std::optional<Level> max_level, std::FILE* out = stderr)
        : max_level_(max_level), out_(out) {}
    bool enabled(Level level, std::string_view) const override {
        return max_level_ && level <= *max_level_;
    }
    void write(const Record& record) override;
    std::optional<Level> max_level() const override { return max_level_; }

    // The line `write` prints for `record`, line break included.
    static std::string format_line(const Record& record);

private:
    std::optional<Level> max_level_;
    std::FILE* out_;
    std::mutex mu_;
};

// A new sink as the process starts with it: a StreamSink on standard error at
// the level of `setting` (the text of VEMRIX_LOG; nullptr when unset), or
// none for "off".
std::shared_ptr<Sink> make_default_sink(const char* setting);

// Installs `sink` (nullptr removes it) and returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

// A sink that keeps every record at or below `max_level`, for tests.
class CapturingSink : public Sink {
public:
    explicit CapturingSink(Level max_level = Level::Trace) : max_level_(max_level) {}
    bool enabled(Level level, std::string_view) const override { return level <= max_level_; }
    void write(const Record& record) override;
    std::optional<Level> max_level() const override { return max_level_; }
    std::vector<Record> records() const;
    // Records whose message contains `needle`.
    size_t count_containing(std::string_view needle) const;
    void clear();

private:
    Level max_level_;
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

// Installs a capturing sink for the lifetime of the guard, then restores the previous one.
class ScopedCapture {
public:
    explicit ScopedCapture(Level max_level = Level::Trace);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CapturingSink& sink() { return *sink_; }

private:
    std::shared_ptr<CapturingSink> sink_;
    std::shared_ptr<Sink> previous_;
};

template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vemrix::log

#define VEMRIX_LOG(level, target, ...) ::vemrix::log::logf(level, target, __VA_ARGS__)
#define VEMRIX_ERROR(target, ...) VEMRIX_LOG(::vemrix::log::Level::Error, target, __VA_ARGS__)
#define VEMRIX_WARN(target, ...) VEMRIX_LOG(::vemrix::log::Level::Warn, target, __VA_ARGS__)
#define VEMRIX_INFO(target, ...) VEMRIX_LOG(::vemrix::log::Level::Info, target, __VA_ARGS__)
#define VEMRIX_DEBUG(target, ...) VEMRIX_LOG(::vemrix::log::Level::Debug, target, __VA_ARGS__)
#define VEMRIX_TRACE(target, ...) VEMRIX_LOG(::vemrix::log::Level::Trace, target, __VA_ARGS__)
