// The chat and conversation handles behind the opaque C pointers, and the
// pieces shared by their exported functions.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/chat/chat.h"
#include "vemrix.h"

namespace vemrix::capi {

// What a conversation knows of its chat: the chat while it lives, nullptr
// once vemrix_chat_free has run. Shared by the chat and its conversations, so
// it outlives whichever goes last.
struct ChatLink {
    std::atomic<const Chat*> chat{nullptr};
};

// The call's overrides from an optional C record (NULL: none set).
GenerationOverrides call_overrides(const VemrixGenerationConfig* config);

// A reply as the host receives it: on success a copy in `*out`; a failure
// gives `*out` NULL and the failure's code and text; a reply holding a NUL
// byte gives 5 with the last error "Response contained null byte".
VemrixErrorCode hand_reply(const ChatResult<std::string>& reply, char** out);

// A host-kept history as a message list, entry by entry: a NULL text gives 1,
// a text that is not UTF-8 gives 2, a role outside 0..2 gives 7 with the last
// error "Invalid role: {}"; a system entry restarts the list. VEMRIX_OK fills `out`.
VemrixErrorCode read_history(const VemrixRole* roles, const char* const* contents, size_t count,
                             std::vector<Message>& out);

// Streams the reply to `messages` into the host callback on this thread.
// A generation that fails to start is that failure, even with the token set.
// The token is read as each item arrives, before it is looked at: when set,
// the item is dropped and the stream ends with success. A piece holding a NUL
// byte is not delivered (but still appended to `reply` when one is given);
// a callback result whose lowest bit is 0 ends the stream with success.
ChatResult<void> deliver_stream(const Chat& chat, const std::vector<Message>& messages,
                                const GenerationOverrides& call, VemrixStreamCallback callback,
                                void* user_data, const VemrixCancelToken* token,
                                std::string* reply);

}  // namespace vemrix::capi

struct VemrixChat {
    explicit VemrixChat(vemrix::Chat c)
        : chat(std::move(c)), link(std::make_shared<vemrix::capi::ChatLink>()) {
        link->chat.store(&chat, std::memory_order_release);
    }
    // The link points at the member: the handle never moves.
    VemrixChat(const VemrixChat&) = delete;
    VemrixChat& operator=(const VemrixChat&) = delete;
    vemrix::Chat chat;
    std::shared_ptr<vemrix::capi::ChatLink> link;
};

struct VemrixConversation {
    vemrix::Conversation conversation;
    std::shared_ptr<vemrix::capi::ChatLink> link;
    // Calls on one conversation take turns: a send or stream holds it from
    // its user message to its reply, so concurrent turns never interleave.
    // Recursive, because a stream callback runs on the streaming thread and
    // may read the length of (or clear) the conversation it streams into.
    mutable std::recursive_mutex turn;
};
