/*
 * Builds prompt text by appending each message's content, unchanged, between the role markers of a
 * model family. Three of the formats can end with an opened assistant turn, so that the model's
 * output continues as the reply; the Mistral one has no such turn and ends a user message with its
 * closing marker. Rendering never calls validate, so a caller that needs the Llama-3 turn order
 * enforced must run that first.
 */
#include "engine/chat_templates/templates.h"

#include <fmt/format.h>

namespace vemrix {

std::string_view role_template_name(Role r) {
    switch (r) {
        case Role::System:
            return "system";
        case Role::User:
            return "user";
        case Role::Assistant:
            return "assistant";
    }
    // Reached only if r holds a value outside the enum, which then counts as a user.
    return "user";
}

std::string_view role_debug_name(Role r) {
    switch (r) {
        case Role::System:
            return "System";
        case Role::User:
            return "User";
        case Role::Assistant:
            return "Assistant";
    }
    return "User";
}

std::string ChatMLTemplate::render(const std::vector<Message>& messages) const {
    std::string out;
    for (const Message& m : messages) {
        out += "<|im_start|>";
        out += role_template_name(m.role);
        out += "\n";
        out += m.content;
        out += "<|im_end|>\n";
    }
    if (add_generation_prompt) out += "<|im_start|>assistant\n";
    return out;
}

std::string Phi3ChatTemplate::render(const std::vector<Message>& messages) const {
    std::string out;
    for (const Message& m : messages) {
        // Only an empty system message is dropped; empty user and assistant messages still get
        // their markers.
        if (m.role == Role::System && m.content.empty()) continue;
        out += "<|";
        out += role_template_name(m.role);
        out += "|>\n";
        out += m.content;
        out += "<|end|>\n";
    }
    if (add_generation_prompt) out += "<|assistant|>\n";
    return out;
}

std::string Llama3ChatTemplate::render(const std::vector<Message>& messages) const {
    std::string out;
    if (add_bos_text) out += "<|begin_of_text|>";
    for (const Message& m : messages) {
        out += "<|start_header_id|>";
        out += role_template_name(m.role);
        out += "<|end_header_id|>\n\n";
        out += m.content;
        out += "<|eot_id|>";
    }
    if (add_generation_prompt) out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
    return out;
}

Status Llama3ChatTemplate::validate(const std::vector<Message>& messages) const {
    if (messages.empty()) return Error("Conversation is empty");
    // Skips a leading system message, so a list holding nothing else passes.
    std::size_t start = messages[0].role == Role::System ? 1 : 0;
    Role expected = Role::User;
    for (std::size_t i = start; i < messages.size(); ++i) {
        const Role found = messages[i].role;
        // Tested before the turn order, so a late system message gets its own error instead of a
        // role mismatch.
        if (found == Role::System) return Error("System message can only appear at the start");
        if (found != expected) {
            // The position counts from 0 in the whole list, system message included: System then
            // Assistant reports position 1.
            return make_error("Expected {} message at position {}, got {}",
                              role_template_name(expected), i, role_debug_name(found));
        }
        expected = expected == Role::User ? Role::Assistant : Role::User;
    }
    return ok_status();
}

std::string MistralChatTemplate::render(const std::vector<Message>& messages) const {
    std::string out;
    if (messages.empty()) return out;
    if (add_bos_text) out += "<s>";
    // A view into the first message's content, valid because messages outlives this call.
    std::optional<std::string_view> system;
    if (messages[0].role == Role::System) system = messages[0].content;
    bool first_user = true;
    for (const Message& m : messages) {
        switch (m.role) {
            case Role::System:
                // Writes nothing here: a leading system text goes out with the first user message,
                // so without a user message it is lost, as is a system message further on.
                break;
            case Role::User:
                out += "[INST] ";
                // System "S" followed by user "U" gives "[INST] S", a blank line, then "U
                // [/INST]"; later user turns carry only their own content.
                if (first_user && system) {
                    out += *system;
                    out += "\n\n";
                }
                first_user = false;
                out += m.content;
                out += " [/INST]";
                break;
            case Role::Assistant:
                out += " ";
                out += m.content;
                out += "</s>";
                break;
        }
    }
    return out;
}

std::unique_ptr<ChatTemplate> select_chat_template(ModelType model) {
    // A model that is not for generation gets null even if its architecture is listed below, so
    // callers must check the result.
    if (!model.is_generation_model()) return nullptr;
    switch (model.architecture()) {
        case ModelArchitecture::Llama:
            return std::make_unique<Llama3ChatTemplate>();
        case ModelArchitecture::Qwen2:
            return std::make_unique<ChatMLTemplate>();
        case ModelArchitecture::Mistral:
            return std::make_unique<MistralChatTemplate>();
        case ModelArchitecture::Phi3:
            return std::make_unique<Phi3ChatTemplate>();
        default:
            return nullptr;
    }
}

}  // namespace vemrix
