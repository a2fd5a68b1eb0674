/*
 * Pins down the exact prompt text of four chat templates, the conversations Llama 3 accepts, the
 * fixed stop tokens and system prompts, and the template chosen for each catalogue model.
 * Rendering and validation are separate steps: render() gives text even for a conversation that
 * validate() refuses, so a caller who needs the order of roles checked must ask for it. The tables
 * compare whole strings, so a changed space or newline in a template fails here.
 */
#include "engine/chat_templates/templates.h"

#include <gtest/gtest.h>

namespace vemrix {
namespace {

// Message takes its text first and its role second.
Message sys(const char* c) { return {c, Role::System}; }
Message usr(const char* c) { return {c, Role::User}; }
Message ast(const char* c) { return {c, Role::Assistant}; }

struct RenderCase {
    const char* name;
    // Not owned: it points at a template local to the test, which must outlive the table.
    const ChatTemplate* tmpl;
    std::vector<Message> messages;
    const char* expected;
};

TEST(ChatTemplates, RenderTable) {
    // Every message becomes a header, its text and an end mark. An open assistant header follows
    // for the model to continue, even when there are no messages.
    const ChatMLTemplate chatml;
    // A system message with empty text is skipped wherever it stands, but empty user and assistant
    // messages keep their markers. The open assistant header is added even after an assistant
    // message.
    const Phi3ChatTemplate phi3;
    // The begin-of-text mark comes once, before the first header, and two newlines separate each
    // header from its text.
    const Llama3ChatTemplate llama3;
    // There is no system marker: a leading system text is put inside the first [INST] with a blank
    // line after it, so "S" and "a" give "[INST] S\n\na [/INST]". Alone it leaves just "<s>", and
    // a later one is dropped. No messages give an empty string, without even "<s>".
    const MistralChatTemplate mistral;
    ChatMLTemplate chatml_no_prompt;
    // Without the prompt the text ends at the last message's closing mark, with no open assistant
    // header.
    chatml_no_prompt.add_generation_prompt = false;
    Llama3ChatTemplate llama3_bare;
    llama3_bare.add_bos_text = false;
    llama3_bare.add_generation_prompt = false;
    MistralChatTemplate mistral_no_bos;
    mistral_no_bos.add_bos_text = false;
    const RenderCase cases[] = {
        {"chatml",
         &chatml,
         {sys("S"), usr("hi")},
         "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>"
         "assistant\n"},
        {"chatml empty", &chatml, {}, "<|im_start|>assistant\n"},
        {"chatml no prompt",
         &chatml_no_prompt,
         {usr("a"), ast("b")},
         "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\nb<|im_end|>\n"},
        {"phi3 empty", &phi3, {}, "<|assistant|>\n"},
        {"phi3 skips empty system anywhere",
         &phi3,
         {sys(""), usr("a"), sys(""), ast("")},
         "<|user|>\na<|end|>\n<|assistant|>\n<|end|>\n<|assistant|>\n"},
        {"phi3 system",
         &phi3,
         {sys("S"), usr("")},
         "<|system|>\nS<|end|>\n<|user|>\n<|end|>\n<|assistant|>\n"},
        {"llama3 empty",
         &llama3,
         {},
         "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"llama3",
         &llama3,
         {sys("S"), usr("hi")},
         "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
         "<|start_header_id|>user<|end_header_id|>\n\nhi<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {"llama3 bare",
         &llama3_bare,
         {usr("x")},
         "<|start_header_id|>user<|end_header_id|>\n\nx<|eot_id|>"},
        {"mistral empty", &mistral, {}, ""},
        {"mistral full",
         &mistral,
         {sys("S"), usr("a"), ast("b"), usr("c")},
         "<s>[INST] S\n\na [/INST] b</s>[INST] c [/INST]"},
        {"mistral empty system", &mistral, {sys(""), usr("a")}, "<s>[INST] \n\na [/INST]"},
        {"mistral late system dropped",
         &mistral,
         {usr("a"), sys("S"), usr("c")},
         "<s>[INST] a [/INST][INST] c [/INST]"},
        {"mistral no bos", &mistral_no_bos, {usr("a")}, "[INST] a [/INST]"},
        {"mistral system only", &mistral, {sys("S")}, "<s>"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, which would otherwise show two long strings and no
        // case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.tmpl->render(c.messages), c.expected);
    }
}

struct ValidateCase {
    std::vector<Message> messages;
    const char* error;  // nullptr: valid
};

TEST(ChatTemplates, Llama3ValidationTable) {
    const Llama3ChatTemplate t;
    // After an optional system message, turns must alternate and start with the user. Positions
    // count from 0 and include the system message, so {S, b} fails at position 1 and {b} at
    // position 0. A system message further on gets its own error instead of the one about the
    // expected role. A conversation may end on any role, even on the system message alone.
    const ValidateCase cases[] = {
        {{}, "Conversation is empty"},
        {{sys("S")}, nullptr},
        {{usr("a"), ast("b")}, nullptr},
        {{sys("S"), usr("a"), ast("b"), usr("c")}, nullptr},
        {{usr("a"), usr("b")}, "Expected assistant message at position 1, got User"},
        {{sys("S"), ast("b")}, "Expected user message at position 1, got Assistant"},
        {{ast("b")}, "Expected user message at position 0, got Assistant"},
        {{usr("a"), sys("S")}, "System message can only appear at the start"},
        {{sys("S"), sys("T")}, "System message can only appear at the start"},
    };
    for (const auto& c : cases) {
        Status st = t.validate(c.messages);
        if (c.error == nullptr) {
            EXPECT_TRUE(st.ok()) << st.error().to_string();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().to_string(), c.error);
        }
    }
    // The other templates accept anything, and rendering never validates.
    EXPECT_TRUE(ChatMLTemplate().validate({usr("a"), usr("b")}).ok());
    // The empty conversation that Llama 3 refuses passes here.
    EXPECT_TRUE(MistralChatTemplate().validate({}).ok());
    EXPECT_FALSE(t.render({usr("a"), usr("b")}).empty());
}

TEST(ChatTemplates, FixedTexts) {
    // The comparison covers order too: the template's own end-of-turn mark comes first, then the
    // end-of-text token.
    EXPECT_EQ(ChatMLTemplate().stop_tokens(),
              (std::vector<std::string>{"<|im_end|>", "<|endoftext|>"}));
    EXPECT_EQ(Phi3ChatTemplate().stop_tokens(),
              (std::vector<std::string>{"<|end|>", "<|endoftext|>"}));
    EXPECT_EQ(Llama3ChatTemplate().stop_tokens(),
              (std::vector<std::string>{"<|eot_id|>", "<|end_of_text|>"}));
    EXPECT_EQ(MistralChatTemplate().stop_tokens(), (std::vector<std::string>{"</s>"}));
    EXPECT_EQ(*ChatMLTemplate().default_system_prompt(), "You are a helpful assistant.");
    EXPECT_EQ(*Phi3ChatTemplate().default_system_prompt(), "You are a helpful assistant.");
    EXPECT_EQ(*Llama3ChatTemplate().default_system_prompt(),
              "You are a helpful, harmless, and honest assistant.");
    // Mistral has no default prompt, so callers must test the optional before they dereference it.
    EXPECT_FALSE(MistralChatTemplate().default_system_prompt().has_value());
    // The lower-case name is the one that appears in rendered headers; the capitalised form is the
    // one seen in validation errors.
    EXPECT_EQ(role_template_name(Role::Assistant), "assistant");
    EXPECT_EQ(role_debug_name(Role::System), "System");
}

TEST(ChatTemplates, SelectionByCatalogueEntry) {
    // Walks the whole catalogue, so a model added without a case below lands in the default
    // branch, which demands that it has no template.
    for (std::size_t i = 0; i < ModelType::kCount; ++i) {
        const ModelType t = ModelType::all()[i];
        SCOPED_TRACE(t.cli_name());
        auto tmpl = select_chat_template(t);
        const ChatTemplate* p = tmpl.get();
        switch (t.value()) {
            case ModelType::Qwen2_5_0_5B_Instruct:
            case ModelType::Qwen2_5_1_5B_Instruct:
                // Asserted, not just expected, because the next line dereferences the same cast.
                ASSERT_NE(dynamic_cast<const ChatMLTemplate*>(p), nullptr);
                EXPECT_TRUE(dynamic_cast<const ChatMLTemplate*>(p)->add_generation_prompt);
                break;
            case ModelType::Llama3_2_1B_Instruct:
            case ModelType::Llama3_2_3B_Instruct:
            case ModelType::Llama3_1_8B_Instruct:
            // This model shares the Llama 3 format. The braces limit the scope of l, since a jump
            // to a later label may not cross its initialisation.
            case ModelType::DeepSeek_R1_Distill_Llama_8B: {
                auto* l = dynamic_cast<const Llama3ChatTemplate*>(p);
                ASSERT_NE(l, nullptr);
                EXPECT_TRUE(l->add_bos_text && l->add_generation_prompt);
                break;
            }
            case ModelType::Mistral7B_v0_3_Instruct:
                EXPECT_NE(dynamic_cast<const MistralChatTemplate*>(p), nullptr);
                break;
            case ModelType::Phi3_5_Mini_Instruct:
                EXPECT_NE(dynamic_cast<const Phi3ChatTemplate*>(p), nullptr);
                break;
            default:
                EXPECT_EQ(p, nullptr);  // encoders, GPT-2, Whisper, T5, BART
        }
    }
}

TEST(ChatTemplates, PushUserAppends) {
    Conversation c;
    c.messages.push_back(sys("S"));
    // The new message goes after the existing ones, so the system message keeps its place at the
    // front.
    c.push_user("hello");
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages.back().role, Role::User);
    EXPECT_EQ(c.messages.back().content, "hello");
}

}  // namespace
}  // namespace vemrix
