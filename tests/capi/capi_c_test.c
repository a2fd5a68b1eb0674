/* The C interface seen from a C11 host: only vemrix.h, only libvemrix.so.
 *
 *   test_capi_c                          the main checks
 *   test_capi_c forced-stop              with VEMRIX_FORCE_PANIC naming
 *                                        vemrix_init, vemrix_cancel_token_new
 *                                        and vemrix_string_free
 *   test_capi_c forced-stop-non-string   with VEMRIX_FORCE_PANIC=vemrix_init,non-string
 */
#include <math.h>
#include <pthread.h>
#include <stdalign.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vemrix.h"
#include "c/capi_check.h"

/* ---- record layouts ------------------------------------------------------ */

static void capi_test_record_layouts(void) {
    /* The library and its hosts may be built by different compilers, so both enums are pinned to
       the four bytes they take up inside the records below. */
    CHECK(sizeof(VemrixErrorCode) == 4);
    CHECK(sizeof(VemrixDevice) == 4);

    /* Offsets assume eight-byte pointers and counts: data fills bytes 0 to 7 and len bytes 8 to
       15, which gives 16. A 32-bit build fails these checks. */
    CHECK(sizeof(VemrixFloatArray) == 16);
    CHECK(offsetof(VemrixFloatArray, data) == 0);
    CHECK(offsetof(VemrixFloatArray, len) == 8);

    CHECK(sizeof(VemrixFloat2DArray) == 24);
    CHECK(offsetof(VemrixFloat2DArray, data) == 0);
    CHECK(offsetof(VemrixFloat2DArray, rows) == 8);
    CHECK(offsetof(VemrixFloat2DArray, cols) == 16);

    CHECK(sizeof(VemrixStringArray) == 16);
    CHECK(offsetof(VemrixStringArray, data) == 0);
    CHECK(offsetof(VemrixStringArray, len) == 8);

    /* Seven four-byte fields with no gaps: 7 * 4 = 28, with do_sample last at 24. The alignment of
       4 is what keeps the size from being rounded up to 32. */
    CHECK(sizeof(VemrixGenerationConfig) == 28);
    CHECK(alignof(VemrixGenerationConfig) == 4);
    CHECK(offsetof(VemrixGenerationConfig, temperature) == 0);
    CHECK(offsetof(VemrixGenerationConfig, top_k) == 4);
    CHECK(offsetof(VemrixGenerationConfig, top_p) == 8);
    CHECK(offsetof(VemrixGenerationConfig, min_p) == 12);
    CHECK(offsetof(VemrixGenerationConfig, repetition_penalty) == 16);
    CHECK(offsetof(VemrixGenerationConfig, max_new_tokens) == 20);
    CHECK(offsetof(VemrixGenerationConfig, do_sample) == 24);
}

/* Each field starts at -1, including the two integers where 0 could be a real choice. The floats
   can be compared with == because -1.0f has an exact representation. */
static void capi_test_generation_config_default(void) {
    VemrixGenerationConfig c = vemrix_generation_config_default();
    CHECK(c.temperature == -1.0f);
    CHECK(c.top_k == -1);
    CHECK(c.top_p == -1.0f);
    CHECK(c.min_p == -1.0f);
    CHECK(c.repetition_penalty == -1.0f);
    CHECK(c.max_new_tokens == -1);
    CHECK(c.do_sample == -1);
}

/* Pins the layout of the larger records first, then the values their default functions fill in.
   Inserting, reordering or widening a field moves a later offset or the total size, and hosts
   built against the old header would then read the wrong bytes. */
static void capi_test_config_records(void) {
    /* The pointer at 24 ends at 32, then normalize and quiet share the next eight bytes, so the
       record ends at 40 with no padding after it. */
    CHECK(sizeof(VemrixEmbedderConfig) == 40);
    CHECK(offsetof(VemrixEmbedderConfig, cache_dir) == 8);
    CHECK(offsetof(VemrixEmbedderConfig, model_path) == 24);
    CHECK(offsetof(VemrixEmbedderConfig, normalize) == 32);
    CHECK(offsetof(VemrixEmbedderConfig, quiet) == 36);
    CHECK(sizeof(VemrixClassifierConfig) == 56);
    CHECK(offsetof(VemrixClassifierConfig, labels) == 32);
    CHECK(offsetof(VemrixClassifierConfig, num_labels) == 40);
    CHECK(offsetof(VemrixClassifierConfig, multi_label) == 48);
    CHECK(offsetof(VemrixClassifierConfig, quiet) == 52);
    /* Here quiet stands alone at 32. The record still takes 40 bytes, because its size is rounded
       up to a multiple of the eight-byte pointer alignment. */
    CHECK(sizeof(VemrixRerankerConfig) == 40);
    CHECK(offsetof(VemrixRerankerConfig, quiet) == 32);
    CHECK(sizeof(VemrixChatConfig) == 48);
    CHECK(offsetof(VemrixChatConfig, system_prompt) == 32);
    CHECK(offsetof(VemrixChatConfig, mode) == 40);
    CHECK(offsetof(VemrixChatConfig, quiet) == 44);
    CHECK(sizeof(VemrixIndexerConfig) == 88);
    CHECK(offsetof(VemrixIndexerConfig, chunk_size) == 24);
    CHECK(offsetof(VemrixIndexerConfig, extensions) == 48);
    CHECK(offsetof(VemrixIndexerConfig, recursive) == 64);
    /* The flags at 64 and 68 pair up, so max_file_size lands on 72, already a multiple of eight.
       The lone quiet at 80 is then padded out to 88. */
    CHECK(offsetof(VemrixIndexerConfig, include_hidden) == 68);
    CHECK(offsetof(VemrixIndexerConfig, max_file_size) == 72);
    CHECK(offsetof(VemrixIndexerConfig, quiet) == 80);
    CHECK(sizeof(VemrixSearcherConfig) == 56);
    CHECK(offsetof(VemrixSearcherConfig, reranker_model) == 24);
    CHECK(offsetof(VemrixSearcherConfig, default_mode) == 32);
    CHECK(offsetof(VemrixSearcherConfig, default_top_k) == 40);
    CHECK(offsetof(VemrixSearcherConfig, quiet) == 48);
    CHECK(sizeof(VemrixSearchOptions) == 48);
    CHECK(offsetof(VemrixSearchOptions, top_k) == 8);
    CHECK(offsetof(VemrixSearchOptions, use_reranker) == 16);
    CHECK(offsetof(VemrixSearchOptions, threshold) == 20);
    CHECK(offsetof(VemrixSearchOptions, source_pattern) == 24);
    CHECK(offsetof(VemrixSearchOptions, filter_value) == 40);
    CHECK(sizeof(VemrixIndexInfo) == 48);
    CHECK(offsetof(VemrixIndexInfo, document_count) == 8);
    CHECK(offsetof(VemrixIndexInfo, size_bytes) == 32);
    CHECK(offsetof(VemrixIndexInfo, model_name) == 40);
    CHECK(sizeof(VemrixSearchResult) == 32);
    CHECK(offsetof(VemrixSearchResult, id) == 8);
    CHECK(offsetof(VemrixSearchResult, text) == 16);
    CHECK(offsetof(VemrixSearchResult, metadata_json) == 24);
    CHECK(sizeof(VemrixSearchResults) == 16);

    /* Defaults come back by value, with the string pointers checked here left NULL, so a host can
       change just the fields it cares about. */
    VemrixEmbedderConfig e = vemrix_embedder_config_default();
    CHECK(e.device == 0 && !e.cache_dir && !e.model_name && !e.model_path && e.normalize == 1 && e.quiet == 0);
    VemrixClassifierConfig c = vemrix_classifier_config_default();
    CHECK(c.device == 0 && !c.labels && c.num_labels == 0 && c.multi_label == 0 && c.quiet == 0);
    VemrixRerankerConfig r = vemrix_reranker_config_default();
    CHECK(r.device == 0 && !r.model_name && r.quiet == 0);
    VemrixChatConfig ch = vemrix_chat_config_default();
    CHECK(ch.device == 0 && !ch.model_name && !ch.system_prompt && ch.mode == 0 && ch.quiet == 0);
    VemrixIndexerConfig ix = vemrix_indexer_config_default();
    CHECK(ix.chunk_size == 512 && ix.chunk_overlap == 50 && ix.batch_size == 32);
    CHECK(!ix.extensions && !ix.exclude_patterns && ix.recursive == 1 && ix.include_hidden == 0);
    /* 10485760 is 10 * 1024 * 1024, that is 10 MiB counted in bytes. */
    CHECK(ix.max_file_size == 10485760 && ix.quiet == 0);
    VemrixSearcherConfig sc = vemrix_searcher_config_default();
    CHECK(sc.default_mode == VEMRIX_SEARCH_HYBRID && sc.default_top_k == 10 && !sc.reranker_model);
    VemrixSearchOptions so = vemrix_search_options_default();
    CHECK(so.mode == -1 && so.top_k == 0 && so.use_reranker == -1 && so.threshold == 0.0f);
    CHECK(!so.source_pattern && !so.filter_key && !so.filter_value);
}

/* ---- library, names, last error ------------------------------------------ */

static void capi_test_version_and_names(void) {
    const char* v = vemrix_version();
    CHECK_STR(v, "0.1.10");
    /* Compares addresses, not text: a second call has to hand back the same string rather than a
       new copy. */
    CHECK(vemrix_version() == v);

    /* The lowest code is -1, so the entry for a code sits at code + 1: code 5 is names[6],
       VEMRIX_ERROR_INFERENCE_FAILED. A new code needs a new entry, a larger array size and a
       higher loop bound together. */
    static const char* const names[13] = {
        "VEMRIX_ERROR_UNKNOWN",          "VEMRIX_OK",
        "VEMRIX_ERROR_NULL_POINTER",     "VEMRIX_ERROR_INVALID_UTF8",
        "VEMRIX_ERROR_MODEL_NOT_FOUND",  "VEMRIX_ERROR_LOAD_FAILED",
        "VEMRIX_ERROR_INFERENCE_FAILED", "VEMRIX_ERROR_GPU_UNAVAILABLE",
        "VEMRIX_ERROR_INVALID_CONFIG",   "VEMRIX_ERROR_CANCELLED",
        "VEMRIX_ERROR_TIMEOUT",          "VEMRIX_ERROR_STREAM_ENDED",
        "VEMRIX_ERROR_PANIC",
    };
    for (int code = -1; code <= 11; ++code) {
        CHECK_STR(vemrix_error_name(code), names[code + 1]);
        /* Address equality again: both functions must return the same string from one set of
           names. */
        CHECK(vemrix_error_code_to_string(code) == vemrix_error_name(code));
    }
    CHECK(VEMRIX_ERROR_PANIC == 11 && VEMRIX_ERROR_UNKNOWN == -1);
    /* Outside the table: the unknown entry, never a read past it. */
    const int outside[] = {-2, 12, 13, 1000, -1000, 2147483647, -2147483647 - 1};
    /* The list holds the neighbours of both ends and the int extremes. For 2147483647, a lookup
       that added 1 before its range check would overflow. The last entry is the smallest int,
       written as a subtraction because 2147483648 does not fit an int. */
    for (size_t i = 0; i < sizeof outside / sizeof outside[0]; ++i) {
        CHECK(vemrix_error_name(outside[i]) == vemrix_error_name(-1));
        CHECK(vemrix_error_code_to_string(outside[i]) == vemrix_error_name(-1));
    }
}

/* Init may be repeated, and may follow a shutdown. The first check needs a thread with no recorded
   error, so no test that provokes a failure may run before this one. */
static void capi_test_init_and_shutdown(void) {
    CHECK(vemrix_last_error_message() == NULL);
    CHECK(vemrix_init() == VEMRIX_OK);
    CHECK(vemrix_init() == VEMRIX_OK);
    vemrix_shutdown();
    /* The version string stays readable between shutdown and the next init. */
    CHECK_STR(vemrix_version(), "0.1.10");
    CHECK(vemrix_init() == VEMRIX_OK);
    vemrix_clear_error();
    CHECK(vemrix_last_error_message() == NULL);
}

/* ---- frees accept NULL and empty records ------------------------------------ */

static void capi_test_frees_accept_empty(void) {
    /* Non-NULL data with a zero count must not be released: a stack address
     * handed to free() would abort the process. */
    float not_heap[4] = {0};
    char* not_heap_strings[2] = {NULL, NULL};

    vemrix_float_array_free((VemrixFloatArray){NULL, 0});
    vemrix_float_array_free((VemrixFloatArray){not_heap, 0});
    vemrix_float_2d_array_free((VemrixFloat2DArray){NULL, 0, 0});
    /* A two-dimensional record is empty when either factor is zero, so 0 x 4 and 4 x 0 are both
       tried with a pointer that must not be released. */
    vemrix_float_2d_array_free((VemrixFloat2DArray){not_heap, 0, 4});
    vemrix_float_2d_array_free((VemrixFloat2DArray){not_heap, 4, 0});
    vemrix_string_free(NULL);
    vemrix_string_array_free((VemrixStringArray){NULL, 0});
    /* The opposite mismatch: a count of 3 with no data. Walking the elements by the count alone
       would read through NULL. */
    vemrix_string_array_free((VemrixStringArray){NULL, 3});
    vemrix_string_array_free((VemrixStringArray){not_heap_strings, 0});
    vemrix_cancel_token_free(NULL);
    CHECK(vemrix_last_error_message() == NULL);
}

/* ---- cancel tokens ------------------------------------------------------------ */

static void* capi_cancel_from_thread(void* token) {
    vemrix_cancel_token_cancel((VemrixCancelToken*)token);
    return NULL;
}

/* Follows one token through set, repeated set, reset and a set from another thread, then compares
   it with a second token. */
static void capi_test_cancel_tokens(void) {
    /* A NULL token reads as not cancelled, and cancelling or resetting it does nothing, so hosts
       may pass an optional token without testing it. */
    CHECK(!vemrix_cancel_token_is_cancelled(NULL));
    vemrix_cancel_token_cancel(NULL);
    vemrix_cancel_token_reset(NULL);

    VemrixCancelToken* t = vemrix_cancel_token_new();
    CHECK(t != NULL);
    if (t == NULL) return;
    CHECK(!vemrix_cancel_token_is_cancelled(t));
    vemrix_cancel_token_reset(t); /* resetting a clear token changes nothing */
    CHECK(!vemrix_cancel_token_is_cancelled(t));
    vemrix_cancel_token_cancel(t);
    CHECK(vemrix_cancel_token_is_cancelled(t));
    /* Cancelling twice leaves the token set; a toggle would clear it here. */
    vemrix_cancel_token_cancel(t);
    CHECK(vemrix_cancel_token_is_cancelled(t));
    vemrix_cancel_token_reset(t);
    CHECK(!vemrix_cancel_token_is_cancelled(t));

    /* Set on another thread, seen here. */
    pthread_t th;
    /* The reset above left the token clear, so a set flag after the join can only come from the
       other thread. */
    CHECK(pthread_create(&th, NULL, capi_cancel_from_thread, t) == 0);
    /* The join makes the thread's write visible before the read below, so the check doesn't depend
       on timing. It also ensures that the thread has finished with the token before it is freed. */
    pthread_join(th, NULL);
    CHECK(vemrix_cancel_token_is_cancelled(t));

    /* Two tokens do not share a flag. */
    VemrixCancelToken* u = vemrix_cancel_token_new();
    /* The first token is still cancelled at this point, so a flag shared between tokens would show
       up as set in the new one. */
    CHECK(u != NULL && !vemrix_cancel_token_is_cancelled(u));
    vemrix_cancel_token_free(u);
    vemrix_cancel_token_free(t);
}

/* ---- vectors ---------------------------------------------------------------- */

static void capi_test_cosine(void) {
    const float x[2] = {1.0f, 0.0f}, y[2] = {0.0f, 1.0f};
    const float p[2] = {1.0f, 2.0f}, q[2] = {2.0f, 4.0f};
    const float z[2] = {0.0f, 0.0f};
    CHECK(vemrix_cosine_similarity(x, y, 2) == 0.0f);
    /* The dot product is 2 + 8 = 10 and the lengths are sqrt(5) and sqrt(20), whose product is 10,
       so the result is 1. Square roots round, hence the tolerance. */
    CHECK(fabsf(vemrix_cosine_similarity(p, q, 2) - 1.0f) < 1e-6f);
    /* A zero vector has length 0, and dividing by it would give NaN, which fails the comparison
       with 0. The function must return 0 instead. */
    CHECK(vemrix_cosine_similarity(p, z, 2) == 0.0f);
    CHECK(vemrix_cosine_similarity(p, NULL, 2) == 0.0f);
    CHECK(vemrix_cosine_similarity(NULL, q, 2) == 0.0f);
    CHECK(vemrix_cosine_similarity(p, q, 0) == 0.0f);
    /* NULL vectors and a zero length are answered with 0 and leave no error text behind. */
    CHECK(vemrix_last_error_message() == NULL);
}

/* ---- index inspection and keyword search without an index --------------------- */

static const char capi_bad_utf8[] = {'/', 't', 'm', 'p', '/', (char)0xC3, (char)0x28, 0};

/* Accepts NULL for s, so a missing last error gives a failed check instead of a crash in strncmp. */
static int capi_starts_with(const char* s, const char* prefix) {
    return s != NULL && strncmp(s, prefix, strlen(prefix)) == 0;
}

/* The steps depend on each other: the first failure leaves a text and marked output records, and
   the calls after it must disturb neither until one fails with a code other than 1 or 2. */
static void capi_test_check_order_and_index_failures(void) {
    VemrixIndexInfo info;
    /* Fills the record with a recognisable pattern, so any write to document_count shows up as a
       changed value. */
    memset(&info, 0xAB, sizeof info);
    /* The pointer and the count of 77 are only markers. This record must not reach a free function
       until a call has replaced them, as the keyword search over "/" does below. */
    VemrixSearchResults res = {(VemrixSearchResult*)&info, 77};
    const char* missing = "/nonexistent/vemrix-capi-test-index";

    /* A task failure sets the last error ... */
    CHECK(vemrix_index_info(missing, &info) == VEMRIX_ERROR_MODEL_NOT_FOUND);
    CHECK_STR(vemrix_last_error_message(), "Index not found at /nonexistent/vemrix-capi-test-index");
    CHECK(info.document_count == 0xABABABABABABABABull); /* *out not written */

    /* ... which codes 1 and 2 leave in place; pointers are checked before strings. */
    CHECK(vemrix_index_info(NULL, &info) == VEMRIX_ERROR_NULL_POINTER);
    /* Two faults at once: a NULL output and a path that is not UTF-8, since 0xC3 must be followed
       by a continuation byte and 0x28 is none. Code 1 shows that the pointer check came first. */
    CHECK(vemrix_index_info(capi_bad_utf8, NULL) == VEMRIX_ERROR_NULL_POINTER);
    CHECK(vemrix_index_info(capi_bad_utf8, &info) == VEMRIX_ERROR_INVALID_UTF8);
    CHECK(vemrix_index_delete(NULL) == VEMRIX_ERROR_NULL_POINTER);
    CHECK(vemrix_index_delete(capi_bad_utf8) == VEMRIX_ERROR_INVALID_UTF8);
    CHECK(vemrix_search_keywords(NULL, "q", 3, &res) == VEMRIX_ERROR_NULL_POINTER);
    CHECK(vemrix_search_keywords(capi_bad_utf8, NULL, 3, &res) == VEMRIX_ERROR_NULL_POINTER);
    CHECK(vemrix_search_keywords(capi_bad_utf8, "q", 3, NULL) == VEMRIX_ERROR_NULL_POINTER);
    CHECK(vemrix_search_keywords(capi_bad_utf8, "q", 3, &res) == VEMRIX_ERROR_INVALID_UTF8);
    /* The path is valid here, so code 2 can only come from the query. */
    CHECK(vemrix_search_keywords("/tmp", capi_bad_utf8, 3, &res) == VEMRIX_ERROR_INVALID_UTF8);
    CHECK(res.len == 77); /* not written on codes 1 and 2 */
    CHECK(info.document_count == 0xABABABABABABABABull);
    CHECK_STR(vemrix_last_error_message(), "Index not found at /nonexistent/vemrix-capi-test-index");

    /* A missing index gives code 5 when deleting but code 3 when asking for its info, with the
       same text in both cases. */
    CHECK(vemrix_index_delete(missing) == VEMRIX_ERROR_INFERENCE_FAILED);
    CHECK_STR(vemrix_last_error_message(), "Index not found at /nonexistent/vemrix-capi-test-index");

    /* Keyword search over a directory that is no index: 5, and the empty record. */
    CHECK(vemrix_search_keywords("/", "query", 3, &res) == VEMRIX_ERROR_INFERENCE_FAILED);
    /* Unlike codes 1 and 2, a failed search does write its output: the markers give way to NULL
       and 0, which makes the free call below valid. */
    CHECK(res.results == NULL && res.len == 0);
    CHECK(capi_starts_with(vemrix_last_error_message(), "Search failed: "));
    vemrix_search_results_free(res.results, res.len);
    vemrix_search_results_free(NULL, 0);
    vemrix_search_results_free(NULL, 5);
    vemrix_index_info_free((VemrixIndexInfo){NULL, 0, 0, 0, 0, NULL});
    vemrix_clear_error();
}

/* ---- forced stops: code 11, last error per thread ------------------------------ */

typedef struct {
    /* Selects the call that fails: 0 for vemrix_cancel_token_new, any other value for
       vemrix_string_free. */
    int which;
    /* Holds a copy of the message, cut at 255 characters if longer, because the last error belongs
       to the thread that failed and the main thread reads this after that thread has ended. */
    char text[256];
    int has_text;
    int result_ok;
} CapiThreadResult;

/* Provokes one failure and reports through the record passed in, which the main thread reads only
   after joining. It relies on VEMRIX_FORCE_PANIC naming both functions used here. */
static void* capi_fail_on_thread(void* arg) {
    CapiThreadResult* r = (CapiThreadResult*)arg;
    r->result_ok = 1;
    /* A fresh thread has no last error, whatever other threads did. */
    if (vemrix_last_error_message() != NULL) r->result_ok = 0;
    if (r->which == 0) {
        if (vemrix_cancel_token_new() != NULL) r->result_ok = 0;
    } else {
        /* This call returns nothing, so the last error is the only sign that it failed. */
        vemrix_string_free(NULL);
    }
    for (int i = 0; i < 1000; ++i) (void)vemrix_version(); /* let the other thread fail too */
    const char* m = vemrix_last_error_message();
    r->has_text = m != NULL;
    if (m) snprintf(r->text, sizeof r->text, "%s", m);
    return NULL;
}

/* Needs its own process run, because the environment variable makes vemrix_init fail, while the
   main checks need it to succeed. */
static void capi_test_forced_stop(void) {
    CHECK(vemrix_last_error_message() == NULL);
    CHECK(vemrix_init() == VEMRIX_ERROR_PANIC);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_init: forced stop");
    /* A success keeps the failure's text. */
    CHECK_STR(vemrix_version(), "0.1.10");
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_init: forced stop");

    CHECK(vemrix_cancel_token_new() == NULL);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_cancel_token_new: forced stop");
    vemrix_string_free(NULL);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_string_free: forced stop");
    /* Besides testing the clear itself, this empties the main thread's error, so that text found
       after the joins would have to come from the other threads. */
    vemrix_clear_error();
    CHECK(vemrix_last_error_message() == NULL);

    /* Each thread reads back its own text. */
    CapiThreadResult a = {0}, b = {0};
    /* The threads fail in different functions, so their texts differ and a shared error slot would
       give one of them the wrong name. */
    a.which = 0;
    b.which = 1;
    pthread_t ta, tb;
    CHECK(pthread_create(&ta, NULL, capi_fail_on_thread, &a) == 0);
    CHECK(pthread_create(&tb, NULL, capi_fail_on_thread, &b) == 0);
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
    CHECK(a.result_ok && b.result_ok);
    CHECK(a.has_text && b.has_text);
    CHECK_STR(a.text, "panic in vemrix_cancel_token_new: forced stop");
    CHECK_STR(b.text, "panic in vemrix_string_free: forced stop");
    CHECK(vemrix_last_error_message() == NULL); /* their failures are not ours */

    /* Functions not named keep working. */
    CHECK_STR(vemrix_error_name(VEMRIX_ERROR_PANIC), "VEMRIX_ERROR_PANIC");
}

/* When the panic carries something other than a string, there is no text to quote, so a fixed
   phrase takes its place after the function name. The code is still 11. */
static void capi_test_forced_stop_non_string(void) {
    CHECK(vemrix_init() == VEMRIX_ERROR_PANIC);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_init: non-string panic payload");
}

/* Runs one group of checks per process, chosen by the first argument. No argument, or an unknown
   one, selects the main checks. */
int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "forced-stop") == 0) {
        capi_test_forced_stop();
    } else if (strcmp(mode, "forced-stop-non-string") == 0) {
        capi_test_forced_stop_non_string();
    } else {
        /* Order matters: several of these tests expect no last error, so the one that provokes
           failures comes last and clears the text when done. */
        capi_test_record_layouts();
        capi_test_generation_config_default();
        capi_test_config_records();
        capi_test_version_and_names();
        capi_test_init_and_shutdown();
        capi_test_frees_accept_empty();
        capi_test_cancel_tokens();
        capi_test_cosine();
        capi_test_check_order_and_index_failures();
    }
    CAPI_CHECK_REPORT("test_capi_c");
}
