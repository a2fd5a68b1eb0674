/* The chat exports from C11 (vemrix.h only, libvemrix only), run through the
 * loopback hub launcher: "qwen2.5-0.5b-instruct" is a tiny Qwen2 that chats,
 * "qwen2.5-1.5b" one whose every prompt fails inside the generation, "gpt2"
 * a base model without a chat template.
 *
 *   test_capi_c_chat               every main path and check
 *   test_capi_c_chat forced-stop   with VEMRIX_FORCE_PANIC naming chat exports
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "capi_check.h"

/* Also used as expected data: check_accessors and check_nested_calls compare the reported name and
   its length with this string, so another key changes the truncation checks too. */
static const char* const kChatModel = "qwen2.5-0.5b-instruct";
/* Construction with this key succeeds in new_chat, so check_generation_failure can reach errors
   that only arise once a prompt is running. */
static const char* const kBrokenModel = "qwen2.5-1.5b";

/* ---- the stream sink ------------------------------------------------------ */

typedef struct ChatSink {
    /* The pieces joined into one NUL-terminated string. A piece that no longer fits is left out
       whole, though it still counts in pieces. */
    char text[8192];
    size_t len;
    size_t pieces;
    /* The first two pieces are kept apart, cut to 255 bytes, so that a stopped or cancelled run
       can be compared with a full one. */
    char first[256];
    char second[256];
    size_t stop_after;             /* return false on this piece (0: never) */
    VemrixCancelToken* cancel_on;  /* set after cancel_after pieces */
    size_t cancel_after;
    /* The thread that ran sink_init. A sink must be set up on the thread that starts the stream,
       or wrong_thread is raised for no reason. */
    pthread_t caller;
    int wrong_thread;
    /* Calls made from inside the callback, on the first piece. */
    const VemrixChat* nested_chat;
    VemrixConversation* nested_conversation;
    /* What the nested calls returned and the error texts they left. They are stored here and
       judged by check_nested_calls after the stream has ended. */
    VemrixErrorCode nested_send;
    VemrixErrorCode nested_conversation_send;
    char nested_send_error[512];
    char nested_conversation_error[512];
    size_t nested_name_len;
    int nested_token_ok;
} ChatSink;

/* Zero turns every option off: no stop, no token to cancel, no nested calls. Options must
   therefore be set after this call, which would wipe them. */
static void sink_init(ChatSink* s) {
    memset(s, 0, sizeof *s);
    s->caller = pthread_self();
    /* -100 stands for "never called", so a sink that got no piece cannot be mistaken for one whose
       nested calls returned a code. */
    s->nested_send = -100;
    s->nested_conversation_send = -100;
}

/* Copies a text that a later call may replace, and turns NULL into a printable word so that the
   comparisons always have a string. cap must be at least 1, since cap - 1 would wrap around at 0. */
static void copy_text(char* dst, size_t cap, const char* src) {
    if (src == NULL) src = "(none)";
    strncpy(dst, src, cap - 1);
    /* strncpy writes no NUL when src has cap - 1 bytes or more, so the last byte is set by hand. */
    dst[cap - 1] = '\0';
}

/* Works in a fixed order: record the piece, make the nested calls, cancel the token, then answer.
   The piece that triggers a stop or a cancel is therefore already recorded when the stream ends. */
static bool sink_callback(const char* piece, void* user_data) {
    ChatSink* s = (ChatSink*)user_data;
    if (!pthread_equal(pthread_self(), s->caller)) s->wrong_thread = 1;
    const size_t n = strlen(piece);
    /* The strict comparison keeps a byte for the NUL that n + 1 copies. With len 8000, a piece of
       191 bytes fits (8191 < 8192) and one of 192 does not. */
    if (s->len + n < sizeof s->text) {
        memcpy(s->text + s->len, piece, n + 1);
        s->len += n;
    }
    ++s->pieces;
    if (s->pieces == 1) copy_text(s->first, sizeof s->first, piece);
    if (s->pieces == 2) copy_text(s->second, sizeof s->second, piece);

    /* Limited to the first piece so that the pieces after it show that the outer stream survived
       the nested calls. */
    if (s->pieces == 1 && s->nested_chat != NULL) {
        /* Starts as NULL so that the free below is valid even when the call fails before writing a
           reply. */
        char* out = NULL;
        s->nested_send = vemrix_chat_send(s->nested_chat, "hi", NULL, &out);
        /* Copied at once, because the conversation call further down fails on the same thread and
           leaves its own text. */
        copy_text(s->nested_send_error, sizeof s->nested_send_error,
                  vemrix_last_error_message());
        vemrix_string_free(out);
        /* Asks only for the length, which needs neither a buffer nor a wait for the model. */
        s->nested_name_len = vemrix_chat_model_name(s->nested_chat, NULL, 0);
        VemrixCancelToken* t = vemrix_cancel_token_new();
        vemrix_cancel_token_cancel(t);
        s->nested_token_ok = t != NULL && vemrix_cancel_token_is_cancelled(t);
        vemrix_cancel_token_free(t);
    }
    if (s->pieces == 1 && s->nested_conversation != NULL) {
        char* out = NULL;
        s->nested_conversation_send =
            vemrix_chat_conversation_send(s->nested_conversation, "hi", NULL, &out);
        copy_text(s->nested_conversation_error, sizeof s->nested_conversation_error,
                  vemrix_last_error_message());
        vemrix_string_free(out);
    }
    /* Equality makes this fire once. With stop_after at 0 the callback still returns true for this
       piece, so only the token can end the stream. */
    if (s->cancel_on != NULL && s->pieces == s->cancel_after) vemrix_cancel_token_cancel(s->cancel_on);
    /* With stop_after 2, piece 1 gives 1 < 2 and goes on, and piece 2 gives 2 < 2 and stops, so
       exactly two pieces arrive. */
    return s->stop_after == 0 || s->pieces < s->stop_after;
}

/* A host whose callback hands back a byte other than 0 or 1 (as hosts in
 * other languages may): only its lowest bit counts. */
typedef struct ByteSink {
    /* The byte handed back unchanged: 2 is binary 10 with its lowest bit clear, 3 is binary 11
       with it set. */
    uint8_t answer;
    size_t calls;
} ByteSink;

/* Returns uint8_t on purpose. A function returning bool would turn 2 into 1 before the library saw
   it, and the case would be lost. */
static uint8_t byte_callback(const char* piece, void* user_data) {
    (void)piece;
    ByteSink* s = (ByteSink*)user_data;
    s->calls++;
    return s->answer;
}

/* Greedy and short, so that replies repeat. */
static VemrixGenerationConfig greedy(int32_t max_new_tokens) {
    /* Starting from the library's defaults leaves the fields not set here at usable values. */
    VemrixGenerationConfig g = vemrix_generation_config_default();
    /* Without sampling the same prompt gives the same text, which the comparisons between replies
       in this file depend on. */
    g.do_sample = 0;
    g.max_new_tokens = max_new_tokens;
    return g;
}

/* Makes a chat that must load, and hands it to the caller, who releases it with vemrix_chat_free.
   A NULL system_prompt means that the chat has none. */
static VemrixChat* new_chat(const char* model, const char* system_prompt, uint32_t mode) {
    VemrixChatConfig config = vemrix_chat_config_default();
    config.model_name = model;
    config.system_prompt = system_prompt;
    config.mode = mode;
    config.quiet = 1;
    /* Address 1 is not NULL and points at nothing, so code that followed this field would very
       likely crash here rather than pass unnoticed. */
    config.reserved = (const char*)(uintptr_t)1; /* never read */
    VemrixChat* chat = NULL;
    vemrix_clear_error();
    CHECK_CODE(vemrix_chat_new(&config, &chat), VEMRIX_OK, NULL);
    REQUIRE(chat != NULL);
    return chat;
}

/* ---- records -------------------------------------------------------------- */

static void check_records(void) {
    /* The offsets assume 8-byte pointers: device and its padding take bytes 0 to 7, four pointers
       fill 8 to 39, and mode and quiet end at 48. A host that declares the record by hand breaks
       when a field moves. */
    CHECK(sizeof(VemrixChatConfig) == 48);
    CHECK(offsetof(VemrixChatConfig, device) == 0);
    CHECK(offsetof(VemrixChatConfig, cache_dir) == 8);
    CHECK(offsetof(VemrixChatConfig, model_name) == 16);
    CHECK(offsetof(VemrixChatConfig, reserved) == 24);
    CHECK(offsetof(VemrixChatConfig, system_prompt) == 32);
    CHECK(offsetof(VemrixChatConfig, mode) == 40);
    CHECK(offsetof(VemrixChatConfig, quiet) == 44);
    /* 28 is no multiple of 8, so this record cannot hold a pointer or another member with 8-byte
       alignment. */
    CHECK(sizeof(VemrixGenerationConfig) == 28);
    /* Roles are passed as arrays, so this size is also the step from one entry to the next. */
    CHECK(sizeof(VemrixRole) == 4);

    const VemrixChatConfig c = vemrix_chat_config_default();
    CHECK(c.device == VEMRIX_DEVICE_CPU && c.cache_dir == NULL && c.model_name == NULL &&
          c.reserved == NULL && c.system_prompt == NULL && c.mode == 0 && c.quiet == 0);
}

/* ---- construction and accessors ------------------------------------------- */

static void check_construction(void) {
    /* A marker that is neither NULL nor a real chat. If it is still there after a failed call, the
       call did not write to *out, not even NULL. */
    VemrixChat* chat = (VemrixChat*)(uintptr_t)1;
    vemrix_clear_error();
    /* Config and out are both NULL here, and the result is the pointer error without a text, so
       out is checked before the config. */
    CHECK_CODE(vemrix_chat_new(NULL, NULL), VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK(vemrix_last_error_message() == NULL);
    /* A NULL config is no pointer error: it behaves like the default record, whose model_name is
       NULL. */
    CHECK_CODE(vemrix_chat_new(NULL, &chat), VEMRIX_ERROR_INVALID_CONFIG, "model_name is required");
    CHECK(chat == (VemrixChat*)(uintptr_t)1);

    struct {
        const char* model;
        const char* system_prompt;
        VemrixErrorCode code;
        const char* message; /* NULL: the text before the call stays */
    } cases[] = {
        {CAPI_CHECK_BAD_UTF8, NULL, VEMRIX_ERROR_INVALID_UTF8, NULL},
        {kChatModel, CAPI_CHECK_BAD_UTF8, VEMRIX_ERROR_INVALID_UTF8, NULL},
        {"No-Such-Model", NULL, VEMRIX_ERROR_MODEL_NOT_FOUND, "No-Such-Model"},
        {"minilm-l6-v2", NULL, VEMRIX_ERROR_INVALID_CONFIG,
         "model 'minilm-l6-v2' is incompatible with chat: Model architecture 'BERT' is an encoder "
         "and cannot generate text. Use an Encoder for embeddings instead."},
        {"gpt2", NULL, VEMRIX_ERROR_INVALID_CONFIG,
         "model 'gpt2' does not have a chat template. use Generator for raw text generation."},
    };
    /* Each row first plants "model_name is required" and then makes its own call. Row 0 has bad
       UTF-8 and no message of its own, so the planted text must still be there afterwards. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        VemrixChatConfig config = vemrix_chat_config_default();
        config.model_name = cases[i].model;
        config.system_prompt = cases[i].system_prompt;
        /* A value other than 0 and 1, to see that it does not disturb the errors expected here. */
        config.quiet = 2;
        /* A known text, to see that codes 1 and 2 leave it. */
        CHECK_CODE(vemrix_chat_new(NULL, &chat), VEMRIX_ERROR_INVALID_CONFIG, NULL);
        CHECK_CODE(vemrix_chat_new(&config, &chat), cases[i].code,
                   cases[i].message ? cases[i].message : "model_name is required");
        CHECK(chat == (VemrixChat*)(uintptr_t)1);
    }
    /* Freeing NULL is accepted, so a host can release a handle that was never filled. */
    vemrix_chat_free(NULL);
}

/* Pins down the two uses of the name call: without room it returns the full length, and with a
   buffer it returns the bytes written, not counting the NUL. */
static void check_accessors(VemrixChat* chat) {
    char buf[64];
    const char* key = kChatModel; /* 21 bytes */
    memset(buf, 'x', sizeof buf);
    /* The size query of a host: it then allocates this length plus one byte for the NUL. */
    CHECK(vemrix_chat_model_name(chat, NULL, 0) == strlen(key));
    CHECK(vemrix_chat_model_name(chat, buf, 0) == strlen(key) && buf[0] == 'x');
    /* Room for one byte holds just the NUL, so 0 bytes of text are written. The 'x' in buf[1]
       shows that nothing went past the given size. */
    CHECK(vemrix_chat_model_name(chat, buf, 1) == 0 && buf[0] == '\0' && buf[1] == 'x');
    /* Eight bytes hold seven characters and the NUL, which cuts the key right after "qwen2.5". */
    CHECK(vemrix_chat_model_name(chat, buf, 8) == 7);
    CHECK_STR(buf, "qwen2.5");
    CHECK(vemrix_chat_model_name(chat, buf, sizeof buf) == strlen(key));
    CHECK_STR(buf, key);
    /* Filled again because buf now holds the key. A NULL chat must leave the buffer alone, without
       even an empty string in it. */
    memset(buf, 'x', sizeof buf);
    CHECK(vemrix_chat_model_name(NULL, buf, sizeof buf) == 0 && buf[0] == 'x');
    /* This number belongs to the tiny checkpoint behind the key, so it changes when that
       checkpoint does. */
    CHECK(vemrix_chat_context_size(chat) == 1024);
    CHECK(vemrix_chat_context_size(NULL) == 0);
}

/* ---- replies ------------------------------------------------------------------ */

static void check_replies(VemrixChat* chat) {
    /* Twelve tokens are enough for the three or more pieces asked for below. The first reply is
       the reference for later comparisons and is freed at the end. */
    const VemrixGenerationConfig g = greedy(12);
    char* reply = NULL;
    vemrix_clear_error();
    CHECK_CODE(vemrix_chat_send(chat, "Tell a story", &g, &reply), VEMRIX_OK, NULL);
    REQUIRE(reply != NULL);
    CHECK(strlen(reply) > 0);

    char* again = NULL;
    CHECK_CODE(vemrix_chat_send(chat, "Tell a story", &g, &again), VEMRIX_OK, NULL);
    CHECK_STR(again, reply); /* the chat keeps no history */
    vemrix_string_free(again);

    /* The stream, untrimmed and in order, holds the whole reply. */
    ChatSink full;
    sink_init(&full);
    CHECK_CODE(vemrix_chat_stream(chat, "Tell a story", &g, sink_callback, &full, NULL), VEMRIX_OK,
               NULL);
    /* The later runs end on pieces 1 and 2. If the full stream were no longer than that, they
       would not show that anything was cut short. */
    CHECK(full.pieces >= 3);
    /* The callback runs on the thread that called the stream, which is why the sink needs no lock. */
    CHECK(!full.wrong_thread);
    /* A search and not a comparison, since the stream may carry white space around the text that
       the reply has lost. */
    CHECK(strstr(full.text, reply) != NULL);

    /* Stopped by the callback. */
    ChatSink first;
    sink_init(&first);
    /* A stop asked for by the callback is a normal end: the call returns VEMRIX_OK and not an
       error. */
    first.stop_after = 1;
    CHECK_CODE(vemrix_chat_stream(chat, "Tell a story", &g, sink_callback, &first, NULL), VEMRIX_OK,
               NULL);
    CHECK(first.pieces == 1);
    CHECK_STR(first.first, full.first);

    /* The lowest bit of the returned byte: 2 stops at once, 3 goes on. */
    ByteSink stop_byte = {2, 0};
    /* The middle cast to void (*)(void) is the form that GCC's -Wcast-function-type accepts
       between unlike function types. */
    CHECK_CODE(
        vemrix_chat_stream(chat, "Tell a story", &g,
                           (VemrixStreamCallback)(void (*)(void))byte_callback, &stop_byte, NULL),
        VEMRIX_OK, NULL);
    CHECK(stop_byte.calls == 1);
    ByteSink go_byte = {3, 0};
    CHECK_CODE(
        vemrix_chat_stream(chat, "Tell a story", &g,
                           (VemrixStreamCallback)(void (*)(void))byte_callback, &go_byte, NULL),
        VEMRIX_OK, NULL);
    /* With the answer 3 the stream must run to its natural end, so the count equals that of the
       full run. */
    CHECK(go_byte.calls == full.pieces);

    /* Cancelled: before the call, and from inside the callback. */
    VemrixCancelToken* token = vemrix_cancel_token_new();
    REQUIRE(token != NULL);
    vemrix_cancel_token_cancel(token);
    ChatSink none;
    sink_init(&none);
    CHECK_CODE(vemrix_chat_stream(chat, "Tell a story", &g, sink_callback, &none, token), VEMRIX_OK,
               NULL);
    /* Cancelling also gives VEMRIX_OK, so a host that must tell it from an empty reply has to look
       at the token. */
    CHECK(none.pieces == 0);
    /* A token stays cancelled until it is reset. Without this line the next stream would end
       before its first piece as well. */
    vemrix_cancel_token_reset(token);
    ChatSink two;
    sink_init(&two);
    two.cancel_on = token;
    /* The token is cancelled while piece 2 is being handled, and the stream must notice before it
       delivers piece 3. */
    two.cancel_after = 2;
    CHECK_CODE(vemrix_chat_stream(chat, "Tell a story", &g, sink_callback, &two, token), VEMRIX_OK,
               NULL);
    CHECK(two.pieces == 2);
    CHECK_STR(two.second, full.second);
    CHECK(vemrix_cancel_token_is_cancelled(token)); /* the caller's token is left as it is */
    vemrix_cancel_token_free(token);

    /* A history with roles 1, 2, 0, 1 keeps what follows its system entry. */
    const VemrixRole roles[] = {VEMRIX_ROLE_USER, VEMRIX_ROLE_ASSISTANT, VEMRIX_ROLE_SYSTEM,
                                VEMRIX_ROLE_USER};
    const char* const texts[] = {"a", "b", "c", "d"};
    /* What should be left of the longer history: "a" and "b" stand before the system entry and
       drop out, "c" and "d" stay. Greedy replies to both histories must then be equal. */
    const VemrixRole short_roles[] = {VEMRIX_ROLE_SYSTEM, VEMRIX_ROLE_USER};
    const char* const short_texts[] = {"c", "d"};
    char* long_reply = NULL;
    char* short_reply = NULL;
    CHECK_CODE(vemrix_chat_send_with_history(chat, roles, texts, 4, "Tell a story", &g, &long_reply),
               VEMRIX_OK, NULL);
    CHECK_CODE(vemrix_chat_send_with_history(chat, short_roles, short_texts, 2, "Tell a story", &g,
                                             &short_reply),
               VEMRIX_OK, NULL);
    CHECK_STR(long_reply, short_reply);
    ChatSink hist;
    sink_init(&hist);
    CHECK_CODE(vemrix_chat_stream_with_history(chat, roles, texts, 4, "Tell a story", &g,
                                               sink_callback, &hist, NULL),
               VEMRIX_OK, NULL);
    CHECK(hist.pieces > 0 && strstr(hist.text, short_reply) != NULL);
    vemrix_string_free(long_reply);
    vemrix_string_free(short_reply);

    /* The template's default system message, given as history: the one-shot reply. */
    const VemrixRole sys[] = {VEMRIX_ROLE_SYSTEM};
    const char* const sys_text[] = {"You are a helpful assistant."};
    char* same = NULL;
    CHECK_CODE(vemrix_chat_send_with_history(chat, sys, sys_text, 1, "Tell a story", &g, &same),
               VEMRIX_OK, NULL);
    /* This match relies on main making the chat without a system prompt, so that the one-shot call
       falls back on the template's default. */
    CHECK_STR(same, reply);
    vemrix_string_free(same);

    /* No history: both arrays may be NULL. */
    char* bare = NULL;
    /* The count of 0 is what makes the NULL arrays acceptable; check_order shows that NULL with a
       count of 1 is refused. The empty message is accepted too. */
    CHECK_CODE(vemrix_chat_send_with_history(chat, NULL, NULL, 0, "", &g, &bare), VEMRIX_OK, NULL);
    CHECK(bare != NULL);
    vemrix_string_free(bare);
    ChatSink bare_sink;
    sink_init(&bare_sink);
    CHECK_CODE(vemrix_chat_stream_with_history(chat, NULL, NULL, 0, "hi", &g, sink_callback,
                                               &bare_sink, NULL),
               VEMRIX_OK, NULL);

    /* The per-call record reaches the generation: one new token at most. */
    const VemrixGenerationConfig one = greedy(1);
    ChatSink short_sink;
    sink_init(&short_sink);
    CHECK_CODE(vemrix_chat_stream(chat, "Tell a story", &one, sink_callback, &short_sink, NULL),
               VEMRIX_OK, NULL);
    /* At most one and not exactly one, because a single token need not produce a piece of text. */
    CHECK(short_sink.pieces <= 1);

    vemrix_string_free(reply);
    vemrix_string_free(NULL);
}

/* ---- check order ------------------------------------------------------------ */

static void check_order(VemrixChat* chat) {
    const char* bad = CAPI_CHECK_BAD_UTF8;
    /* As in check_construction, a marker that must survive: a refused call does not write to *out. */
    char* out = (char*)(uintptr_t)1;
    ChatSink sink;
    sink_init(&sink);
    const VemrixRole roles[] = {VEMRIX_ROLE_USER, VEMRIX_ROLE_ASSISTANT};
    const char* const texts[] = {"a", "b"};
    const char* const null_text[] = {NULL};
    const char* const bad_text[] = {"a", bad};
    /* The valid roles are 0, 1 and 2, so 3 is the first value above the range. */
    const VemrixRole role3[] = {3};
    /* The bad role comes second, so a check that looked at the first entry alone would miss it. */
    const VemrixRole minus_one[] = {VEMRIX_ROLE_USER, -1};

    /* A known text that codes 1 and 2 leave in place. */
    VemrixChat* unused = NULL;
    CHECK_CODE(vemrix_chat_new(NULL, &unused), VEMRIX_ERROR_INVALID_CONFIG, NULL);
    const char* kept = "model_name is required";
    /* The calls run while this array is being initialised, before the loop starts. C does not fix
       the order of the initialisers, so no row may rely on another. Rows with two mistakes show
       which check comes first: a NULL chat with bad UTF-8 gives 1, not 2. */
    struct {
        const char* what;
        VemrixErrorCode code;
        VemrixErrorCode expected;
    } cases[] = {
        {"send NULL chat", vemrix_chat_send(NULL, bad, NULL, &out), 1},
        {"send NULL message", vemrix_chat_send(chat, NULL, NULL, &out), 1},
        {"send NULL out before bad UTF-8", vemrix_chat_send(chat, bad, NULL, NULL), 1},
        {"send bad UTF-8", vemrix_chat_send(chat, bad, NULL, &out), 2},
        {"history NULL roles", vemrix_chat_send_with_history(chat, NULL, texts, 1, "m", NULL, &out), 1},
        {"history NULL contents", vemrix_chat_send_with_history(chat, roles, NULL, 1, "m", NULL, &out), 1},
        {"history NULL out", vemrix_chat_send_with_history(chat, roles, texts, 2, bad, NULL, NULL), 1},
        {"history bad message", vemrix_chat_send_with_history(chat, roles, bad_text, 2, bad, NULL, &out), 2},
        {"history NULL text wins over a bad role",
         vemrix_chat_send_with_history(chat, role3, null_text, 1, "m", NULL, &out), 1},
        {"history bad text", vemrix_chat_send_with_history(chat, roles, bad_text, 2, "m", NULL, &out), 2},
        {"stream NULL chat", vemrix_chat_stream(NULL, "m", NULL, sink_callback, &sink, NULL), 1},
        {"stream NULL callback", vemrix_chat_stream(chat, bad, NULL, NULL, &sink, NULL), 1},
        {"stream bad UTF-8", vemrix_chat_stream(chat, bad, NULL, sink_callback, &sink, NULL), 2},
        {"stream history NULL callback",
         vemrix_chat_stream_with_history(chat, NULL, NULL, 0, bad, NULL, NULL, &sink, NULL), 1},
        {"stream history NULL contents",
         vemrix_chat_stream_with_history(chat, roles, NULL, 2, bad, NULL, sink_callback, &sink, NULL), 1},
        {"stream history bad text",
         vemrix_chat_stream_with_history(chat, roles, bad_text, 2, "m", NULL, sink_callback, &sink, NULL), 2},
        {"conversation NULL chat", vemrix_chat_conversation_new(NULL, NULL), 1},
        {"conversation NULL out", vemrix_chat_conversation_new(chat, NULL), 1},
        {"conversation send NULL", vemrix_chat_conversation_send(NULL, "m", NULL, &out), 1},
        {"conversation stream NULL",
         vemrix_chat_conversation_stream(NULL, "m", NULL, sink_callback, &sink, NULL), 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Compared by hand and not with a CHECK macro, so that the output can name the row. */
        if (cases[i].code != cases[i].expected) {
            fprintf(stderr, "check order: %s gave %d, expected %d\n", cases[i].what,
                    (int)cases[i].code, (int)cases[i].expected);
            ++capi_check_failures;
        }
    }
    /* One look after all the calls is enough, since none of them may replace the planted text. */
    CHECK_STR(vemrix_last_error_message(), kept);
    CHECK(out == (char*)(uintptr_t)1);
    CHECK(sink.pieces == 0);

    /* Roles are looked at after pointers and UTF-8. Unlike those two checks, this one leaves a
       text, which names the bad value. */
    CHECK_CODE(vemrix_chat_send_with_history(chat, minus_one, texts, 2, "m", NULL, &out),
               VEMRIX_ERROR_INVALID_CONFIG, "Invalid role: -1");
    CHECK_CODE(vemrix_chat_stream_with_history(chat, role3, texts, 1, "m", NULL, sink_callback,
                                               &sink, NULL),
               VEMRIX_ERROR_INVALID_CONFIG, "Invalid role: 3");
    CHECK(out == (char*)(uintptr_t)1);
    /* The refused calls never reached the callback, so a host gets no piece from a request that
       was turned down. */
    CHECK(sink.pieces == 0);
}

/* ---- the last error per thread ---------------------------------------------- */

typedef struct ThreadCase {
    /* Both threads use this record, which lives on the main thread's stack and must outlast the
       other thread. */
    const VemrixChat* chat;
    /* Goes from 0 to 1 when the second thread has failed, and to 2 when the main thread has failed
       after it. */
    atomic_int* step;
    /* A copy, because the second thread's error text can only be asked for on that thread. */
    char seen[128];
} ThreadCase;

/* Waits for the value or anything above it, giving up the processor between looks. There is no
   time limit: if the other side never stores the value, the test hangs. */
static void wait_for(atomic_int* step, int value) {
    while (atomic_load(step) < value) sched_yield();
}

static void* failing_thread(void* arg) {
    ThreadCase* t = (ThreadCase*)arg;
    const VemrixRole role[] = {9};
    const char* const text[] = {"x"};
    char* out = NULL;
    /* A new thread starts without an error text, whatever happened on others. */
    CHECK(vemrix_last_error_message() == NULL);
    CHECK(vemrix_chat_send_with_history(t->chat, role, text, 1, "m", NULL, &out) ==
          VEMRIX_ERROR_INVALID_CONFIG);
    /* Stored only after the failure, so the main thread looks at its own text while this thread
       surely has one. */
    atomic_store(t->step, 1);
    wait_for(t->step, 2); /* the main thread has failed meanwhile */
    /* Read again after the main thread's failure. With one text shared by all threads this would
       now be "model_name is required". */
    copy_text(t->seen, sizeof t->seen, vemrix_last_error_message());
    return NULL;
}

static void check_last_error_per_thread(const VemrixChat* chat) {
    atomic_int step = 0;
    ThreadCase t = {chat, &step, {0}};
    /* The main thread must start without a text, or the NULL check below would see what an earlier
       check left. */
    vemrix_clear_error();
    pthread_t thread;
    REQUIRE(pthread_create(&thread, NULL, failing_thread, &t) == 0);
    wait_for(&step, 1);
    CHECK(vemrix_last_error_message() == NULL); /* the other thread's failure is not ours */
    VemrixChat* unused = NULL;
    CHECK_CODE(vemrix_chat_new(NULL, &unused), VEMRIX_ERROR_INVALID_CONFIG, "model_name is required");
    atomic_store(&step, 2);
    /* The join makes t.seen complete and readable, and keeps t and step alive until the thread is
       done with them. */
    pthread_join(thread, NULL);
    CHECK_STR(t.seen, "Invalid role: 9");
    CHECK_STR(vemrix_last_error_message(), "model_name is required");
}

/* ---- calls from inside the callback ------------------------------------------ */

static void check_nested_calls(VemrixChat* chat) {
    const VemrixGenerationConfig g = greedy(12);
    VemrixConversation* conv = NULL;
    vemrix_clear_error();
    /* This chat has no system prompt, so the conversation starts at length 0 and one stored
       message would show. */
    CHECK_CODE(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK, NULL);
    REQUIRE(conv != NULL);
    ChatSink sink;
    sink_init(&sink);
    sink.nested_chat = chat;
    sink.nested_conversation = conv;
    /* The outer stream succeeds although two calls made from inside it failed: a refused nested
       call does not harm the running one. */
    CHECK(vemrix_chat_stream(chat, "Tell a story", &g, sink_callback, &sink, NULL) == VEMRIX_OK);
    /* A call that would have to wait for the model inside the callback comes back with the panic
       code instead of blocking the thread. */
    CHECK(sink.nested_send == VEMRIX_ERROR_PANIC);
    /* Only the beginning is compared; it shows which export refused. */
    CHECK_PREFIX(sink.nested_send_error, "panic in vemrix_chat_send: ");
    CHECK(sink.nested_conversation_send == VEMRIX_ERROR_PANIC);
    CHECK_PREFIX(sink.nested_conversation_error, "panic in vemrix_chat_conversation_send: ");
    CHECK(vemrix_chat_conversation_len(conv) == 0); /* the nested work never started */
    /* Calls that do not wait work there, and the stream went on. */
    CHECK(sink.nested_name_len == strlen(kChatModel));
    CHECK(sink.nested_token_ok);
    CHECK(sink.pieces >= 3);
    /* Afterwards the thread blocks again. */
    char* out = NULL;
    CHECK(vemrix_chat_send(chat, "hi", &g, &out) == VEMRIX_OK);
    vemrix_string_free(out);
    vemrix_chat_conversation_free(conv);
}

/* ---- conversations -------------------------------------------------------------- */

static void check_conversations(void) {
    /* Follows the number of stored messages through the life of conv: 1, 3, 5, 6, then 1 and 0
       after clearing, then 2. */
    const VemrixGenerationConfig g = greedy(12);
    VemrixChat* chat = new_chat(kChatModel, "P", 0);
    VemrixConversation* conv = NULL;
    CHECK_CODE(vemrix_chat_conversation_new(chat, &conv), VEMRIX_OK, NULL);
    REQUIRE(conv != NULL);
    CHECK(vemrix_chat_conversation_len(conv) == 1); /* System P */

    char* reply = NULL;
    char* one_shot = NULL;
    CHECK_CODE(vemrix_chat_conversation_send(conv, "Tell a story", &g, &reply), VEMRIX_OK, NULL);
    /* A finished turn adds the user message and the reply: 1 + 2 = 3. */
    CHECK(vemrix_chat_conversation_len(conv) == 3);
    CHECK_CODE(vemrix_chat_send(chat, "Tell a story", &g, &one_shot), VEMRIX_OK, NULL);
    CHECK_STR(reply, one_shot); /* the first turn has no history yet */
    vemrix_string_free(reply);
    vemrix_string_free(one_shot);

    ChatSink sink;
    sink_init(&sink);
    sink.stop_after = 2;
    CHECK_CODE(vemrix_chat_conversation_stream(conv, "two", &g, sink_callback, &sink, NULL),
               VEMRIX_OK, NULL);
    CHECK(sink.pieces == 2);
    /* A reply stopped by the callback is still stored, so the turn counts in full: 3 + 2 = 5. */
    CHECK(vemrix_chat_conversation_len(conv) == 5);

    VemrixCancelToken* token = vemrix_cancel_token_new();
    vemrix_cancel_token_cancel(token);
    ChatSink none;
    sink_init(&none);
    CHECK_CODE(vemrix_chat_conversation_stream(conv, "three", &g, sink_callback, &none, token),
               VEMRIX_OK, NULL);
    CHECK(none.pieces == 0);
    CHECK(vemrix_chat_conversation_len(conv) == 6); /* only the user message */
    vemrix_cancel_token_free(token);

    /* A nonzero argument keeps the system entry and 0 removes that too, hence lengths 1 and 0. */
    vemrix_chat_conversation_clear(conv, 1);
    CHECK(vemrix_chat_conversation_len(conv) == 1);
    vemrix_chat_conversation_clear(conv, 0);
    CHECK(vemrix_chat_conversation_len(conv) == 0);
    CHECK_CODE(vemrix_chat_conversation_send(conv, "Tell a story", &g, &reply), VEMRIX_OK, NULL);
    CHECK(vemrix_chat_conversation_len(conv) == 2); /* P is rendered, not stored */
    vemrix_string_free(reply);
    /* The conversation calls accept NULL: clearing and freeing do nothing, and the length is 0. */
    vemrix_chat_conversation_clear(NULL, 0);
    CHECK(vemrix_chat_conversation_len(NULL) == 0);
    vemrix_chat_conversation_free(NULL);

    /* A chat without a system prompt: its conversations start empty. */
    VemrixChat* plain = new_chat(kChatModel, NULL, 0);
    VemrixConversation* empty = NULL;
    CHECK_CODE(vemrix_chat_conversation_new(plain, &empty), VEMRIX_OK, NULL);
    CHECK(vemrix_chat_conversation_len(empty) == 0);

    /* The chats go; their conversations stay, detached. */
    VemrixConversation* other = NULL;
    /* Made before the chat goes, and never used for a turn, so it still holds its system entry
       when it is detached. */
    CHECK_CODE(vemrix_chat_conversation_new(chat, &other), VEMRIX_OK, NULL);
    /* Freeing the chat first is allowed. The conversations must notice it rather than use a dead
       pointer. */
    vemrix_chat_free(chat);
    vemrix_chat_free(plain);
    char* out = (char*)(uintptr_t)1;
    vemrix_clear_error();
    /* Same code as for a NULL argument, but with a text. That text is how a host tells a freed
       parent from a missing pointer. */
    CHECK_CODE(vemrix_chat_conversation_send(conv, "again", &g, &out), VEMRIX_ERROR_NULL_POINTER,
               "Parent chat has been freed");
    vemrix_clear_error();
    CHECK_CODE(vemrix_chat_conversation_stream(empty, "again", &g, sink_callback, &sink, NULL),
               VEMRIX_ERROR_NULL_POINTER, "Parent chat has been freed");
    vemrix_clear_error();
    /* The freed chat is found before the message's UTF-8 ... */
    CHECK_CODE(vemrix_chat_conversation_send(other, CAPI_CHECK_BAD_UTF8, &g, &out),
               VEMRIX_ERROR_NULL_POINTER, "Parent chat has been freed");
    /* ... and after the call's own NULL pointers, which set no text. */
    vemrix_clear_error();
    /* The message is NULL and the parent is gone. The missing text shows that the NULL was found
       first. */
    CHECK_CODE(vemrix_chat_conversation_stream(other, NULL, &g, sink_callback, &sink, NULL),
               VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK(vemrix_last_error_message() == NULL);
    CHECK(out == (char*)(uintptr_t)1);
    /* The refused turns stored nothing, so conv still has the 2 messages of its last good turn. */
    CHECK(vemrix_chat_conversation_len(conv) == 2);
    CHECK(vemrix_chat_conversation_len(other) == 1);
    /* Clearing does not need the parent: the detached conversation goes from 1 to 0. */
    vemrix_chat_conversation_clear(other, 0);
    CHECK(vemrix_chat_conversation_len(other) == 0);
    /* Freeing a chat does not free its conversations, so each still needs its own call. */
    vemrix_chat_conversation_free(conv);
    vemrix_chat_conversation_free(empty);
    vemrix_chat_conversation_free(other);
}

/* ---- a model that fails while generating ------------------------------------- */

static void check_generation_failure(void) {
    VemrixChat* chat = new_chat(kBrokenModel, NULL, 2);
    char* out = (char*)(uintptr_t)1;
    CHECK(vemrix_chat_send(chat, "story time", NULL, &out) == VEMRIX_ERROR_INFERENCE_FAILED);
    /* A failure during generation sets *out to NULL, unlike a refused argument, which leaves it as
       it was. */
    CHECK(out == NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "generation failed: ");
    ChatSink sink;
    sink_init(&sink);
    /* Clears the text of the failed send, which begins the same way, so the prefix below can only
       come from the stream. */
    vemrix_clear_error();
    CHECK(vemrix_chat_stream(chat, "story time", NULL, sink_callback, &sink, NULL) ==
          VEMRIX_ERROR_INFERENCE_FAILED);
    CHECK_PREFIX(vemrix_last_error_message(), "generation failed: ");
    /* The error arrives before any text, so the callback is never called. */
    CHECK(sink.pieces == 0);

    VemrixConversation* conv = NULL;
    CHECK(vemrix_chat_conversation_new(chat, &conv) == VEMRIX_OK);
    CHECK(vemrix_chat_conversation_stream(conv, "story time", NULL, sink_callback, &sink, NULL) ==
          VEMRIX_ERROR_INFERENCE_FAILED);
    CHECK(vemrix_chat_conversation_len(conv) == 1); /* the user message stays, no reply */
    vemrix_chat_conversation_free(conv);
    vemrix_chat_free(chat);
}

/* ---- forced stops (VEMRIX_FORCE_PANIC names the chat exports) ------------------ */

static int forced_stop(void) {
    /* The environment variable must leave out construction, the conversation's creation, its
       length and its send, because this function needs them to work normally. */
    VemrixChat* chat = new_chat(kChatModel, "P", 0);
    VemrixConversation* conv = NULL;
    CHECK(vemrix_chat_conversation_new(chat, &conv) == VEMRIX_OK);
    char* out = (char*)(uintptr_t)1;
    CHECK_CODE(vemrix_chat_send(chat, "hi", NULL, &out), VEMRIX_ERROR_PANIC,
               "panic in vemrix_chat_send: forced stop");
    /* The stop comes before any output is written, so the marker survives. */
    CHECK(out == (char*)(uintptr_t)1);
    ChatSink sink;
    sink_init(&sink);
    CHECK_CODE(vemrix_chat_stream(chat, "hi", NULL, sink_callback, &sink, NULL), VEMRIX_ERROR_PANIC,
               "panic in vemrix_chat_stream: forced stop");
    CHECK(sink.pieces == 0);
    /* The export has no error code to return, so it gives 0 and the text alone tells of the stop. */
    CHECK(vemrix_chat_model_name(chat, NULL, 0) == 0);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_chat_model_name: forced stop");
    vemrix_chat_conversation_clear(conv, 0);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_chat_conversation_clear: forced stop");
    /* The length is still 1, so the stopped clear removed nothing. */
    CHECK(vemrix_chat_conversation_len(conv) == 1);
    /* The chat is released all the same (a leak checker would see it otherwise). */
    vemrix_chat_free(chat);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_chat_free: forced stop");
    /* The conversation sees its parent as freed, which shows that vemrix_chat_free did its work in
       spite of the stop. */
    CHECK(vemrix_chat_conversation_send(conv, "hi", NULL, &out) == VEMRIX_ERROR_NULL_POINTER);
    vemrix_chat_conversation_free(conv);
    /* The macro also supplies the return value of this function, which main passes on as the exit
       status. */
    CAPI_CHECK_REPORT("chat forced-stop");
}

int main(int argc, char** argv) {
    /* Returns before the normal checks, which expect the exports named in the environment variable
       to succeed. */
    if (argc > 1 && strcmp(argv[1], "forced-stop") == 0) return forced_stop();

    check_records();
    check_construction();
    /* One chat serves the next five checks, which works because it keeps no history between calls. */
    VemrixChat* chat = new_chat(kChatModel, NULL, 7); /* mode 7 counts as 0 */
    check_accessors(chat);
    check_replies(chat);
    check_order(chat);
    check_last_error_per_thread(chat);
    check_nested_calls(chat);
    vemrix_chat_free(chat);
    /* The last two checks make their own chats: this one needs a system prompt and frees its chat
       midway. */
    check_conversations();
    check_generation_failure();
    CAPI_CHECK_REPORT("chat");
}
