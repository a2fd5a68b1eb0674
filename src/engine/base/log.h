// Logging facade: records with a level and a target naming the emitting
// module. The library installs no sink; a host (or a test) may install one.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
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
};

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
