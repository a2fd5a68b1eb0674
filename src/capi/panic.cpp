/*
 * Turns whatever an exported function throws into last-error text, and can throw on demand to
 * exercise that path. The guards call maybe_force_panic inside their try block before the body, so
 * a forced stop takes the same route as a real one: record_panic, then panic_message. The list of
 * forced names is the only state kept here, fixed at its first use.
 */
#include "capi/panic.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace vemrix::capi {
namespace {

// Comma-separated exported names from VEMRIX_FORCE_PANIC, read once.
const std::string& forced_panic_names() {
    static const std::string names = [] {
        // The added commas let every name match as a whole entry: "a,b" becomes ",a,b,". An unset
        // variable gives an empty string, which turns the hook off.
        const char* v = std::getenv("VEMRIX_FORCE_PANIC");
        return v ? std::string(",") + v + "," : std::string();
    }();
    return names;
}

}  // namespace

std::string panic_message(std::exception_ptr payload) noexcept {
    try {
        try {
            // A null payload throws nothing and falls through to the fixed text below.
            if (payload) std::rethrow_exception(payload);
        } catch (const std::exception& e) {
            return e.what();
        } catch (const std::string& s) {
            return s;
        } catch (const char* s) {
            return s ? s : "non-string panic payload";
        } catch (...) {
        }
        return "non-string panic payload";
    } catch (...) {
        // Copying the message can itself throw, for instance when memory runs out; an empty text
        // then keeps the noexcept promise.
        return {};
    }
}

void maybe_force_panic(const char* function) {
    const std::string& names = forced_panic_names();
    if (names.empty()) return;
    // With its commas, "vemrix_searcher_search" does not match an entry
    // "vemrix_searcher_search_with_options".
    std::string key = std::string(",") + function + ",";
    if (names.find(key) == std::string::npos) return;
    // The extra entry "non-string" makes the stop an int, which reaches the catch-all branch of
    // panic_message.
    if (names.find(",non-string,") != std::string::npos) throw 42;
    throw std::runtime_error("forced stop");
}

void record_panic(const char* function, std::exception_ptr payload) noexcept {
    try {
        set_last_error(std::string("panic in ") + function + ": " + panic_message(payload));
    } catch (...) {
    }
}

}  // namespace vemrix::capi
