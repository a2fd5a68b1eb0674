/* vemrix: local transformer inference behind a C interface.
 *
 * Conventions of every function that returns a VemrixErrorCode:
 *  - required pointers are checked first, in parameter order (code 1), then
 *    C string arguments must be valid UTF-8 (code 2); both leave the calling
 *    thread's last error untouched and write no out-parameter;
 *  - any other failure stores its text as the calling thread's last error
 *    (vemrix_last_error_message) before the code is returned; a success
 *    never clears it;
 *  - no exception or other internal stop crosses this boundary: it becomes
 *    code 11 with the last error "panic in <function>: <message>".
 * Records returned by the library belong to the caller until passed, once,
 * to their free function; every free function accepts NULL or an empty record.
 *
 * Threads: any number of threads may call the library at once; each blocking
 * call blocks only its caller, and the last error is per thread. What may run
 * concurrently on one handle is said where each handle is declared. No handle
 * may be freed while another thread is inside a call on it (for a chat: or on
 * one of its conversations).
 *
 * Log lines ("[LEVEL target] message") go to standard error. The environment
 * variable VEMRIX_LOG, read once when the library first logs, sets how much:
 * off, error, warn (the default), info, debug or trace. The download,
 * loading, splitting and "Warning: " lines are console lines, not log lines:
 * VEMRIX_LOG=off leaves them, and the quiet field of a configuration record
 * silences the ones its comment names; quiet never silences log lines.
 */
#ifndef VEMRIX_H
#define VEMRIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VEMRIX_API __declspec(dllexport)
#else
#define VEMRIX_API __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#define VEMRIX_NOEXCEPT noexcept
#else
#define VEMRIX_NOEXCEPT
#endif

/* ---- status codes ------------------------------------------------------ */

typedef int32_t VemrixErrorCode;

enum {
    VEMRIX_ERROR_UNKNOWN = -1,
    VEMRIX_OK = 0,
    VEMRIX_ERROR_NULL_POINTER = 1,
    VEMRIX_ERROR_INVALID_UTF8 = 2,
    VEMRIX_ERROR_MODEL_NOT_FOUND = 3,
    VEMRIX_ERROR_LOAD_FAILED = 4,
    VEMRIX_ERROR_INFERENCE_FAILED = 5,
    VEMRIX_ERROR_GPU_UNAVAILABLE = 6,
    VEMRIX_ERROR_INVALID_CONFIG = 7,
    VEMRIX_ERROR_CANCELLED = 8,
    VEMRIX_ERROR_TIMEOUT = 9,
    VEMRIX_ERROR_STREAM_ENDED = 10,
    VEMRIX_ERROR_PANIC = 11
};

/* Device selector of every configuration record, read from its low 8 bits:
 * 1 the GPU (so 257 too), any other value the CPU. */
typedef uint32_t VemrixDevice;
enum { VEMRIX_DEVICE_CPU = 0, VEMRIX_DEVICE_GPU = 1 };

/* ---- library ----------------------------------------------------------- */

/* Sizes the worker pool to the physical cores, unless the pool already has
 * a size (an earlier vemrix_init, or earlier work that ran on it at its
 * default size), and starts the shared runtime. Optional; returns 0 (11 after
 * an internal stop). */
VEMRIX_API VemrixErrorCode vemrix_init(void) VEMRIX_NOEXCEPT;
/* Does nothing: every function keeps working afterwards. */
VEMRIX_API void vemrix_shutdown(void) VEMRIX_NOEXCEPT;
/* The library's version, "0.1.10". The string is static. */
VEMRIX_API const char* vemrix_version(void) VEMRIX_NOEXCEPT;

/* The calling thread's last failure text, or NULL when there is none. Valid
 * until the next failure or vemrix_clear_error on this thread; never freed. */
VEMRIX_API const char* vemrix_last_error_message(void) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_clear_error(void) VEMRIX_NOEXCEPT;
/* The static name of a code ("VEMRIX_OK", ...); "VEMRIX_ERROR_UNKNOWN" for a
 * value outside -1..11. */
VEMRIX_API const char* vemrix_error_name(VemrixErrorCode code) VEMRIX_NOEXCEPT;
VEMRIX_API const char* vemrix_error_code_to_string(VemrixErrorCode code) VEMRIX_NOEXCEPT;

/* ---- returned records -------------------------------------------------- */

typedef struct VemrixFloatArray {
    float* data;
    size_t len;
} VemrixFloatArray;

typedef struct VemrixFloat2DArray {
    float* data; /* rows x cols floats, row after row */
    size_t rows;
    size_t cols;
} VemrixFloat2DArray;

typedef struct VemrixStringArray {
    char** data;
    size_t len;
} VemrixStringArray;

VEMRIX_API void vemrix_float_array_free(VemrixFloatArray array) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_float_2d_array_free(VemrixFloat2DArray array) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_string_free(char* s) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_string_array_free(VemrixStringArray array) VEMRIX_NOEXCEPT;

/* ---- cancel tokens ----------------------------------------------------- */

/* Any thread may cancel, reset or read a token at any time, also while calls
 * that were given it run (they see it at their next check). */
typedef struct VemrixCancelToken VemrixCancelToken;

/* A new, clear token (NULL only after an internal stop). */
VEMRIX_API VemrixCancelToken* vemrix_cancel_token_new(void) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_cancel_token_cancel(VemrixCancelToken* token) VEMRIX_NOEXCEPT;
VEMRIX_API bool vemrix_cancel_token_is_cancelled(const VemrixCancelToken* token) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_cancel_token_reset(VemrixCancelToken* token) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_cancel_token_free(VemrixCancelToken* token) VEMRIX_NOEXCEPT;

/* ---- generation settings ----------------------------------------------- */

/* Per-call generation overrides (28 bytes). A negative or NaN float, a
 * negative integer, and a do_sample other than 0 or 1 leave the field unset. */
typedef struct VemrixGenerationConfig {
    float temperature;
    int32_t top_k;
    float top_p;
    float min_p;
    float repetition_penalty;
    int32_t max_new_tokens;
    int32_t do_sample;
} VemrixGenerationConfig;

/* Every field unset. */
VEMRIX_API VemrixGenerationConfig vemrix_generation_config_default(void) VEMRIX_NOEXCEPT;

/* ---- chat ---------------------------------------------------------------- */

/* A chat model from the catalogue (48 bytes). */
typedef struct VemrixChatConfig {
    VemrixDevice device;
    const char* cache_dir;     /* NULL: the default model cache */
    const char* model_name;    /* catalogue key; required */
    const char* reserved;      /* never read */
    const char* system_prompt; /* NULL: none ("" is an empty system prompt) */
    uint32_t mode;             /* preset: 0 balanced (temperature 0.7, 512 new tokens),
                                  1 creative (0.9, 1024), 2 reasoning (0.3, 2048);
                                  any other value counts as 0 */
    int32_t quiet;             /* non-zero: no "Warning: " lines of the suitability
                                  check, no download notice or progress lines (log
                                  lines follow VEMRIX_LOG, see the top) */
} VemrixChatConfig;

/* Role of one history entry. */
typedef int32_t VemrixRole;
enum { VEMRIX_ROLE_SYSTEM = 0, VEMRIX_ROLE_USER = 1, VEMRIX_ROLE_ASSISTANT = 2 };

/* A chat is only read after vemrix_chat_new: several threads may send and
 * stream on one chat at once, each generation on a thread of its own. */
typedef struct VemrixChat VemrixChat;
/* Calls on one conversation take turns: a send or stream holds the
 * conversation from appending the message to appending the reply, and
 * another thread's send, stream, len or clear on it waits until then (so the
 * history is always whole turns). A stream callback may call len and clear
 * on the conversation it streams into. Different conversations run at once. */
typedef struct VemrixConversation VemrixConversation;

/* Receives one piece of a streamed reply, NUL-terminated and valid only
 * during the call, with the caller's user_data. Only the lowest bit of the
 * returned byte counts: 1 (true) asks for more, 0 (false) stops the stream.
 * It is called on the thread that called the streaming function, once per
 * piece, in order, never after that function has returned. A blocking call
 * of the library made from inside it fails with code 11. */
typedef bool (*VemrixStreamCallback)(const char* piece, void* user_data);

/* Finds, downloads when missing, checks and loads the chat model named by
 * config->model_name (NULL config: the defaults, which name none: code 7).
 * Codes: 3 unknown key, 4 download or load failure, 6 no GPU, 7 a model that
 * cannot chat or has no chat template. */
VEMRIX_API VemrixErrorCode vemrix_chat_new(const VemrixChatConfig* config,
                                           VemrixChat** out) VEMRIX_NOEXCEPT;

/* A whole reply to one user message, trimmed of white space; the chat keeps
 * no history. *out is freed with vemrix_string_free; NULL after a generation
 * failure (code 5). config may be NULL (no overrides). */
VEMRIX_API VemrixErrorCode vemrix_chat_send(const VemrixChat* chat, const char* message,
                                            const VemrixGenerationConfig* config,
                                            char** out) VEMRIX_NOEXCEPT;
/* The same after a history the caller keeps: count entries of roles and
 * contents (both may be NULL when count is 0). A system entry restarts the
 * history; a role outside 0..2 gives code 7. */
VEMRIX_API VemrixErrorCode vemrix_chat_send_with_history(const VemrixChat* chat,
                                                         const VemrixRole* roles,
                                                         const char* const* contents, size_t count,
                                                         const char* message,
                                                         const VemrixGenerationConfig* config,
                                                         char** out) VEMRIX_NOEXCEPT;

/* A reply delivered piece by piece to callback (untrimmed). Ends with 0 when
 * the reply is complete, when the callback returns false, or when
 * cancel_token (may be NULL) is found set as the next piece arrives; pieces
 * holding a NUL byte are skipped. A generation failure gives 5 after the
 * pieces delivered before it; a failure comes back with its code whether
 * cancel_token is set or not (at the start, at the first step or later). */
VEMRIX_API VemrixErrorCode vemrix_chat_stream(const VemrixChat* chat, const char* message,
                                              const VemrixGenerationConfig* config,
                                              VemrixStreamCallback callback, void* user_data,
                                              const VemrixCancelToken* cancel_token) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixErrorCode vemrix_chat_stream_with_history(
    const VemrixChat* chat, const VemrixRole* roles, const char* const* contents, size_t count,
    const char* message, const VemrixGenerationConfig* config, VemrixStreamCallback callback,
    void* user_data, const VemrixCancelToken* cancel_token) VEMRIX_NOEXCEPT;

/* Copies the model's catalogue key into buf (at most cap - 1 bytes, then a
 * NUL) and returns the BYTES COPIED, the NUL not counted (unlike the
 * indexer's and searcher's name getters, which return the size needed);
 * with buf NULL or cap 0, returns the key's length. 0 for a NULL chat. */
VEMRIX_API size_t vemrix_chat_model_name(const VemrixChat* chat, char* buf,
                                         size_t cap) VEMRIX_NOEXCEPT;
/* The model's maximum number of positions; 0 for a NULL chat. */
VEMRIX_API size_t vemrix_chat_context_size(const VemrixChat* chat) VEMRIX_NOEXCEPT;
/* Releases the chat; its conversations stay usable for len, clear and free,
 * while send and stream on them fail with code 1 ("Parent chat has been
 * freed"). NULL is ignored. */
VEMRIX_API void vemrix_chat_free(VemrixChat* chat) VEMRIX_NOEXCEPT;

/* A history kept by the library: it starts with the chat's own system
 * prompt, if any. */
VEMRIX_API VemrixErrorCode vemrix_chat_conversation_new(
    const VemrixChat* chat, VemrixConversation** out_conversation) VEMRIX_NOEXCEPT;
/* Appends the message (kept also when generation fails), replies over the
 * whole history and appends the reply. *out_reply: vemrix_string_free. */
VEMRIX_API VemrixErrorCode vemrix_chat_conversation_send(VemrixConversation* conversation,
                                                         const char* message,
                                                         const VemrixGenerationConfig* config,
                                                         char** out_reply) VEMRIX_NOEXCEPT;
/* Streams as vemrix_chat_stream; the text received (also a stopped or failed
 * stream's part) is appended as the reply. */
VEMRIX_API VemrixErrorCode vemrix_chat_conversation_stream(
    VemrixConversation* conversation, const char* message, const VemrixGenerationConfig* config,
    VemrixStreamCallback callback, void* user_data,
    const VemrixCancelToken* cancel_token) VEMRIX_NOEXCEPT;
/* Removes every message, or with keep_system non-zero all but the system
 * messages. NULL is ignored. */
VEMRIX_API void vemrix_chat_conversation_clear(VemrixConversation* conversation,
                                               int32_t keep_system) VEMRIX_NOEXCEPT;
/* The number of stored messages; 0 for NULL. */
VEMRIX_API size_t vemrix_chat_conversation_len(const VemrixConversation* conversation) VEMRIX_NOEXCEPT;
/* Releases the messages and the handle, never the chat. NULL is ignored. */
VEMRIX_API void vemrix_chat_conversation_free(VemrixConversation* conversation) VEMRIX_NOEXCEPT;

/* ---- vectors ----------------------------------------------------------- */

/* Cosine of two vectors of len floats each; 0.0 when a or b is NULL, len is
 * 0 or either vector is all zeros. */
VEMRIX_API float vemrix_cosine_similarity(const float* a, const float* b, size_t len) VEMRIX_NOEXCEPT;

/* ---- configuration records ---------------------------------------------- */
/* A NULL string field keeps the library's default; strings are copied, so
 * they need to stay valid only during the call that takes the record. */

typedef struct VemrixEmbedderConfig {
    VemrixDevice device;
    const char* cache_dir;
    const char* model_name; /* NULL: "minilm-l6-v2" */
    const char* model_path; /* a local model directory; wins over model_name */
    int32_t normalize;      /* non-zero: unit-length embeddings (default 1) */
    int32_t quiet;          /* non-zero: no download notice or progress lines */
} VemrixEmbedderConfig;

typedef struct VemrixClassifierConfig {
    VemrixDevice device;
    const char* cache_dir;
    const char* model_name; /* NULL: "distilbert-sentiment" */
    const char* model_path;
    const char* const* labels; /* one name per class, in class order */
    size_t num_labels;
    int32_t multi_label;
    int32_t quiet; /* non-zero: no loading line, download notice or progress lines */
} VemrixClassifierConfig;

typedef struct VemrixRerankerConfig {
    VemrixDevice device;
    const char* cache_dir;
    const char* model_name; /* NULL: "minilm-l6-v2-cross-encoder" */
    const char* model_path;
    int32_t quiet; /* non-zero: no loading line, download notice or progress lines */
} VemrixRerankerConfig;

typedef struct VemrixIndexerConfig {
    VemrixDevice device;
    const char* cache_dir;
    const char* model_name; /* NULL: "minilm-l6-v2" */
    size_t chunk_size;      /* 512 */
    size_t chunk_overlap;   /* 50 */
    size_t batch_size;      /* 32 */
    const char* extensions; /* comma-separated; NULL: the built-in list */
    const char* exclude_patterns; /* comma-separated globs */
    int32_t recursive;      /* 1 */
    int32_t include_hidden; /* 0 */
    size_t max_file_size;   /* 10485760; 0 keeps the default */
    int32_t quiet;          /* non-zero: no per-file lines while indexing; the
                               embedding model still shows its download notice
                               and progress when it is fetched */
} VemrixIndexerConfig;

/* 0 keyword, 1 semantic, 2 hybrid. */
typedef uint32_t VemrixSearchMode;
enum { VEMRIX_SEARCH_KEYWORD = 0, VEMRIX_SEARCH_SEMANTIC = 1, VEMRIX_SEARCH_HYBRID = 2 };

typedef struct VemrixSearcherConfig {
    VemrixDevice device;
    const char* cache_dir;
    const char* model_name;     /* NULL: "minilm-l6-v2" */
    const char* reranker_model; /* NULL: no reranker */
    VemrixSearchMode default_mode; /* 2 */
    size_t default_top_k;       /* 10; 0 keeps 10 */
    int32_t quiet;              /* kept but changes no line: the embedding model and
                                   the reranker show their download notice and
                                   progress when they are fetched */
} VemrixSearcherConfig;

/* Per-call search settings; each field at its default means the searcher's own. */
typedef struct VemrixSearchOptions {
    int32_t mode;         /* negative: the searcher's; 0 keyword, 1 semantic, else hybrid */
    size_t top_k;         /* 0: the searcher's */
    int32_t use_reranker; /* negative: when the searcher has one; 0 no; else yes */
    float threshold;      /* > 0: minimum score */
    const char* source_pattern; /* glob on the "source" metadata value */
    const char* filter_key;     /* with filter_value: exact metadata match */
    const char* filter_value;
} VemrixSearchOptions;

VEMRIX_API VemrixEmbedderConfig vemrix_embedder_config_default(void) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixClassifierConfig vemrix_classifier_config_default(void) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixRerankerConfig vemrix_reranker_config_default(void) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixChatConfig vemrix_chat_config_default(void) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixIndexerConfig vemrix_indexer_config_default(void) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixSearcherConfig vemrix_searcher_config_default(void) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixSearchOptions vemrix_search_options_default(void) VEMRIX_NOEXCEPT;

/* ---- embedder ------------------------------------------------------------ */
/* A sentence-embedding model. Several threads may use one handle at once;
 * a handle must not be freed while a call on it runs. */

typedef struct VemrixEmbedder VemrixEmbedder;

/* Loads the model (downloading it into the cache when missing); config may be
 * NULL for the defaults. 3 an unknown key; 4 a download or load failure;
 * 6 no GPU; 7 a refused setting, also a model_path that names nothing
 * ("Invalid configuration: model path not found: <path>"). *out is written
 * on success only. */
VEMRIX_API VemrixErrorCode vemrix_embedder_new(const VemrixEmbedderConfig* config,
                                               VemrixEmbedder** out) VEMRIX_NOEXCEPT;
/* One text's embedding (mean pooled; unit length unless the handle was made
 * with normalize 0), len == vemrix_embedder_dim. On failure 5 and {NULL, 0}. */
VEMRIX_API VemrixErrorCode vemrix_embedder_encode(const VemrixEmbedder* embedder, const char* text,
                                                  VemrixFloatArray* out) VEMRIX_NOEXCEPT;
/* count texts in one pass: a count x dim matrix, row i for texts[i], always
 * mean pooled and unit length. count 0 gives {NULL, 0, 0}; a NULL entry 1, an
 * entry not UTF-8 2 (the first bad entry decides). On failure 5 and {NULL, 0, 0}. */
VEMRIX_API VemrixErrorCode vemrix_embedder_encode_batch(const VemrixEmbedder* embedder,
                                                        const char* const* texts, size_t count,
                                                        VemrixFloat2DArray* out) VEMRIX_NOEXCEPT;
/* Cosine similarity of the two texts' embeddings. On failure 5 and 0.0. */
VEMRIX_API VemrixErrorCode vemrix_embedder_similarity(const VemrixEmbedder* embedder,
                                                      const char* text_a, const char* text_b,
                                                      float* out) VEMRIX_NOEXCEPT;
/* The embedding length; 0 for NULL. */
VEMRIX_API size_t vemrix_embedder_dim(const VemrixEmbedder* embedder) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_embedder_free(VemrixEmbedder* embedder) VEMRIX_NOEXCEPT;

/* ---- classifier ---------------------------------------------------------- */
/* A sequence-classification model with its label names. Several threads may
 * use one handle at once. */

typedef struct VemrixClassifier VemrixClassifier;

typedef struct VemrixClassResult {
    char* label; /* "" for a label holding a NUL byte */
    float score; /* softmax over the labels, or a per-label sigmoid when multi-label */
} VemrixClassResult;

typedef struct VemrixClassResults {
    VemrixClassResult* data; /* best first; equal scores in class order */
    size_t len;
} VemrixClassResults;

/* Loads the model; config may be NULL (the model "distilbert-sentiment").
 * Custom labels: a NULL entry among the first num_labels gives 1, a label not
 * UTF-8 2, a count other than the model's 4. 3 an unknown key, 6 no GPU,
 * 7 a refused setting, 4 any other failure, also a model_path that names
 * nothing ("Model path not found: <path>"). */
VEMRIX_API VemrixErrorCode vemrix_classifier_new(const VemrixClassifierConfig* config,
                                                 VemrixClassifier** out) VEMRIX_NOEXCEPT;
/* Every label with its score, best first. On failure 5 and {NULL, 0}. */
VEMRIX_API VemrixErrorCode vemrix_classifier_classify(const VemrixClassifier* classifier,
                                                      const char* text,
                                                      VemrixClassResults* out) VEMRIX_NOEXCEPT;
/* The label names in class order ({NULL, 0} when the model has none); free
 * with vemrix_string_array_free. */
VEMRIX_API VemrixErrorCode vemrix_classifier_labels(const VemrixClassifier* classifier,
                                                    VemrixStringArray* out) VEMRIX_NOEXCEPT;
/* The number of labels; 0 for NULL or a model without labels. */
VEMRIX_API size_t vemrix_classifier_num_labels(const VemrixClassifier* classifier) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_classifier_free(VemrixClassifier* classifier) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_class_results_free(VemrixClassResult* data, size_t len) VEMRIX_NOEXCEPT;

/* ---- reranker ------------------------------------------------------------ */
/* A cross encoder scoring (query, document) pairs. Several threads may use
 * one handle at once. */

typedef struct VemrixReranker VemrixReranker;

typedef struct VemrixRerankResult {
    size_t index; /* position in the caller's documents array */
    float score;  /* higher is more relevant */
} VemrixRerankResult;

typedef struct VemrixRerankResults {
    VemrixRerankResult* data; /* best first; equal scores in array order */
    size_t len;
} VemrixRerankResults;

/* Loads the model; config may be NULL (the model "minilm-l6-v2-cross-encoder").
 * 3 an unknown key, 6 no GPU, 7 a refused setting, 4 any other failure, also
 * a model_path that names nothing ("Model path not found: <path>"). */
VEMRIX_API VemrixErrorCode vemrix_reranker_new(const VemrixRerankerConfig* config,
                                               VemrixReranker** out) VEMRIX_NOEXCEPT;
/* The relevance score of one pair. On failure 5 and 0.0. */
VEMRIX_API VemrixErrorCode vemrix_reranker_score(const VemrixReranker* reranker, const char* query,
                                                 const char* document, float* out) VEMRIX_NOEXCEPT;
/* Every document scored in one pass and ranked. count 0 gives {NULL, 0}
 * without looking at the query; a NULL document 1, one not UTF-8 2. On
 * failure 5 and {NULL, 0}. */
VEMRIX_API VemrixErrorCode vemrix_reranker_rerank(const VemrixReranker* reranker, const char* query,
                                                  const char* const* documents, size_t count,
                                                  VemrixRerankResults* out) VEMRIX_NOEXCEPT;
/* The same ranking cut to its first k entries (all documents are scored). */
VEMRIX_API VemrixErrorCode vemrix_reranker_rerank_top_k(const VemrixReranker* reranker,
                                                        const char* query,
                                                        const char* const* documents, size_t count,
                                                        size_t k,
                                                        VemrixRerankResults* out) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_reranker_free(VemrixReranker* reranker) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_rerank_results_free(VemrixRerankResult* data, size_t len) VEMRIX_NOEXCEPT;

/* ---- index inspection ---------------------------------------------------- */
/* Any number of threads and processes may create, append to and delete one
 * index at once: writers (vemrix_indexer_create, vemrix_indexer_add and
 * their callback forms, vemrix_index_delete) take turns through an exclusive
 * lock on the index folder, and a call that returns 0 keeps exactly its
 * documents. Searches (vemrix_searcher_search, vemrix_search_keywords) and
 * vemrix_index_info run beside writers, take no lock, and see the index whole:
 * every segment finished so far (a long run's documents appear a segment at
 * a time, all of them once it has returned 0), none twice, and no damage
 * that is not on disk. A writer that a waiting writer follows finds the
 * index as the first one left it; a writer waiting while the index is deleted
 * fails with the index-not-found code. A search or vemrix_index_info whose
 * index writers keep changing for longer than it waits (a fraction of a
 * second) fails (5, or 3 for vemrix_index_info) with a text ending in "try
 * again", rather than answer without some of its segments; one beside
 * vemrix_index_delete finds the index whole or fails with 5.
 *
 * On a file system that keeps no file locks (flock refused, as on some
 * network and user-space file systems) writers take turns through the file
 * "write.lock" in the index folder instead, naming the writer's host and
 * process: writers on one machine wait for each other and take over the file
 * of a writer that was killed; a writer finding the file of a writer on
 * another machine (or one it cannot read) is refused at once with 5 and a
 * text naming the folder and the file, to be removed once no writer runs
 * there. Searches and vemrix_index_info are unaffected.
 *
 * Folders under segments/ that are not the index's own segments (a copy or
 * a link of a segment under another segment's name, names the writer does
 * not make) are ignored with one warning naming them and never counted. */

typedef struct VemrixIndexInfo {
    char* path; /* the index_path argument; never NULL */
    uint64_t document_count;
    uint64_t segment_count;
    uint64_t dimension;
    uint64_t size_bytes;
    char* model_name; /* the index's embedding model; NULL when it records none */
} VemrixIndexInfo;

/* 3 when the path holds no readable index. */
VEMRIX_API VemrixErrorCode vemrix_index_info(const char* index_path, VemrixIndexInfo* out) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_index_info_free(VemrixIndexInfo info) VEMRIX_NOEXCEPT;
/* Removes the index at index_path: a folder holding an index's config.json,
 * with everything in it (a symbolic link to one: only the link). A path that
 * does not exist, or a folder that is not an index (no readable index
 * config.json), is refused and nothing is removed; every failure gives 5. */
VEMRIX_API VemrixErrorCode vemrix_index_delete(const char* index_path) VEMRIX_NOEXCEPT;

/* ---- search results ------------------------------------------------------ */

typedef struct VemrixSearchResult {
    float score;
    uint64_t id;
    char* text;          /* the chunk text */
    char* metadata_json; /* compact JSON object of strings; never NULL */
} VemrixSearchResult;

typedef struct VemrixSearchResults {
    VemrixSearchResult* results;
    size_t len;
} VemrixSearchResults;

/* BM25-only search over an index, no model: the best top_k hits. */
VEMRIX_API VemrixErrorCode vemrix_search_keywords(const char* index_path, const char* query, size_t top_k,
                                                  VemrixSearchResults* out) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_search_results_free(VemrixSearchResult* results, size_t len) VEMRIX_NOEXCEPT;

/* ---- indexer ------------------------------------------------------------- */

/* Its settings and model are only read after vemrix_indexer_new: several
 * threads may run create and add on one handle at once, on one index or on
 * several (see index inspection above for one index shared by writers). */
typedef struct VemrixIndexer VemrixIndexer;

/* What a successful creation reports (56 bytes). */
typedef struct VemrixIndexStats {
    uint64_t documents_indexed; /* chunks embedded and written */
    uint64_t chunks_created;    /* chunks produced by the splitter */
    uint64_t dimension;
    uint64_t size_bytes;        /* bytes of the index directory after the commit */
    uint64_t files_processed;
    uint64_t files_skipped;     /* files that failed to load */
    uint64_t elapsed_ms;
} VemrixIndexStats;

/* Values of VemrixProgress.stage; 3 is never reported. */
enum {
    VEMRIX_INDEX_STAGE_DISCOVERING = 0, /* finding the files (message "Discovering files...") */
    VEMRIX_INDEX_STAGE_LOADING = 1,     /* reading one file: current = its position, total =
                                           the number of files, message = its path */
    VEMRIX_INDEX_STAGE_EMBEDDING = 2,   /* embedding a batch: current = documents so far */
    VEMRIX_INDEX_STAGE_FINALIZING = 4   /* committing: current = total = documents written */
};

/* One report of an indexing run, its stage one of the values above. */
typedef struct VemrixProgress {
    uint32_t stage;
    uint64_t current;
    uint64_t total;      /* 0 when the stage has none */
    const char* message; /* NULL when the stage has none */
} VemrixProgress;

/* Called on the thread running the create or add call; the record and its
 * message are valid only during the call. A blocking library call made from
 * inside it fails with code 11. */
typedef void (*VemrixProgressCallback)(const VemrixProgress* progress, void* user_data);

/* Loads the embedding model (downloading it when missing); config NULL: the
 * defaults. 4 with the load failure's text. */
VEMRIX_API VemrixErrorCode vemrix_indexer_new(const VemrixIndexerConfig* config, VemrixIndexer** out) VEMRIX_NOEXCEPT;
/* A new index at index_path from count files or directories. With force, an
 * existing index there (one that holds none of the inputs) is replaced: it
 * is removed before the new one is built, so a run that then fails or is
 * cancelled leaves no old index, only what it wrote itself.
 * 7 no inputs or index exists, 3 path not found, 5 failure, 8 cancelled.
 * A run that fails or is cancelled keeps the segments it finished (each of
 * 10,000 documents by default; their documents are searchable) although it
 * returns its error or 8 and writes no statistics: a host that runs it again
 * on the same index, after vemrix_indexer_add, gets those documents twice. */
VEMRIX_API VemrixErrorCode vemrix_indexer_create(VemrixIndexer* indexer, const char* index_path,
                                                 const char* const* paths, size_t count, int32_t force,
                                                 VemrixIndexStats* out) VEMRIX_NOEXCEPT;
/* callback and cancel may be NULL; a cancelled run returns 8. */
VEMRIX_API VemrixErrorCode vemrix_indexer_create_with_callback(
    VemrixIndexer* indexer, const char* index_path, const char* const* paths, size_t count, int32_t force,
    VemrixProgressCallback callback, void* user_data, const VemrixCancelToken* cancel,
    VemrixIndexStats* out) VEMRIX_NOEXCEPT;
/* Adds documents to an existing index; *out = the number added (0 on failure).
 * count 0 returns 0 at once. 3 index not found, 7 dimension mismatch.
 * As for create, a run that fails or is cancelled keeps the segments it
 * finished (10,000 documents each by default) although *out is 0: adding
 * the same paths again adds those documents a second time. */
VEMRIX_API VemrixErrorCode vemrix_indexer_add(VemrixIndexer* indexer, const char* index_path,
                                              const char* const* paths, size_t count, size_t* out) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixErrorCode vemrix_indexer_add_with_callback(
    VemrixIndexer* indexer, const char* index_path, const char* const* paths, size_t count,
    VemrixProgressCallback callback, void* user_data, const VemrixCancelToken* cancel,
    size_t* out) VEMRIX_NOEXCEPT;
/* 0 for a NULL handle. */
VEMRIX_API size_t vemrix_indexer_chunk_size(const VemrixIndexer* indexer) VEMRIX_NOEXCEPT;
VEMRIX_API size_t vemrix_indexer_dimension(const VemrixIndexer* indexer) VEMRIX_NOEXCEPT;
/* Copies the model's catalogue key into buf (cut to cap - 1 bytes, always
 * NUL-terminated when cap > 0); returns the SIZE NEEDED for the whole key,
 * terminator included, whatever was copied (unlike vemrix_chat_model_name,
 * which returns the bytes copied); 0 for a NULL handle. */
VEMRIX_API size_t vemrix_indexer_model_name(const VemrixIndexer* indexer, char* buf, size_t cap) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_indexer_free(VemrixIndexer* indexer) VEMRIX_NOEXCEPT;

/* ---- searcher ------------------------------------------------------------ */

/* Only read after vemrix_searcher_new: several threads may search with one
 * handle at once, also while writers change the index (see index inspection). */
typedef struct VemrixSearcher VemrixSearcher;

/* Loads the embedding model and, when named, the reranker; config NULL: the
 * defaults. 4 with the load failure's text. */
VEMRIX_API VemrixErrorCode vemrix_searcher_new(const VemrixSearcherConfig* config, VemrixSearcher** out) VEMRIX_NOEXCEPT;
/* Searches the index as it is on disk now: at most top_k results, best first,
 * freed with vemrix_search_results_free; {NULL, 0} when nothing is found and
 * on failure. 7 when the index's dimension differs from the model's (in
 * every mode), 5 for other failures (a missing or unreadable index among
 * them). Filter strings must be valid UTF-8 (code 2). options NULL: the
 * defaults. */
VEMRIX_API VemrixErrorCode vemrix_searcher_search_with_options(VemrixSearcher* searcher, const char* index_path,
                                                               const char* query,
                                                               const VemrixSearchOptions* options,
                                                               VemrixSearchResults* out) VEMRIX_NOEXCEPT;
VEMRIX_API VemrixErrorCode vemrix_searcher_search(VemrixSearcher* searcher, const char* index_path,
                                                  const char* query, VemrixSearchResults* out) VEMRIX_NOEXCEPT;
/* NULL handle: 2 (hybrid), 10, false. */
VEMRIX_API VemrixSearchMode vemrix_searcher_default_mode(const VemrixSearcher* searcher) VEMRIX_NOEXCEPT;
VEMRIX_API size_t vemrix_searcher_default_top_k(const VemrixSearcher* searcher) VEMRIX_NOEXCEPT;
VEMRIX_API bool vemrix_searcher_has_reranker(const VemrixSearcher* searcher) VEMRIX_NOEXCEPT;
/* The embedding model's catalogue key, copied as by vemrix_indexer_model_name:
 * returns the SIZE NEEDED, terminator included (not the bytes copied); 0 for
 * a NULL handle. */
VEMRIX_API size_t vemrix_searcher_model_name(const VemrixSearcher* searcher, char* buf, size_t cap) VEMRIX_NOEXCEPT;
/* The reranker's catalogue key, the same way: returns the SIZE NEEDED,
 * terminator included; 0 (buf untouched) without a reranker or for a NULL
 * handle. */
VEMRIX_API size_t vemrix_searcher_reranker_model(const VemrixSearcher* searcher, char* buf, size_t cap) VEMRIX_NOEXCEPT;
VEMRIX_API void vemrix_searcher_free(VemrixSearcher* searcher) VEMRIX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VEMRIX_H */
