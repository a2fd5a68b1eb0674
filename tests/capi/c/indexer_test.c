/* The indexer from a C11 host over the loopback hub (run by vemrix_test_hub):
 * creation and append with progress stages in order, cancellation, the check
 * order of every function, failures with their codes, NULL handles.
 *
 *   test_capi_c_indexer               the main checks
 *   test_capi_c_indexer forced-stop   with VEMRIX_FORCE_PANIC naming
 *                                     vemrix_indexer_new, vemrix_indexer_dimension,
 *                                     vemrix_searcher_search_with_options and
 *                                     vemrix_searcher_has_reranker */
#define _XOPEN_SOURCE 700

#include <stddef.h>
#include <stdint.h>

#include "capi_check.h"
#include "capi_rag_files.h"

/* Drives the indexer through its C functions and compares return codes, out-parameters, last-error
   texts and progress reports with fixed expectations. The main run checks struct layouts, has a
   tree of notes made under a root directory, and then covers creation and append, cancellation and
   argument checks before the tree is removed. Those three sections share the root but build at
   index paths of their own beneath it, so one section's index does not disturb the next. Progress
   reaches the checks through a log on the caller's stack, which the callback fills during a run
   and the test reads afterwards. The forced-stop mode takes a separate path that needs no notes. */
#define INDEXER_TEST_MAX_EVENTS 64

/* The header's names of the stages are the values the callback receives
 * (checked as numbers below). */
_Static_assert(VEMRIX_INDEX_STAGE_DISCOVERING == 0 && VEMRIX_INDEX_STAGE_LOADING == 1 &&
                   VEMRIX_INDEX_STAGE_EMBEDDING == 2 && VEMRIX_INDEX_STAGE_FINALIZING == 4,
               "stage values");

/* One log per run, as parallel arrays: entry i of each array belongs to report i. It must be
   zeroed before every run, since the recorder appends at count and follows cancel_at_first_file
   whenever that is not NULL. */
typedef struct IndexerTestLog {
    size_t count;
    uint32_t stage[INDEXER_TEST_MAX_EVENTS];
    uint64_t current[INDEXER_TEST_MAX_EVENTS];
    uint64_t total[INDEXER_TEST_MAX_EVENTS];
    char message[INDEXER_TEST_MAX_EVENTS][256];
    int message_null[INDEXER_TEST_MAX_EVENTS];
    /* When set, the token is cancelled at the first stage-1 report. */
    VemrixCancelToken* cancel_at_first_file;
} IndexerTestLog;

/* Copies each report into the log, message text included, so the checks after the run do not
   depend on how long the record passed to the callback lives. */
static void indexer_test_record(const VemrixProgress* p, void* user) {
    IndexerTestLog* log = (IndexerTestLog*)user;
    if (log->count < INDEXER_TEST_MAX_EVENTS) {
        size_t i = log->count;
        log->stage[i] = p->stage;
        log->current[i] = p->current;
        log->total[i] = p->total;
        /* Kept apart from the text because a NULL message is stored as an empty string, and the
           batch report is expected to carry NULL. */
        log->message_null[i] = p->message == NULL;
        snprintf(log->message[i], sizeof log->message[i], "%s", p->message ? p->message : "");
    }
    /* Counts past the array size too, so a run with 70 reports shows 70 in count while only the
       first 64 are stored. */
    ++log->count;
    /* Runs after the report is stored, so the stage-1 report that triggers the cancellation is
       itself part of the log. */
    if (p->stage == 1 && log->cancel_at_first_file != NULL)
        vemrix_cancel_token_cancel(log->cancel_at_first_file);
}

/* Pins the binary layout for a target with 8-byte pointers. In VemrixProgress the 4-byte stage is
   padded to 8, current and total fill 8 to 24, and the message pointer ends the record at 32. */
static void indexer_test_layouts(void) {
    CHECK(sizeof(VemrixIndexerConfig) == 88);
    CHECK(offsetof(VemrixIndexerConfig, extensions) == 48);
    CHECK(offsetof(VemrixIndexerConfig, max_file_size) == 72);
    CHECK(offsetof(VemrixIndexerConfig, quiet) == 80);
    CHECK(sizeof(VemrixIndexStats) == 56);
    CHECK(offsetof(VemrixIndexStats, files_skipped) == 40);
    CHECK(offsetof(VemrixIndexStats, elapsed_ms) == 48);
    CHECK(sizeof(VemrixProgress) == 32);
    CHECK(offsetof(VemrixProgress, current) == 8);
    CHECK(offsetof(VemrixProgress, total) == 16);
    CHECK(offsetof(VemrixProgress, message) == 24);
}

/* Gives an indexer the caller must free. With NULL for the extensions the library's own list
   applies, which takes in both the .md and the .txt notes. */
static VemrixIndexer* indexer_test_new(const char* extensions) {
    VemrixIndexerConfig c = vemrix_indexer_config_default();
    VemrixIndexer* ix = NULL;
    c.quiet = 1;
    c.extensions = extensions;
    CHECK_CODE(vemrix_indexer_new(&c, &ix), VEMRIX_OK, NULL);
    REQUIRE(ix != NULL);
    return ix;
}

static void indexer_test_create_and_add(const char* root) {
    char docs[1024], extra[1024], index[1024], name[8];
    const char* inputs[1];
    const char* more[1];
    VemrixIndexer* ix = indexer_test_new(NULL);
    VemrixIndexStats stats;
    IndexerTestLog log;
    /* 99 is a count no run here can give, so a later value of 1 or 0 proves that the call wrote
       it. */
    size_t added = 99, i;
    VemrixIndexInfo info;

    CHECK(vemrix_indexer_chunk_size(ix) == 512);
    CHECK(vemrix_indexer_dimension(ix) == 32);
    /* A NULL buffer of size 0 only asks for the size needed: 12 characters of "minilm-l6-v2" plus
       the terminator make 13. */
    CHECK(vemrix_indexer_model_name(ix, NULL, 0) == 13);
    /* The filler shows how far a call writes: with a capacity of 1 only the terminator lands in
       name[0], and name[1] must still be 'x'. */
    memset(name, 'x', sizeof name);
    CHECK(vemrix_indexer_model_name(ix, name, 1) == 13);
    CHECK(name[0] == '\0' && name[1] == 'x');
    /* Eight bytes hold seven characters and the terminator, so the name is cut to "minilm-", while
       the return value still gives the full 13. */
    CHECK(vemrix_indexer_model_name(ix, name, sizeof name) == 13);
    CHECK_STR(name, "minilm-");

    capi_rag_join(docs, sizeof docs, root, "docs");
    capi_rag_join(extra, sizeof extra, root, "extra.md");
    capi_rag_join(index, sizeof index, root, "index");
    inputs[0] = docs;
    more[0] = extra;

    memset(&log, 0, sizeof log);
    memset(&stats, 0, sizeof stats);
    /* The fifth argument is 0 here, which works because nothing exists at the index path yet; the
       same call is refused further down once the index is there. */
    CHECK_CODE(vemrix_indexer_create_with_callback(ix, index, inputs, 1, 0, indexer_test_record, &log,
                                                   NULL, &stats),
               VEMRIX_OK, NULL);
    /* fox.md, list.txt, rust.md, sub/pie.md; the hidden note is left out. */
    CHECK(stats.documents_indexed == 4);
    CHECK(stats.chunks_created == 4);
    CHECK(stats.dimension == 32);
    CHECK(stats.files_processed == 4);
    CHECK(stats.files_skipped == 0);
    CHECK(stats.size_bytes > 0);
    /* Stages in order: discovery, one report per file, one batch, finalizing. */
    CHECK(log.count == 7);
    /* The entries are read only when the count is right, so a wrong count gives one clear failure
       rather than a string of misleading ones. */
    if (log.count == 7) {
        /* The values go from 2 straight to 4; no report with stage 3 is expected from this run. */
        const uint32_t want[7] = {0, 1, 1, 1, 1, 2, 4};
        for (i = 0; i < 7; ++i) CHECK(log.stage[i] == want[i]);
        CHECK_STR(log.message[0], "Discovering files...");
        CHECK(log.total[0] == 0);
        for (i = 1; i <= 4; ++i) {
            /* current is the number of files before this one, not including it: the four file
               reports carry 0, 1, 2 and 3, each with a total of 4. */
            CHECK(log.current[i] == i - 1);
            CHECK(log.total[i] == 4);
            /* strstr returning the start of the message means that the text begins with the root
               directory, as the path of a note does. */
            CHECK(strstr(log.message[i], root) == log.message[i]);
        }
        CHECK(log.message_null[5] && log.current[5] == 0 && log.total[5] == 0);
        CHECK_STR(log.message[6], "Finalizing index...");
        CHECK(log.current[6] == 4 && log.total[6] == 4);
    }

    memset(&log, 0, sizeof log);
    CHECK_CODE(vemrix_indexer_add_with_callback(ix, index, more, 1, indexer_test_record, &log, NULL, &added),
               VEMRIX_OK, NULL);
    CHECK(added == 1);
    /* One input file gives one stage-1 report where creation had four, so 7 - 3 = 4 reports, and
       the finalizing one sits at index 3. */
    CHECK(log.count == 4 && log.stage[3] == 4);
    CHECK_STR(log.message[3], "Finalizing...");
    added = 99;
    /* The same file goes in a second time and is counted again; an append does not skip a document
       that is already there. */
    CHECK_CODE(vemrix_indexer_add(ix, index, more, 1, &added), VEMRIX_OK, NULL);
    CHECK(added == 1);
    /* No inputs: 0 at once, the index path is not even read. */
    added = 99;
    CHECK_CODE(vemrix_indexer_add(ix, CAPI_CHECK_BAD_UTF8, more, 0, &added), VEMRIX_OK, NULL);
    CHECK(added == 0);

    CHECK_CODE(vemrix_index_info(index, &info), VEMRIX_OK, NULL);
    /* Four documents from the creation and one from each of the two appends: 4 + 1 + 1 = 6. */
    CHECK(info.document_count == 6);
    CHECK_STR(info.model_name, "minilm-l6-v2");
    /* Freed only after the last look at model_name, which belongs to this record. */
    vemrix_index_info_free(info);

    /* Failures and their codes. */
    CHECK_CODE(vemrix_indexer_create(ix, index, inputs, 1, 0, &stats), VEMRIX_ERROR_INVALID_CONFIG, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Index already exists at ");
    /* The index still exists here, so getting the text about missing inputs shows that the input
       count is checked before the existing index. */
    CHECK_CODE(vemrix_indexer_create(ix, index, inputs, 0, 0, &stats), VEMRIX_ERROR_INVALID_CONFIG,
               "No input paths specified");
    /* With 1 as the fifth argument the existing index is no obstacle, and the statistics cover
       this run's four documents, not the six counted before. */
    CHECK_CODE(vemrix_indexer_create(ix, index, inputs, 1, 1, &stats), VEMRIX_OK, NULL);
    CHECK(stats.documents_indexed == 4);
    vemrix_indexer_free(ix);

    /* An extension list of its own: only Markdown. */
    ix = indexer_test_new(" MD ");
    /* The blanks and capitals in " MD " do not matter: the .md notes still match and list.txt
       drops out, which leaves 4 - 1 = 3 files. */
    CHECK_CODE(vemrix_indexer_create(ix, index, inputs, 1, 1, &stats), VEMRIX_OK, NULL);
    CHECK(stats.files_processed == 3);
    vemrix_indexer_free(ix);
}

/* Uses one token for all its runs. A cancelled token stays cancelled until it is reset, so the
   resets between the runs decide which of them can finish. */
static void indexer_test_cancel(const char* root) {
    char docs[1024], index[1024];
    const char* inputs[1];
    VemrixIndexer* ix = indexer_test_new(NULL);
    VemrixCancelToken* token = vemrix_cancel_token_new();
    VemrixIndexStats stats;
    IndexerTestLog log;
    size_t added = 7;

    REQUIRE(token != NULL);
    capi_rag_join(docs, sizeof docs, root, "docs");
    capi_rag_join(index, sizeof index, root, "cancelled");
    inputs[0] = docs;

    /* Cancelled before the call: the run prepares the index, discovers, stops. */
    vemrix_cancel_token_cancel(token);
    memset(&log, 0, sizeof log);
    CHECK_CODE(vemrix_indexer_create_with_callback(ix, index, inputs, 1, 0, indexer_test_record, &log,
                                                   token, &stats),
               VEMRIX_ERROR_CANCELLED, "Operation cancelled");
    CHECK(log.count == 1 && log.stage[0] == 0);
    /* The run leaves the token as it was, which is why the append that follows is cancelled by the
       same token without a new request. */
    CHECK(vemrix_cancel_token_is_cancelled(token));
    CHECK_CODE(vemrix_indexer_add_with_callback(ix, index, inputs, 1, NULL, NULL, token, &added),
               VEMRIX_ERROR_CANCELLED, "Operation cancelled");
    /* A cancelled append writes 0 over the 7. This differs from a call refused for its arguments,
       which leaves the out-parameter alone. */
    CHECK(added == 0);

    /* Cancelled from the callback at the first file: the run stops before the second. */
    vemrix_cancel_token_reset(token);
    memset(&log, 0, sizeof log);
    /* Must follow the memset, which would otherwise wipe the pointer and let the run go to its
       end. */
    log.cancel_at_first_file = token;
    /* Passes 1 because the cancelled run above has already prepared an index at this path. */
    CHECK_CODE(vemrix_indexer_create_with_callback(ix, index, inputs, 1, 1, indexer_test_record, &log,
                                                   token, &stats),
               VEMRIX_ERROR_CANCELLED, "Operation cancelled");
    /* Discovery and the first file are the only reports; the other three files, the batch and the
       finalizing step never come. */
    CHECK(log.count == 2 && log.stage[1] == 1);

    /* A reset token lets the next run through. */
    vemrix_cancel_token_reset(token);
    /* A token works without a callback: both callback arguments are NULL here. */
    CHECK_CODE(vemrix_indexer_create_with_callback(ix, index, inputs, 1, 1, NULL, NULL, token, &stats),
               VEMRIX_OK, NULL);
    CHECK(stats.documents_indexed == 4);
    vemrix_cancel_token_free(token);
    vemrix_indexer_free(ix);
}

/* Many calls below carry two faults at once, and the code returned tells which is looked at first:
   the pointers, then the encoding of the index path, then the inputs one by one. */
static void indexer_test_check_order(const char* root) {
    char docs[1024], index[1024], missing[1024], first[1024];
    const char* inputs[1];
    const char* with_null[2];
    const char* with_bad[2];
    const char* gone[1];
    VemrixIndexer* ix = indexer_test_new(NULL);
    VemrixIndexerConfig c;
    VemrixIndexStats stats;
    size_t added = 5;
    const char* before;

    capi_rag_join(docs, sizeof docs, root, "docs");
    capi_rag_join(index, sizeof index, root, "order");
    capi_rag_join(missing, sizeof missing, root, "missing");
    /* A directory of its own, because the failing run leaves it behind, while the "order" path has
       to stay absent until the last check on it. */
    capi_rag_join(first, sizeof first, root, "first");
    inputs[0] = docs;
    with_null[0] = docs;
    with_null[1] = NULL;
    with_bad[0] = docs;
    with_bad[1] = CAPI_CHECK_BAD_UTF8;
    gone[0] = missing;

    /* A task failure whose text codes 1 and 2 leave in place (the index
     * directory of a run is made before its inputs are discovered). */
    CHECK_CODE(vemrix_indexer_create(ix, first, gone, 1, 0, &stats), VEMRIX_ERROR_MODEL_NOT_FOUND, NULL);
    CHECK(capi_rag_exists(first));
    CHECK_PREFIX(vemrix_last_error_message(), "Path not found: ");
    /* A literal rather than the pointer the library returned, so the later comparison does not
       depend on how long that text stays valid. */
    before = "Path not found: ";

    CHECK_CODE(vemrix_indexer_new(NULL, NULL), VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_indexer_create(NULL, CAPI_CHECK_BAD_UTF8, inputs, 1, 0, &stats),
               VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_indexer_create(ix, NULL, inputs, 1, 0, &stats), VEMRIX_ERROR_NULL_POINTER, NULL);
    /* A NULL input array is refused even with a count of 0, and before the badly encoded path is
       noticed. */
    CHECK_CODE(vemrix_indexer_create(ix, CAPI_CHECK_BAD_UTF8, NULL, 0, 0, &stats),
               VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_indexer_create(ix, CAPI_CHECK_BAD_UTF8, inputs, 1, 0, NULL),
               VEMRIX_ERROR_NULL_POINTER, NULL);
    /* The path's encoding is checked before the elements of the array, so the NULL at index 1 is
       not reached; the next call, with a good path, does reach it. */
    CHECK_CODE(vemrix_indexer_create(ix, CAPI_CHECK_BAD_UTF8, with_null, 2, 0, &stats),
               VEMRIX_ERROR_INVALID_UTF8, NULL);
    CHECK_CODE(vemrix_indexer_create(ix, index, with_null, 2, 0, &stats), VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_indexer_create_with_callback(ix, index, with_bad, 2, 0, NULL, NULL, NULL, &stats),
               VEMRIX_ERROR_INVALID_UTF8, NULL);
    CHECK_CODE(vemrix_indexer_add(ix, index, inputs, 1, NULL), VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_indexer_add(ix, CAPI_CHECK_BAD_UTF8, inputs, 1, &added), VEMRIX_ERROR_INVALID_UTF8,
               NULL);
    CHECK_CODE(vemrix_indexer_add_with_callback(NULL, index, inputs, 1, NULL, NULL, NULL, &added),
               VEMRIX_ERROR_NULL_POINTER, NULL);
    /* Refused calls write nothing: added keeps its starting value through all of them. */
    CHECK(added == 5);
    /* The text of the first failure is still there, so codes 1 and 2 came back without replacing
       the last error. */
    CHECK_PREFIX(vemrix_last_error_message(), before);
    /* Nothing was created at the index path by the refused calls. */
    CHECK(!capi_rag_exists(index));

    c = vemrix_indexer_config_default();
    c.quiet = 1;
    c.exclude_patterns = CAPI_CHECK_BAD_UTF8;
    {
        VemrixIndexer* none = NULL;
        CHECK_CODE(vemrix_indexer_new(&c, &none), VEMRIX_ERROR_INVALID_UTF8, NULL);
        CHECK(none == NULL);
        /* Cleared so that the unknown model name is the only fault left; otherwise the encoding
           check would answer first again. */
        c.exclude_patterns = NULL;
        c.model_name = "no-such-model";
        CHECK_CODE(vemrix_indexer_new(&c, &none), VEMRIX_ERROR_LOAD_FAILED, NULL);
        CHECK_PREFIX(vemrix_last_error_message(), "Failed to load embedder: ");
        CHECK(none == NULL);
    }

    /* NULL handles. */
    CHECK(vemrix_indexer_chunk_size(NULL) == 0);
    CHECK(vemrix_indexer_dimension(NULL) == 0);
    /* 0, not 1: a NULL handle is not reported as an empty name, which would still need room for
       its terminator. */
    CHECK(vemrix_indexer_model_name(NULL, NULL, 0) == 0);
    vemrix_indexer_free(NULL);
    vemrix_indexer_free(ix);
}

/* Internal stops become code 11 (or the accessor's stop value) with the
 * guard's text, and never reach the host. */
static int indexer_test_forced_stops(void) {
    /* The calls below pass NULL where the normal checks would answer with a code or a default, so
       getting the stop instead shows that it happens before the arguments are examined. */
    VemrixIndexer* ix = NULL;
    VemrixSearchResults r = {NULL, 0};
    CHECK_CODE(vemrix_indexer_new(NULL, &ix), VEMRIX_ERROR_PANIC, "panic in vemrix_indexer_new: forced stop");
    CHECK(ix == NULL);
    /* Empties the last error so that the next text can only come from the dimension call, whose
       stop value 0 is also its normal answer for NULL. */
    vemrix_clear_error();
    CHECK(vemrix_indexer_dimension(NULL) == 0);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_indexer_dimension: forced stop");
    CHECK(!vemrix_searcher_has_reranker(NULL));
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_searcher_has_reranker: forced stop");
    /* The plain search forwards to the call with options, whose name the stop carries. */
    CHECK_CODE(vemrix_searcher_search(NULL, NULL, NULL, NULL), VEMRIX_ERROR_PANIC,
               "panic in vemrix_searcher_search_with_options: forced stop");
    CHECK(r.results == NULL);
    CHECK(vemrix_indexer_chunk_size(NULL) == 0);
    CAPI_CHECK_REPORT("indexer_test forced-stop");
}

int main(int argc, char** argv) {
    char root[512];
    /* Taken before any notes are made, so this mode leaves no tree to remove. */
    if (argc > 1 && strcmp(argv[1], "forced-stop") == 0) return indexer_test_forced_stops();
    indexer_test_layouts();
    REQUIRE(capi_rag_make_notes(root, sizeof root));
    indexer_test_create_and_add(root);
    indexer_test_cancel(root);
    indexer_test_check_order(root);
    capi_rag_remove_tree(root);
    CAPI_CHECK_REPORT("indexer_test");
}
