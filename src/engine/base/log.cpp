#include "engine/base/log.h"

#include <atomic>

namespace vemrix::log {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_has_sink{false};

std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(g_sink_mu);
    return g_sink;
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

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(g_sink_mu);
    g_has_sink.store(sink != nullptr, std::memory_order_release);
    std::swap(g_sink, sink);
    return sink;
}

bool enabled(Level level, std::string_view target) {
    if (!g_has_sink.load(std::memory_order_acquire)) return false;
    auto sink = current_sink();
    return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
    auto sink = current_sink();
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

ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace vemrix::log
