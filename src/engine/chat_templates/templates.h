// Chat messages and the templates that turn a message list into one prompt
// in a model family's own format (ChatML, Phi-3, Llama-3, Mistral).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/result.h"
#include "engine/hub/registry.h"

namespace vemrix {

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2 };

// "system", "user", "assistant": the name used inside prompts.
std::string_view role_template_name(Role r);
// "System", "User", "Assistant".
std::string_view role_debug_name(Role r);

struct Message {
    std::string content;
    Role role = Role::User;
};

struct Conversation {
    std::vector<Message> messages;

    // A list holding one System message with `system`.
    static Conversation with_system(std::string_view system) {
        return Conversation{{Message{std::string(system), Role::System}}};
    }
    void push_user(std::string_view text) { messages.push_back({std::string(text), Role::User}); }
    // Removes every message, or with `keep_system` every message that is not
    // a System message (the rest keep their order).
    void clear(bool keep_system = false) {
        if (!keep_system) {
            messages.clear();
            return;
        }
        std::erase_if(messages, [](const Message& m) { return m.role != Role::System; });
    }
    size_t size() const { return messages.size(); }
};

class ChatTemplate {
  public:
    virtual ~ChatTemplate() = default;
    virtual std::string render(const std::vector<Message>& messages) const = 0;
    virtual std::vector<std::string> stop_tokens() const = 0;
    virtual std::optional<std::string_view> default_system_prompt() const = 0;
    // Accepts every list unless a template has rules of its own.
    virtual Status validate(const std::vector<Message>& messages) const {
        (void)messages;
        return ok_status();
    }
};

class ChatMLTemplate : public ChatTemplate {
  public:
    bool add_generation_prompt = true;
    std::string render(const std::vector<Message>& messages) const override;
    std::vector<std::string> stop_tokens() const override {
        return {"<|im_end|>", "<|endoftext|>"};
    }
    std::optional<std::string_view> default_system_prompt() const override {
        return "You are a helpful assistant.";
    }
};

class Phi3ChatTemplate : public ChatTemplate {
  public:
    bool add_generation_prompt = true;
    std::string render(const std::vector<Message>& messages) const override;
    std::vector<std::string> stop_tokens() const override { return {"<|end|>", "<|endoftext|>"}; }
    std::optional<std::string_view> default_system_prompt() const override {
        return "You are a helpful assistant.";
    }
};

class Llama3ChatTemplate : public ChatTemplate {
  public:
    bool add_bos_text = true;
    bool add_generation_prompt = true;
    std::string render(const std::vector<Message>& messages) const override;
    std::vector<std::string> stop_tokens() const override {
        return {"<|eot_id|>", "<|end_of_text|>"};
    }
    std::optional<std::string_view> default_system_prompt() const override {
        return "You are a helpful, harmless, and honest assistant.";
    }
    Status validate(const std::vector<Message>& messages) const override;
};

class MistralChatTemplate : public ChatTemplate {
  public:
    bool add_bos_text = true;
    std::string render(const std::vector<Message>& messages) const override;
    std::vector<std::string> stop_tokens() const override { return {"</s>"}; }
    std::optional<std::string_view> default_system_prompt() const override { return std::nullopt; }
};

// The template of a catalogue generation model by its architecture (every
// flag set), or none.
std::unique_ptr<ChatTemplate> select_chat_template(ModelType model);

}  // namespace vemrix
