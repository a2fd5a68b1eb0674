// ModelWarning: a note about a model that does not stop a task from using it
// (for example a base model given to chat).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vemrix {

enum class WarningLevel { Info, Warn, Important };

// "[info]", "[warn]", "[important]".
constexpr std::string_view warning_level_tag(WarningLevel level) {
    switch (level) {
        case WarningLevel::Info:
            return "[info]";
        case WarningLevel::Warn:
            return "[warn]";
        case WarningLevel::Important:
            return "[important]";
    }
    return "[info]";
}

struct ModelWarning {
    WarningLevel level = WarningLevel::Info;
    std::string message;

    // The level tag, one space, the message.
    std::string to_string() const {
        std::string out(warning_level_tag(level));
        out += ' ';
        out += message;
        return out;
    }
};

}  // namespace vemrix
