// Chat: replies of an instruction-tuned catalogue decoder model, whole or
// streamed piece by piece, for one message, a caller-given history or a
// stored Conversation; ChatBuilder builds it.
//
// A chat is read-only once built (several threads may use one at once); it
// keeps no history itself, only conversations do. Every call blocks the
// calling thread while the model generates on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors/chat_error.h"
#include "api/generator/generation_overrides.h"
#include "api/model_checks/model_suitability.h"
#include "api/errors/model_warning.h"
#include "api/generator/generator.h"
#include "engine/chat_templates/templates.h"

namespace vemrix {

// Fills the temperature and reply length a chat's settings leave unset.
enum class ChatMode : std::uint8_t {
    Balanced = 0,   // 0.7, 512 tokens
    Creative = 1,   // 0.9, 1024 tokens
    Reasoning = 2,  // 0.3, 2048 tokens
};

// The mode of a C value: 1 Creative, 2 Reasoning, anything else Balanced.
ChatMode chat_mode_from_int(int value);
float chat_mode_temperature(ChatMode mode);
std::size_t chat_mode_max_new_tokens(ChatMode mode);

// Receives one piece (NUL-terminated, valid only during the call) and the
// caller's data; false stops the stream.
using ChatStreamCallback = bool (*)(const char* piece, void* user_data);

class Chat {
  public:
    Chat(Generator generator, std::optional<std::string> system_prompt, ModelType model_type)
        : generator_(std::move(generator)),
          system_prompt_(std::move(system_prompt)),
          model_type_(model_type) {}

    // Whether the entry can chat: the Llama, Qwen2, Mistral and Phi-3 entries
    // pass; GPT-2 passes with an Info warning (a base model); every other
    // entry is IncompatibleModel.
    static ChatResult<std::vector<ModelWarning>> validate_model(ModelType model_type) {
        return validate_chat_model(model_type);
    }

    const Generator& generator() const { return generator_; }
    const std::optional<std::string>& system_prompt() const { return system_prompt_; }
    ModelType model_type() const { return model_type_; }
    // The catalogue key.
    std::string_view model_name() const { return model_type_.cli_name(); }
    // The model's maximum number of positions.
    std::size_t context_size() const { return generator_.model().max_position_embeddings(); }
    // The model's chat template (construction guarantees one).
    const ChatTemplate& chat_template() const;

    // ---- prompts
    // The opening list of a one-shot request: the chat's system prompt, else
    // the template's default one, else nothing.
    std::vector<Message> initial_messages() const;
    // The list of a history-based request: a System message restarts the list;
    // without one, the chat's own system prompt goes first (never the
    // template's default).
    std::vector<Message> render_messages(const std::vector<Message>& history) const;
    std::string render_prompt(const std::vector<Message>& messages) const;
    // The stored messages of a new conversation: the chat's system prompt, if any.
    Conversation new_conversation() const;

    // ---- whole replies: white space trimmed, trailing stop texts removed.
    ChatResult<std::string> send(std::string_view message,
                                 const GenerationOverrides& call = {}) const;
    ChatResult<std::string> send_with_history(const std::vector<Message>& history,
                                              std::string_view message,
                                              const GenerationOverrides& call = {}) const;
    // Appends the user message (it stays, also on failure), then the reply.
    ChatResult<std::string> send_conversation(Conversation& conversation, std::string_view message,
                                              const GenerationOverrides& call = {}) const;
    // The reply to an already rendered prompt.
    ChatResult<std::string> generate(std::string_view prompt,
                                     const GenerationOverrides& call) const;

    // ---- streamed replies: each piece goes to `callback` on this thread, in
    // order; a piece holding a NUL byte is skipped. Ends with success when the
    // generation ends, when the callback returns false, or when `cancel` is
    // found set as a piece arrives; a failure is GenerationFailed, after the
    // pieces delivered before it, whether `cancel` is set or not.
    ChatResult<void> stream(std::string_view message, const GenerationOverrides& call,
                            ChatStreamCallback callback, void* user_data,
                            const std::atomic<bool>* cancel = nullptr) const;
    ChatResult<void> stream_with_history(const std::vector<Message>& history,
                                         std::string_view message, const GenerationOverrides& call,
                                         ChatStreamCallback callback, void* user_data,
                                         const std::atomic<bool>* cancel = nullptr) const;
    // Appends the user message, then, whatever the ending, the pieces received
    // so far as one Assistant message when there are any.
    ChatResult<void> stream_conversation(Conversation& conversation, std::string_view message,
                                         const GenerationOverrides& call,
                                         ChatStreamCallback callback, void* user_data,
                                         const std::atomic<bool>* cancel = nullptr) const;

  private:
    ChatResult<void> deliver(const std::vector<Message>& messages, const GenerationOverrides& call,
                             ChatStreamCallback callback, void* user_data,
                             const std::atomic<bool>* cancel, std::string* reply) const;

    Generator generator_;
    std::optional<std::string> system_prompt_;
    ModelType model_type_;
};

class ChatBuilder {
  public:
    explicit ChatBuilder(std::string model) : model_(std::move(model)) {}

    ChatBuilder& settings(GenerationOverrides s) {
        settings_ = std::move(s);
        return *this;
    }
    ChatBuilder& load_config(LoadConfig c) {
        load_config_ = std::move(c);
        return *this;
    }
    ChatBuilder& system_prompt(std::string p) {
        system_prompt_ = std::move(p);
        return *this;
    }
    ChatBuilder& cache_dir(std::filesystem::path dir) {
        cache_dir_ = std::move(dir);
        return *this;
    }
    // Stores a shared GPU context and selects the GPU.
    ChatBuilder& context(std::shared_ptr<WgpuContext> ctx) {
        context_ = std::move(ctx);
        device_ = Device::Wgpu;
        return *this;
    }
    ChatBuilder& quiet(bool q) {
        quiet_ = q;
        return *this;
    }
    ChatBuilder& mode(ChatMode m) {
        mode_ = m;
        return *this;
    }
    ChatBuilder& device(Device d) {
        device_ = d;
        return *this;
    }
    ChatBuilder& download_policy(DownloadPolicy p) {
        download_policy_ = p;
        return *this;
    }

    // Resolves the key, refuses a model that cannot chat before anything is
    // fetched, prints the suitability warnings ("Warning: ..." unless quiet),
    // builds the generator (the mode fills temperature and max_new_tokens the
    // settings leave unset) and refuses a model without a chat template.
    ChatResult<Chat> build();

  private:
    std::string model_;
    GenerationOverrides settings_;
    std::optional<LoadConfig> load_config_;
    std::optional<std::string> system_prompt_;
    std::optional<std::filesystem::path> cache_dir_;
    std::shared_ptr<WgpuContext> context_;
    bool quiet_ = false;
    ChatMode mode_ = ChatMode::Balanced;
    Device device_ = Device::Cpu;
    DownloadPolicy download_policy_ = DownloadPolicy::IfMissing;
};

}  // namespace vemrix
