// The chat handle: construction, whole and streamed replies (also after a
// host-kept history), the model's name and context size, and its release.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/cancel_token.h"
#include "capi/chat_handles.h"
#include "capi/error.h"
#include "capi/generation_config.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/strings.h"
#include "capi/task_config.h"

// Lets a host talk to a chat model through an opaque handle, with failures coming back as codes.
// An exported call enters a guard, rejects bad pointers and text, then does its model work inside
// the shared runtime. Whole replies leave through hand_reply as a string copy, streamed ones piece
// by piece through deliver_stream. The history variants first turn the host's parallel arrays into
// a message list with read_history. That list lives for one call, so the host resends earlier
// turns each time. Freeing the handle first clears the link its conversations share, then deletes
// the chat.
static_assert(sizeof(VemrixChatConfig) == 48, "VemrixChatConfig is a 48-byte record");
static_assert(offsetof(VemrixChatConfig, cache_dir) == 8);
static_assert(offsetof(VemrixChatConfig, system_prompt) == 32);
static_assert(offsetof(VemrixChatConfig, mode) == 40);
static_assert(offsetof(VemrixChatConfig, quiet) == 44);

namespace vemrix::capi {

// The settings are copied by name between two separate types, so one added to the config record
// must also be added here or the host's value is lost.
GenerationOverrides call_overrides(const VemrixGenerationConfig* config) {
    const CallGenerationOverrides c = read_generation_config(config);
    GenerationOverrides o;
    o.temperature = c.temperature;
    o.top_k = c.top_k;
    o.top_p = c.top_p;
    o.min_p = c.min_p;
    o.repetition_penalty = c.repetition_penalty;
    o.max_new_tokens = c.max_new_tokens;
    o.do_sample = c.do_sample;
    return o;
}

VemrixErrorCode hand_reply(const ChatResult<std::string>& reply, char** out) {
    if (!reply.ok()) {
        *out = nullptr;
        return fail(reply.error());
    }
    // A C string ends at its first NUL, so "ab\0cd" would reach the host as "ab"; such a reply is
    // refused before a copy is made.
    if (reply.value().find('\0') != std::string::npos)
        return fail(VEMRIX_ERROR_INFERENCE_FAILED, "Response contained null byte");
    *out = to_owned_cstr(reply.value());
    return VEMRIX_OK;
}

// `roles` and `contents` are read in step, `count` entries each, and with a count of 0 neither is
// touched. The first bad entry decides the code, and inside an entry the text is judged before the
// role. `out` is usable only after VEMRIX_OK, as an early return can leave part of the list in it.
VemrixErrorCode read_history(const VemrixRole* roles, const char* const* contents, size_t count,
                             std::vector<Message>& out) {
    out.clear();
    for (size_t i = 0; i < count; ++i) {
        if (contents[i] == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const auto text = take_cstr(contents[i]);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        switch (roles[i]) {
            case VEMRIX_ROLE_SYSTEM:
                // User A, assistant B, system S, user C gives the list S, C: a system entry drops
                // what came before it, so the list holds at most one system message, always in
                // front.
                out.clear();
                out.push_back(Message{std::string(*text), Role::System});
                break;
            case VEMRIX_ROLE_USER:
                out.push_back(Message{std::string(*text), Role::User});
                break;
            case VEMRIX_ROLE_ASSISTANT:
                out.push_back(Message{std::string(*text), Role::Assistant});
                break;
            default:
                out.clear();
                return fail(VEMRIX_ERROR_INVALID_CONFIG, fmt::format("Invalid role: {}", roles[i]));
        }
    }
    return VEMRIX_OK;
}

// Hosts written in other languages return the callback's byte as they like;
// only its lowest bit counts, so the byte is read as such and not as a C++
// bool (whose other values the compiler may treat as true or as false).
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
static bool
stream_callback_continues(VemrixStreamCallback callback, const char* piece, void* user_data) {
    using RawCallback = unsigned char (*)(const char*, void*);
    // Through the generic function pointer type, which any function pointer converts to.
    const auto raw = reinterpret_cast<RawCallback>(reinterpret_cast<void (*)()>(callback));
    // A returned 1 or 3 means go on, 0 or 2 means stop.
    return (raw(piece, user_data) & 1u) != 0;
}

// Pulls one item at a time and hands its text to the host before asking for the next, so a slow
// callback holds up the loop. Cancelling, a callback that asks to stop and a finished reply all
// return the same success, which callers cannot tell apart.
ChatResult<void> deliver_stream(const Chat& chat, const std::vector<Message>& messages,
                                const GenerationOverrides& call, VemrixStreamCallback callback,
                                void* user_data, const VemrixCancelToken* token,
                                std::string* reply) {
    GeneratorStream stream = chat.generator().stream(chat.render_prompt(messages), call);
    // A generation that could not start is that failure, whatever the token says.
    if (const GeneratorError* failed = stream.start_failure())
        return ChatError::GenerationFailed(failed->to_error());
    std::string piece;
    while (auto item = stream.next()) {
        // A set token stops the delivery of pieces; it does not hide a failure,
        // which is reported whenever it arrives (at the first step as later).
        if (!item->ok()) return ChatError::GenerationFailed(item->error().to_error());
        // Read once per item, so a cancel takes effect when the next piece arrives, and that piece
        // is neither appended nor delivered.
        if (cancel_requested(token)) return {};
        const std::string& text = item->value().text;
        // Appended before the callback runs, so the piece at which the host stops is still part of
        // `reply`.
        if (reply != nullptr) *reply += text;
        // The host would see such a piece cut short, so it is left out and the stream goes on.
        if (text.find('\0') != std::string::npos) continue;
        piece.assign(text);  // a NUL-terminated copy, valid while the callback runs
        bool more = false;
        {
            // The braces end this scope as soon as the callback returns, before the next item is
            // pulled.
            CallbackScope in_callback;
            more = stream_callback_continues(callback, piece.c_str(), user_data);
        }
        if (!more) return {};
    }
    return {};
}

}  // namespace vemrix::capi

namespace {

using vemrix::GenerationOverrides;
using vemrix::Message;
namespace capi = vemrix::capi;

}  // namespace

extern "C" {

VEMRIX_API VemrixErrorCode vemrix_chat_new(const VemrixChatConfig* config,
                                           VemrixChat** out) noexcept {
    return capi::ffi_guard("vemrix_chat_new", [&]() -> VemrixErrorCode {
        if (out == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        // A NULL config falls back to defaults whose model_name is NULL, so it ends in the
        // INVALID_CONFIG just below.
        const VemrixChatConfig cfg = config ? *config : vemrix_chat_config_default();
        if (cfg.model_name == nullptr)
            return capi::fail(VEMRIX_ERROR_INVALID_CONFIG, "model_name is required");
        const auto model = capi::take_cstr(cfg.model_name);
        if (!model) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&]() -> VemrixErrorCode {
            vemrix::ChatBuilder builder{std::string(*model)};
            // Only modes 1 and 2 pass through; another value, say 7, becomes 0 instead of an
            // error.
            builder.device(capi::device_from_record(cfg.device))
                .mode(vemrix::chat_mode_from_int(cfg.mode == 1   ? 1
                                                 : cfg.mode == 2 ? 2
                                                                 : 0))
                .quiet(cfg.quiet != 0);
            // A NULL field leaves the builder's own setting in place, and text that is not UTF-8
            // ends the call before build() runs.
            if (cfg.cache_dir != nullptr) {
                const auto dir = capi::take_cstr(cfg.cache_dir);
                if (!dir) return VEMRIX_ERROR_INVALID_UTF8;
                builder.cache_dir(std::string(*dir));
            }
            if (cfg.system_prompt != nullptr) {
                const auto prompt = capi::take_cstr(cfg.system_prompt);
                if (!prompt) return VEMRIX_ERROR_INVALID_UTF8;
                builder.system_prompt(std::string(*prompt));
            }
            auto chat = builder.build();
            // No failure path here writes `*out`, so the host must go by the returned code.
            if (!chat.ok()) return capi::fail(chat.error());
            *out = new VemrixChat(std::move(chat).value());
            return VEMRIX_OK;
        });
    });
}

// Arguments refused up front leave `*out` alone, while a failed generation sets it to NULL through
// hand_reply.
VEMRIX_API VemrixErrorCode vemrix_chat_send(const VemrixChat* chat, const char* message,
                                            const VemrixGenerationConfig* config,
                                            char** out) noexcept {
    return capi::ffi_guard("vemrix_chat_send", [&]() -> VemrixErrorCode {
        if (chat == nullptr || message == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        const auto text = capi::take_cstr(message);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&] {
            return capi::hand_reply(chat->chat.send(*text, capi::call_overrides(config)), out);
        });
    });
}

VEMRIX_API VemrixErrorCode vemrix_chat_send_with_history(
    const VemrixChat* chat, const VemrixRole* roles, const char* const* contents, size_t count,
    const char* message, const VemrixGenerationConfig* config, char** out) noexcept {
    return capi::ffi_guard("vemrix_chat_send_with_history", [&]() -> VemrixErrorCode {
        if (chat == nullptr || message == nullptr || out == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        // With a count of 0 both arrays may be NULL, because read_history never looks at them.
        if (count > 0 && (roles == nullptr || contents == nullptr))
            return VEMRIX_ERROR_NULL_POINTER;
        const auto text = capi::take_cstr(message);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        std::vector<Message> history;
        // The whole history is converted before the runtime is entered, so one bad entry costs no
        // generation.
        if (auto code = capi::read_history(roles, contents, count, history); code != VEMRIX_OK)
            return code;
        return capi::shared_runtime().block_on([&] {
            return capi::hand_reply(
                chat->chat.send_with_history(history, *text, capi::call_overrides(config)), out);
        });
    });
}

VEMRIX_API VemrixErrorCode vemrix_chat_stream(const VemrixChat* chat, const char* message,
                                              const VemrixGenerationConfig* config,
                                              VemrixStreamCallback callback, void* user_data,
                                              const VemrixCancelToken* cancel_token) noexcept {
    return capi::ffi_guard("vemrix_chat_stream", [&]() -> VemrixErrorCode {
        if (chat == nullptr || message == nullptr || callback == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        const auto text = capi::take_cstr(message);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&] {
            const GenerationOverrides call = capi::call_overrides(config);
            // Starts from the chat's own opening messages and puts the user's message last.
            vemrix::Conversation list{chat->chat.initial_messages()};
            list.push_user(*text);
            auto streamed = capi::deliver_stream(chat->chat, list.messages, call, callback,
                                                 user_data, cancel_token, nullptr);
            return capi::result_code(streamed);
        });
    });
}

VEMRIX_API VemrixErrorCode vemrix_chat_stream_with_history(
    const VemrixChat* chat, const VemrixRole* roles, const char* const* contents, size_t count,
    const char* message, const VemrixGenerationConfig* config, VemrixStreamCallback callback,
    void* user_data, const VemrixCancelToken* cancel_token) noexcept {
    return capi::ffi_guard("vemrix_chat_stream_with_history", [&]() -> VemrixErrorCode {
        if (chat == nullptr || message == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        if (count > 0 && (roles == nullptr || contents == nullptr))
            return VEMRIX_ERROR_NULL_POINTER;
        if (callback == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        const auto text = capi::take_cstr(message);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        std::vector<Message> history;
        if (auto code = capi::read_history(roles, contents, count, history); code != VEMRIX_OK)
            return code;
        return capi::shared_runtime().block_on([&] {
            const GenerationOverrides call = capi::call_overrides(config);
            // The host's history replaces the initial_messages() start of vemrix_chat_stream; the
            // new message still goes last.
            vemrix::Conversation list{chat->chat.render_messages(history)};
            list.push_user(*text);
            auto streamed = capi::deliver_stream(chat->chat, list.messages, call, callback,
                                                 user_data, cancel_token, nullptr);
            return capi::result_code(streamed);
        });
    });
}

VEMRIX_API size_t vemrix_chat_model_name(const VemrixChat* chat, char* buf, size_t cap) noexcept {
    return capi::ffi_guard("vemrix_chat_model_name", size_t{0}, [&]() -> size_t {
        if (chat == nullptr) return 0;
        return capi::copy_name_counting_bytes(chat->chat.model_name(), buf, cap);
    });
}

VEMRIX_API size_t vemrix_chat_context_size(const VemrixChat* chat) noexcept {
    return capi::ffi_guard("vemrix_chat_context_size", size_t{0}, [&]() -> size_t {
        if (chat == nullptr) return 0;
        return chat->chat.context_size();
    });
}

// Nothing here waits for other calls, so the host must let sends and streams on this handle finish
// first. NULL is accepted.
VEMRIX_API void vemrix_chat_free(VemrixChat* chat) noexcept {
    // The conversations are detached first: from then on they see no chat.
    // A stop inside the guard still ends with the handle released.
    VemrixChat* owned = chat;
    capi::ffi_guard_void("vemrix_chat_free", [&] {
        if (owned == nullptr) return;
        owned->link->chat.store(nullptr, std::memory_order_release);
        // The exchange empties `owned` before the destructor runs, so the fallback below cannot
        // delete the same handle twice.
        delete std::exchange(owned, nullptr);
    });
    // Non-NULL only when the guard stopped before the exchange; the link is cleared again because
    // that step may not have run.
    if (owned != nullptr) {
        owned->link->chat.store(nullptr, std::memory_order_release);
        delete owned;
    }
}

}  // extern "C"
