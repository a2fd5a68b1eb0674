// Conversation handles: a history kept by the library for one chat, whole
// and streamed turns over it, and its life after the chat is freed. Calls on
// one conversation take turns on its lock.
#include <mutex>
#include <string>
#include <string_view>

#include "capi/chat_handles.h"
#include "capi/error.h"
#include "capi/panic.h"
#include "capi/runtime.h"
#include "capi/strings.h"

namespace {

namespace capi = vemrix::capi;

// The conversation's chat, or nullptr once the chat is freed.
const vemrix::Chat* live_chat(const VemrixConversation* conversation) {
    // The link is read again in each turn because the chat may be freed between two calls. Acquire
    // ordering makes what a releasing store published visible before the pointer is used.
    return conversation->link->chat.load(std::memory_order_acquire);
}

// Shared by send and stream, so a freed chat gives the same text and the null-pointer code in
// both.
constexpr std::string_view kChatFreed = "Parent chat has been freed";

}  // namespace

extern "C" {

// The handle gets its own history and keeps the chat's link rather than a pointer to the chat. So
// it can outlive the chat: clear, len and free go on working, while send and stream report the
// freed chat. The caller owns the handle until it passes it to vemrix_chat_conversation_free.
VEMRIX_API VemrixErrorCode vemrix_chat_conversation_new(
    const VemrixChat* chat, VemrixConversation** out_conversation) noexcept {
    return capi::ffi_guard("vemrix_chat_conversation_new", [&]() -> VemrixErrorCode {
        if (chat == nullptr || out_conversation == nullptr) return VEMRIX_ERROR_NULL_POINTER;
        // The chat's own system prompt (even an empty one), never the template's default.
        *out_conversation = new VemrixConversation{chat->chat.new_conversation(), chat->link, {}};
        return VEMRIX_OK;
    });
}

VEMRIX_API VemrixErrorCode vemrix_chat_conversation_send(VemrixConversation* conversation,
                                                         const char* message,
                                                         const VemrixGenerationConfig* config,
                                                         char** out_reply) noexcept {
    return capi::ffi_guard("vemrix_chat_conversation_send", [&]() -> VemrixErrorCode {
        if (conversation == nullptr || message == nullptr || out_reply == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        // Taken before the link and the history are read and held until the reply is handed out,
        // so turns from two threads cannot mix their messages. Every return releases it.
        std::lock_guard turn(conversation->turn);
        const vemrix::Chat* chat = live_chat(conversation);
        if (chat == nullptr) return capi::fail(VEMRIX_ERROR_NULL_POINTER, kChatFreed);
        // Checked before the history is touched: a message that is not valid UTF-8 leaves the
        // conversation as it was.
        const auto text = capi::take_cstr(message);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&] {
            const vemrix::GenerationOverrides call = capi::call_overrides(config);
            // The reply stays in the history even when it cannot be handed out.
            return capi::hand_reply(
                chat->send_conversation(conversation->conversation, *text, call), out_reply);
        });
    });
}

VEMRIX_API VemrixErrorCode
vemrix_chat_conversation_stream(VemrixConversation* conversation, const char* message,
                                const VemrixGenerationConfig* config, VemrixStreamCallback callback,
                                void* user_data, const VemrixCancelToken* cancel_token) noexcept {
    return capi::ffi_guard("vemrix_chat_conversation_stream", [&]() -> VemrixErrorCode {
        // A missing user_data or cancel_token is no error here; both go on to deliver_stream as
        // given.
        if (conversation == nullptr || message == nullptr || callback == nullptr)
            return VEMRIX_ERROR_NULL_POINTER;
        std::lock_guard turn(conversation->turn);
        const vemrix::Chat* chat = live_chat(conversation);
        if (chat == nullptr) return capi::fail(VEMRIX_ERROR_NULL_POINTER, kChatFreed);
        const auto text = capi::take_cstr(message);
        if (!text) return VEMRIX_ERROR_INVALID_UTF8;
        return capi::shared_runtime().block_on([&] {
            vemrix::Conversation& history = conversation->conversation;
            // Added before rendering, so the prompt built from the whole history includes this
            // message. It stays when the stream yields no text: a history of 3 messages grows to
            // 4, and to 5 only with a reply.
            history.push_user(*text);
            const vemrix::GenerationOverrides call = capi::call_overrides(config);
            std::string reply;
            auto result = capi::deliver_stream(*chat, chat->render_messages(history.messages), call,
                                               callback, user_data, cancel_token, &reply);
            // Whatever ended the stream, the text received so far is the reply.
            if (!reply.empty())
                history.messages.push_back(
                    vemrix::Message{std::move(reply), vemrix::Role::Assistant});
            // Worked out after the reply is stored, so a stream that fails midway still returns
            // its error code while the partial text stays in the history.
            return capi::result_code(result);
        });
    });
}

// Any nonzero keep_system counts as true. The link is not consulted, so this works after the chat
// is freed.
VEMRIX_API void vemrix_chat_conversation_clear(VemrixConversation* conversation,
                                               int32_t keep_system) noexcept {
    capi::ffi_guard_void("vemrix_chat_conversation_clear", [&] {
        if (conversation == nullptr) return;
        std::lock_guard turn(conversation->turn);
        conversation->conversation.clear(keep_system != 0);
    });
}

VEMRIX_API size_t vemrix_chat_conversation_len(const VemrixConversation* conversation) noexcept {
    if (conversation == nullptr) return 0;
    // Waits for a running turn, so a count taken during a stream never falls between the user
    // message and its reply.
    std::lock_guard turn(conversation->turn);
    return conversation->conversation.size();
}

// NULL does nothing. The turn lock is not taken, so no other call may still be using the handle.
VEMRIX_API void vemrix_chat_conversation_free(VemrixConversation* conversation) noexcept {
    delete conversation;
}

}  // extern "C"
