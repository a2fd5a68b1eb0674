/*
 * Answers user messages through a generator, whole or piece by piece. A one-shot request starts
 * from initial_messages, while a history or stored conversation passes through render_messages;
 * the list, with the user message last, is rendered to one prompt by the chat template. generate
 * then joins the pieces of the generator's stream into a cleaned reply, and deliver hands them to
 * a callback. The send and stream methods are const and write only to the conversation they are
 * given, so concurrent calls must not share one. ChatBuilder::build refuses unsuitable models,
 * which lets the request paths count on a template.
 */
#include "api/chat/chat.h"

#include <fmt/format.h>

#include <cstring>

#include "engine/base/error.h"
#include "engine/tokenizer/unicode.h"

namespace vemrix {

namespace {

// `text` without Unicode white space at either end.
std::string chat_trim(std::string_view text) {
    // A begin equal to text.size() means that no character other than white space was seen yet.
    // The scan steps by whole code points, so a multi-byte character is never cut. For " hi " it
    // ends with begin 1 and end 3, giving "hi"; text of white space alone leaves end at 0 and
    // yields an empty string.
    size_t begin = text.size();
    size_t end = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = i;
        const char32_t c = tokenizer::utf8_next(text, i);
        if (!tokenizer::is_whitespace(c)) {
            if (begin == text.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

ChatError chat_generation_failed(const GeneratorError& e) {
    return ChatError::GenerationFailed(e.to_error());
}

}  // namespace

ChatMode chat_mode_from_int(int value) {
    switch (value) {
        case 1:
            return ChatMode::Creative;
        case 2:
            return ChatMode::Reasoning;
        default:
            return ChatMode::Balanced;
    }
}

float chat_mode_temperature(ChatMode mode) {
    switch (mode) {
        case ChatMode::Creative:
            return 0.9f;
        case ChatMode::Reasoning:
            return 0.3f;
        // Balanced leaves the switch for the final return, which also covers a value outside the
        // enumerators. Without a default label, a compiler can warn when a new mode is not handled
        // here.
        case ChatMode::Balanced:
            break;
    }
    return 0.7f;
}

std::size_t chat_mode_max_new_tokens(ChatMode mode) {
    switch (mode) {
        case ChatMode::Creative:
            return 1024;
        case ChatMode::Reasoning:
            return 2048;
        case ChatMode::Balanced:
            break;
    }
    return 512;
}

const ChatTemplate& Chat::chat_template() const {
    const ChatTemplate* t = generator_.model().chat_template();
    // ChatBuilder::build refuses a model without a template, but the public constructor does not
    // check, so a Chat made directly could reach this with null.
    VEMRIX_CHECK(t != nullptr, "Chat template verified during construction");
    return *t;
}

std::vector<Message> Chat::initial_messages() const {
    if (system_prompt_) return {Message{*system_prompt_, Role::System}};
    if (auto d = chat_template().default_system_prompt())
        return {Message{std::string(*d), Role::System}};
    return {};
}

std::vector<Message> Chat::render_messages(const std::vector<Message>& history) const {
    std::vector<Message> out;
    bool saw_system = false;
    for (const Message& m : history) {
        if (m.role == Role::System) {
            // Drops everything gathered so far, so only the last System message and what follows
            // it remain: System A, User 1, System B, User 2 becomes System B, User 2.
            out.clear();
            saw_system = true;
        }
        out.push_back(m);
    }
    if (!saw_system && system_prompt_)
        out.insert(out.begin(), Message{*system_prompt_, Role::System});
    return out;
}

std::string Chat::render_prompt(const std::vector<Message>& messages) const {
    return chat_template().render(messages);
}

Conversation Chat::new_conversation() const {
    // The prompt is stored in the conversation itself, so render_messages later finds a System
    // message there and does not insert the chat's prompt a second time.
    if (system_prompt_) return Conversation::with_system(*system_prompt_);
    return Conversation{};
}

ChatResult<std::string> Chat::generate(std::string_view prompt,
                                       const GenerationOverrides& call) const {
    GeneratorStream s = generator_.stream(prompt, call);
    std::string reply;
    while (auto item = s.next()) {
        // A failure partway discards the text gathered so far; the caller gets the error alone.
        if (!item->ok()) return chat_generation_failed(item->error());
        reply += item->value().text;
    }
    // Trimming comes first because white space after a stop text would keep the suffix comparison
    // below from matching.
    std::string out = chat_trim(reply);
    for (const std::string& stop : chat_template().stop_tokens()) {
        if (!stop.empty() && out.size() >= stop.size() &&
            out.compare(out.size() - stop.size(), stop.size(), stop) == 0) {
            // With stop "</s>", "Hi </s>" has 7 bytes, the first 3 are kept as "Hi ", and the
            // second trim gives "Hi". Each stop text is tried once, in list order, on what the
            // earlier ones left.
            out = chat_trim(std::string_view(out).substr(0, out.size() - stop.size()));
        }
    }
    return out;
}

ChatResult<std::string> Chat::send(std::string_view message,
                                   const GenerationOverrides& call) const {
    Conversation list{initial_messages()};
    list.push_user(message);
    return generate(render_prompt(list.messages), call);
}

ChatResult<std::string> Chat::send_with_history(const std::vector<Message>& history,
                                                std::string_view message,
                                                const GenerationOverrides& call) const {
    // The history is normalised before the new message is added; an empty history leaves just the
    // chat's own system prompt, if any, and then the message.
    Conversation list{render_messages(history)};
    list.push_user(message);
    return generate(render_prompt(list.messages), call);
}

ChatResult<std::string> Chat::send_conversation(Conversation& conversation,
                                                std::string_view message,
                                                const GenerationOverrides& call) const {
    conversation.push_user(message);
    // Rendering works on a copy, so messages before a later System message are left out of the
    // prompt but stay in the conversation.
    const std::string prompt = render_prompt(render_messages(conversation.messages));
    auto reply = generate(prompt, call);
    // The reply is copied because the same result is returned to the caller. A failed call adds no
    // Assistant message.
    if (reply.ok()) conversation.messages.push_back(Message{reply.value(), Role::Assistant});
    return reply;
}

ChatResult<void> Chat::deliver(const std::vector<Message>& messages,
                               const GenerationOverrides& call, ChatStreamCallback callback,
                               void* user_data, const std::atomic<bool>* cancel,
                               std::string* reply) const {
    GeneratorStream s = generator_.stream(render_prompt(messages), call);
    // A generation that could not start is that failure, whatever `cancel` says.
    if (const GeneratorError* failed = s.start_failure()) return chat_generation_failed(*failed);
    std::string piece;
    while (auto item = s.next()) {
        // A set `cancel` stops the delivery of pieces; it does not hide a
        // failure, which is reported whenever it arrives.
        if (!item->ok()) return chat_generation_failed(item->error());
        // The flag is looked at only once a piece has arrived, so setting it does not interrupt a
        // wait in next(). The piece in hand is dropped: it reaches neither the reply nor the
        // callback.
        if (cancel && cancel->load(std::memory_order_acquire)) return {};
        const std::string& text = item->value().text;
        // Collected before the NUL test and the callback, so the reply also holds skipped pieces
        // and the piece on which the callback returned false.
        if (reply) *reply += text;
        // A C string would end at the first NUL and show the callback a shortened piece.
        if (text.find('\0') != std::string::npos) continue;
        piece.assign(text);  // a NUL-terminated copy, valid during the call
        if (!callback(piece.c_str(), user_data)) return {};
    }
    return {};
}

ChatResult<void> Chat::stream(std::string_view message, const GenerationOverrides& call,
                              ChatStreamCallback callback, void* user_data,
                              const std::atomic<bool>* cancel) const {
    Conversation list{initial_messages()};
    list.push_user(message);
    return deliver(list.messages, call, callback, user_data, cancel, nullptr);
}

ChatResult<void> Chat::stream_with_history(const std::vector<Message>& history,
                                           std::string_view message,
                                           const GenerationOverrides& call,
                                           ChatStreamCallback callback, void* user_data,
                                           const std::atomic<bool>* cancel) const {
    Conversation list{render_messages(history)};
    list.push_user(message);
    return deliver(list.messages, call, callback, user_data, cancel, nullptr);
}

ChatResult<void> Chat::stream_conversation(Conversation& conversation, std::string_view message,
                                           const GenerationOverrides& call,
                                           ChatStreamCallback callback, void* user_data,
                                           const std::atomic<bool>* cancel) const {
    conversation.push_user(message);
    std::string reply;
    auto result =
        deliver(render_messages(conversation.messages), call, callback, user_data, cancel, &reply);
    // Runs before the result is returned, so a stopped, cancelled or failed stream still leaves
    // its partial text in the conversation, untrimmed, unlike the reply send_conversation stores.
    if (!reply.empty()) conversation.messages.push_back(Message{std::move(reply), Role::Assistant});
    return result;
}

ChatResult<Chat> ChatBuilder::build() {
    const std::optional<ModelType> model_type = ModelType::from_cli_name(model_);
    if (!model_type) return ChatError::UnknownModel(model_);
    auto warnings = Chat::validate_model(*model_type);
    if (!warnings.ok()) return std::move(warnings).error();
    if (!quiet_) {
        for (const ModelWarning& w : warnings.value())
            fmt::print(stderr, "Warning: {}\n", w.to_string());
    }

    // A copy, so the mode's values are not written back into the builder. Explicit settings win
    // field by field: Reasoning with temperature 0.5 and no length gives 0.5 and 2048.
    GenerationOverrides settings = settings_;
    if (!settings.temperature) settings.temperature = chat_mode_temperature(mode_);
    if (!settings.max_new_tokens) settings.max_new_tokens = chat_mode_max_new_tokens(mode_);
    GeneratorBuilder gb(model_);
    gb.device(device_)
        .download_policy(download_policy_)
        .quiet(quiet_)
        .settings(std::move(settings));
    // The cache directory, the context and, at the end, the system prompt are moved out of the
    // builder, so set them again before building from it once more.
    if (cache_dir_) gb.cache_dir(std::move(*cache_dir_));
    if (context_) gb.context(std::move(context_));
    if (load_config_) gb.load_config(*load_config_);

    auto generator = gb.build();
    if (!generator.ok()) return ChatError::from_generator_error(generator.error());
    // The template is read from the loaded model, so this test has to follow the generator's
    // build.
    if (generator.value().model().chat_template() == nullptr)
        return ChatError::NoChatTemplate(model_);
    return Chat(std::move(generator).value(), std::move(system_prompt_), *model_type);
}

}  // namespace vemrix
