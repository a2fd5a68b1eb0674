// The first element's address of weights held as one of several kinds of
// storage (a variant of shared arrays and block matrices), for telling
// whether they still lie where they were read from.
#pragma once

#include <variant>

namespace vemrix {

template <typename Storage>
const void* storage_data(const Storage& storage) {
    return std::visit(
        [](const auto& p) -> const void* {
            if constexpr (requires { p->blocks; })
                return p->blocks.data();
            else
                return static_cast<const void*>(p->data());
        },
        storage);
}

}  // namespace vemrix
