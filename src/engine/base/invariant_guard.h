// Turns a broken-invariant stop (InvariantError, also one thrown on a worker
// of the pool and carried back by it) into an error value, so that a model
// operation reports it to its caller instead of ending the process.
#pragma once

#include <type_traits>
#include <utility>

#include "engine/base/error.h"
#include "engine/base/result.h"

namespace vemrix {

// f() returns a Result<T>; an InvariantError becomes Error("internal error: " + what).
template <typename F>
auto catch_invariants(F&& f) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(f)();
    } catch (const InvariantError& e) {
        return Error(std::string("internal error: ") + e.what());
    }
}

}  // namespace vemrix
