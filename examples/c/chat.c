/* A streaming chat from C: the reply is printed piece by piece as the model
 * writes it, then a second turn of a conversation that remembers the first.
 *
 *   cc chat.c $(pkg-config --cflags --libs vemrix) -o chat
 *   ./chat [model-key] [message]
 *
 * The model (by default "qwen2.5-0.5b-instruct") is downloaded into the model
 * cache on first use. Ctrl-C is not handled here; a host would call
 * vemrix_cancel_token_cancel from its signal or UI thread to stop a reply.
 */
#include <stdio.h>
#include <string.h>

#include <vemrix.h>

static bool print_piece(const char* piece, void* user_data) {
    size_t* pieces = (size_t*)user_data;
    ++*pieces;
    fputs(piece, stdout);
    fflush(stdout);
    return true; /* false would stop the reply here */
}

static int fail(const char* what, VemrixErrorCode code) {
    const char* text = vemrix_last_error_message();
    fprintf(stderr, "%s failed: %s (%s)\n", what, vemrix_error_name(code), text ? text : "");
    return 1;
}

int main(int argc, char** argv) {
    const char* model = argc > 1 ? argv[1] : "qwen2.5-0.5b-instruct";
    const char* message = argc > 2 ? argv[2] : "Write two sentences about the sea.";

    VemrixChatConfig config = vemrix_chat_config_default();
    config.model_name = model;
    config.system_prompt = "You are a concise assistant.";
    config.mode = 0; /* balanced: temperature 0.7, up to 512 new tokens */

    VemrixChat* chat = NULL;
    VemrixErrorCode code = vemrix_chat_new(&config, &chat);
    if (code != VEMRIX_OK) return fail("vemrix_chat_new", code);

    char name[64];
    vemrix_chat_model_name(chat, name, sizeof name);
    printf("model %s, context %zu positions\n\n> %s\n", name, vemrix_chat_context_size(chat),
           message);

    /* Per-call settings: greedy and at most 128 new tokens. */
    VemrixGenerationConfig settings = vemrix_generation_config_default();
    settings.do_sample = 0;
    settings.max_new_tokens = 128;

    VemrixCancelToken* token = vemrix_cancel_token_new();
    VemrixConversation* conversation = NULL;
    code = vemrix_chat_conversation_new(chat, &conversation);
    if (code != VEMRIX_OK) return fail("vemrix_chat_conversation_new", code);

    size_t pieces = 0;
    code = vemrix_chat_conversation_stream(conversation, message, &settings, print_piece, &pieces,
                                           token);
    if (code != VEMRIX_OK) return fail("vemrix_chat_conversation_stream", code);
    printf("\n[%zu pieces]\n\n> And one more?\n", pieces);

    char* reply = NULL;
    code = vemrix_chat_conversation_send(conversation, "And one more?", &settings, &reply);
    if (code != VEMRIX_OK) return fail("vemrix_chat_conversation_send", code);
    printf("%s\n[%zu messages in the conversation]\n", reply,
           vemrix_chat_conversation_len(conversation));
    vemrix_string_free(reply);

    vemrix_chat_conversation_free(conversation);
    vemrix_cancel_token_free(token);
    vemrix_chat_free(chat);
    return 0;
}
