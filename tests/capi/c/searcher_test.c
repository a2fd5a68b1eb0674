/* The searcher from a C11 host over the loopback hub (run by vemrix_test_hub):
 * an index of Markdown notes searched in the three modes with and without
 * reranking, with filters and a threshold; the check order, failures with
 * their codes, the name accessors and NULL handles. */
#define _XOPEN_SOURCE 700

#include <stddef.h>
#include <stdint.h>

#include "capi_check.h"
#include "capi_rag_files.h"

/* Searches one small index through the C functions and checks hits, scores, codes and last-error
   texts. After this layout check, which assumes 8-byte pointers, main has the notes made and
   builds a Markdown index from them. The sections for modes, filters and failures then search that
   same index, each with a searcher of its own that it frees. The expected hit counts rest on the
   index holding exactly three documents, so a change to the notes or the extension list changes
   them too. */
static void searcher_test_layouts(void) {
    CHECK(sizeof(VemrixSearcherConfig) == 56);
    CHECK(offsetof(VemrixSearcherConfig, reranker_model) == 24);
    CHECK(offsetof(VemrixSearcherConfig, default_mode) == 32);
    CHECK(offsetof(VemrixSearcherConfig, default_top_k) == 40);
    CHECK(sizeof(VemrixSearchOptions) == 48);
    CHECK(offsetof(VemrixSearchOptions, top_k) == 8);
    CHECK(offsetof(VemrixSearchOptions, threshold) == 20);
    CHECK(offsetof(VemrixSearchOptions, filter_value) == 40);
    CHECK(sizeof(VemrixSearchResult) == 32);
    CHECK(offsetof(VemrixSearchResult, id) == 8);
    CHECK(offsetof(VemrixSearchResult, metadata_json) == 24);
    CHECK(sizeof(VemrixSearchResults) == 16);
}

/* Builds the index that the later sections share. The indexer is freed at the end, as searching
   needs only the files at the index path. */
static void searcher_test_build_index(const char* root, const char* index) {
    char docs[1024];
    const char* inputs[1];
    VemrixIndexerConfig c = vemrix_indexer_config_default();
    VemrixIndexer* ix = NULL;
    VemrixIndexStats stats;
    c.quiet = 1;
    /* Leaves out list.txt, so a "*.txt" filter later finds nothing and an unfiltered search finds
       three documents. */
    c.extensions = "md";
    capi_rag_join(docs, sizeof docs, root, "docs");
    inputs[0] = docs;
    CHECK_CODE(vemrix_indexer_new(&c, &ix), VEMRIX_OK, NULL);
    REQUIRE(ix != NULL);
    CHECK_CODE(vemrix_indexer_create(ix, index, inputs, 1, 0, &stats), VEMRIX_OK, NULL);
    CHECK(stats.documents_indexed == 3);
    vemrix_indexer_free(ix);
}

/* Gives a searcher the caller must free. A NULL reranker makes one without reranking, and a top_k
   of 0 becomes the library's default of 10. */
static VemrixSearcher* searcher_test_new(const char* reranker, VemrixSearchMode mode, size_t top_k) {
    VemrixSearcherConfig c = vemrix_searcher_config_default();
    VemrixSearcher* s = NULL;
    c.quiet = 1;
    c.reranker_model = reranker;
    c.default_mode = mode;
    c.default_top_k = top_k;
    CHECK_CODE(vemrix_searcher_new(&c, &s), VEMRIX_OK, NULL);
    REQUIRE(s != NULL);
    return s;
}

/* Results are best first; every record has its strings. */
static void searcher_test_check_results(const VemrixSearchResults* r) {
    /* An empty result passes, as the loop does not run; callers that expect hits check the length
       themselves. */
    size_t i;
    for (i = 0; i < r->len; ++i) {
        CHECK(r->results[i].text != NULL);
        /* The metadata is checked as text only: it must open like a JSON object and contain a
           "source" key. */
        CHECK(r->results[i].metadata_json != NULL && r->results[i].metadata_json[0] == '{');
        CHECK(strstr(r->results[i].metadata_json, "\"source\":") != NULL);
        if (i > 0) CHECK(r->results[i - 1].score >= r->results[i].score);
    }
}

static void searcher_test_modes(const char* index) {
    /* The limit of 2 is below the three indexed documents, so the searches show that it applies
       when the options do not set one. */
    VemrixSearcher* s = searcher_test_new("minilm-l6-v2-cross-encoder", VEMRIX_SEARCH_HYBRID, 2);
    char name[64];
    int mode;

    CHECK(vemrix_searcher_has_reranker(s));
    CHECK(vemrix_searcher_default_mode(s) == VEMRIX_SEARCH_HYBRID);
    CHECK(vemrix_searcher_default_top_k(s) == 2);
    /* 12 characters of the name and the terminator make 13. */
    CHECK(vemrix_searcher_model_name(s, name, sizeof name) == 13);
    CHECK_STR(name, "minilm-l6-v2");
    /* "minilm-l6-v2-cross-encoder" has 26 characters, so 27 bytes are needed; the call with 8
       bytes reports the same 27 and keeps only seven characters. */
    CHECK(vemrix_searcher_reranker_model(s, NULL, 0) == 27);
    CHECK(vemrix_searcher_reranker_model(s, name, 8) == 27);
    CHECK_STR(name, "minilm-");

    for (mode = 0; mode <= 2; ++mode) {
        int rerank;
        /* 0 turns reranking off for this call. With -1 the bound on fused scores is not applied,
           because the scores then need not be fused ranks. */
        for (rerank = -1; rerank <= 0; ++rerank) {
            VemrixSearchOptions o = vemrix_search_options_default();
            VemrixSearchResults r = {NULL, 0};
            size_t i;
            o.mode = mode;
            o.use_reranker = rerank;
            CHECK_CODE(vemrix_searcher_search_with_options(s, index, "borrow checker", &o, &r), VEMRIX_OK,
                       NULL);
            /* The upper bound is the searcher's own limit of 2, and the query's words occur in the
               notes, so at least one hit is due in every mode. */
            CHECK(r.len >= 1 && r.len <= 2);
            searcher_test_check_results(&r);
            /* Keyword hits hold the query's words; without reranking hybrid
             * scores are fused ranks, at most 2/61. */
            if (mode == 0 && r.len > 0) CHECK(strstr(r.results[0].text, "borrow") != NULL);
            /* A document ranked first in both lists gets 1/61 + 1/61, about 0.0328, and any lower
               rank gives less. The 1e-6 allows for float rounding. */
            if (mode == 2 && rerank == 0)
                for (i = 0; i < r.len; ++i) CHECK(r.results[i].score <= 2.0f / 61.0f + 1e-6f);
            vemrix_search_results_free(r.results, r.len);
        }
    }
    {
        /* The plain call: the searcher's defaults (hybrid, 2, reranked). */
        VemrixSearchResults r = {NULL, 0};
        CHECK_CODE(vemrix_searcher_search(s, index, "apple pie", &r), VEMRIX_OK, NULL);
        CHECK(r.len == 2);
        searcher_test_check_results(&r);
        vemrix_search_results_free(r.results, r.len);
    }
    vemrix_searcher_free(s);
}

/* One row of the filter table: the option fields to set, the code expected and the number of hits. */
typedef struct SearcherFilterCase {
    const char* pattern;
    const char* key;
    const char* value;
    float threshold;
    VemrixErrorCode code;
    long hits; /* -1: not looked at */
} SearcherFilterCase;

/* A limit of 10 over three documents cuts nothing, so any count below 3 comes from the filter or
   the threshold alone. */
static void searcher_test_filters(const char* index) {
    VemrixSearcher* s = searcher_test_new(NULL, VEMRIX_SEARCH_SEMANTIC, 10);
    /* The last row has a badly encoded key without a value. Such a key filters nothing, yet its
       encoding is still checked. */
    const SearcherFilterCase cases[] = {
        {"**/sub/*.md", NULL, NULL, 0.0f, VEMRIX_OK, 1},
        {"*.txt", NULL, NULL, 0.0f, VEMRIX_OK, 0},
        {NULL, "source", "nowhere.md", 0.0f, VEMRIX_OK, 0},
        {NULL, "source", NULL, 0.0f, VEMRIX_OK, 3}, /* a key alone filters nothing */
        {NULL, NULL, "x", 0.0f, VEMRIX_OK, 3},      /* so does a value alone */
        {NULL, NULL, NULL, 2.0f, VEMRIX_OK, 0},     /* no cosine reaches 2 */
        {NULL, NULL, NULL, -1.0f, VEMRIX_OK, 3},    /* no minimum */
        {CAPI_CHECK_BAD_UTF8, NULL, NULL, 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
        {NULL, CAPI_CHECK_BAD_UTF8, "x", 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
        {NULL, "source", CAPI_CHECK_BAD_UTF8, 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
        {NULL, CAPI_CHECK_BAD_UTF8, NULL, 0.0f, VEMRIX_ERROR_INVALID_UTF8, -1},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        VemrixSearchOptions o = vemrix_search_options_default();
        VemrixSearchResult sentinel;
        VemrixSearchResults r;
        VemrixErrorCode code;
        /* The address of a local record serves as a marker: it is compared after a refusal and
           must never reach the free function. */
        r.results = &sentinel;
        r.len = 42;
        o.source_pattern = cases[i].pattern;
        o.filter_key = cases[i].key;
        o.filter_value = cases[i].value;
        o.threshold = cases[i].threshold;
        code = vemrix_searcher_search_with_options(s, index, "apple pie", &o, &r);
        if (code != cases[i].code) {
            fprintf(stderr, "filter case %zu gave %d, expected %d\n", i, (int)code, (int)cases[i].code);
            /* Counted by hand so that the message can name the failing row. The loop then moves on
               without freeing, since r may still hold the marker. */
            ++capi_check_failures;
            continue;
        }
        if (code != VEMRIX_OK) {
            CHECK(r.results == &sentinel && r.len == 42); /* not written */
            /* Skips the free below, because r still points at the local record. */
            continue;
        }
        if ((long)r.len != cases[i].hits) {
            fprintf(stderr, "filter case %zu found %zu, expected %ld\n", i, r.len, cases[i].hits);
            ++capi_check_failures;
        }
        /* An empty result must replace the marker with NULL; it may not leave the old pointer
           beside a length of 0. */
        if (r.len == 0) CHECK(r.results == NULL);
        /* Row 0 matches one file, and the metadata must show that it is the note in the sub
           directory. */
        if (i == 0 && r.len == 1) CHECK(strstr(r.results[0].metadata_json, "pie.md") != NULL);
        searcher_test_check_results(&r);
        vemrix_search_results_free(r.results, r.len);
    }
    vemrix_searcher_free(s);
}

/* Starts with a search that really fails, so its text can be looked for again after the refused
   calls. */
static void searcher_test_failures(const char* root, const char* index) {
    VemrixSearcher* s = searcher_test_new(NULL, VEMRIX_SEARCH_HYBRID, 0);
    VemrixSearcherConfig c = vemrix_searcher_config_default();
    VemrixSearcher* none = NULL;
    VemrixSearchResults r = {NULL, 0};
    VemrixSearchOptions bad_filter = vemrix_search_options_default();
    /* "abc" and its terminator fill the buffer exactly, and the text doubles as a marker for calls
       that must not write. */
    char missing[1024], name[4] = "abc";

    CHECK(!vemrix_searcher_has_reranker(s));
    CHECK(vemrix_searcher_default_top_k(s) == 10);
    /* Without a reranker the call returns 0 and leaves the buffer alone, so "abc" survives; not
       even a terminator is written. */
    CHECK(vemrix_searcher_reranker_model(s, name, sizeof name) == 0);
    CHECK_STR(name, "abc");

    /* A missing index: 5 with the reading error. */
    capi_rag_join(missing, sizeof missing, root, "no-index");
    /* A missing index is noticed when searching, not when the searcher is created, because the
       path is an argument of each search. */
    CHECK_CODE(vemrix_searcher_search(s, missing, "fox", &r), VEMRIX_ERROR_INFERENCE_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Search failed: ");
    CHECK(r.results == NULL && r.len == 0);

    /* Pointers first, then strings, then the options; the last error stays. */
    bad_filter.source_pattern = CAPI_CHECK_BAD_UTF8;
    CHECK_CODE(vemrix_searcher_new(NULL, NULL), VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_searcher_search(NULL, index, "fox", &r), VEMRIX_ERROR_NULL_POINTER, NULL);
    /* This call and the next swap the NULL and the badly encoded string. Both give the NULL code,
       so neither encoding is looked at before both pointers are. */
    CHECK_CODE(vemrix_searcher_search(s, NULL, CAPI_CHECK_BAD_UTF8, &r), VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_searcher_search(s, CAPI_CHECK_BAD_UTF8, NULL, &r), VEMRIX_ERROR_NULL_POINTER, NULL);
    CHECK_CODE(vemrix_searcher_search_with_options(s, CAPI_CHECK_BAD_UTF8, "fox", &bad_filter, NULL),
               VEMRIX_ERROR_NULL_POINTER, NULL);
    /* NULL options are accepted: the code is about the index path, not about a missing pointer. */
    CHECK_CODE(vemrix_searcher_search_with_options(s, CAPI_CHECK_BAD_UTF8, "fox", NULL, &r),
               VEMRIX_ERROR_INVALID_UTF8, NULL);
    CHECK_CODE(vemrix_searcher_search_with_options(s, index, CAPI_CHECK_BAD_UTF8, NULL, &r),
               VEMRIX_ERROR_INVALID_UTF8, NULL);
    /* The same bad filter was passed over when the out-parameter was NULL; with all else in order
       its encoding is what gets refused. */
    CHECK_CODE(vemrix_searcher_search_with_options(s, index, "fox", &bad_filter, &r),
               VEMRIX_ERROR_INVALID_UTF8, NULL);
    c.quiet = 1;
    c.reranker_model = CAPI_CHECK_BAD_UTF8;
    CHECK_CODE(vemrix_searcher_new(&c, &none), VEMRIX_ERROR_INVALID_UTF8, NULL);
    /* Still the text of the missing index: none of the refusals since then has replaced it. */
    CHECK_PREFIX(vemrix_last_error_message(), "Search failed: ");

    /* Loading failures are 4, naming the model that failed. */
    c.reranker_model = "no-such-reranker";
    CHECK_CODE(vemrix_searcher_new(&c, &none), VEMRIX_ERROR_LOAD_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Failed to load reranker: ");
    /* Cleared so that the embedder's name is the only fault left and its message can be told from
       the reranker's. */
    c.reranker_model = NULL;
    c.model_name = "no-such-model";
    CHECK_CODE(vemrix_searcher_new(&c, &none), VEMRIX_ERROR_LOAD_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Failed to load embedder: ");
    CHECK(none == NULL);

    /* NULL handles and empty results. */
    CHECK(vemrix_searcher_default_mode(NULL) == VEMRIX_SEARCH_HYBRID);
    /* A NULL handle answers with the library's default of 10, not with 0. */
    CHECK(vemrix_searcher_default_top_k(NULL) == 10);
    CHECK(!vemrix_searcher_has_reranker(NULL));
    /* The size is 0 for a NULL handle, the same answer as for a searcher without a reranker. */
    CHECK(vemrix_searcher_model_name(NULL, name, sizeof name) == 0);
    CHECK(vemrix_searcher_reranker_model(NULL, NULL, 0) == 0);
    vemrix_search_results_free(NULL, 0);
    vemrix_searcher_free(NULL);
    vemrix_searcher_free(s);
}

int main(void) {
    char root[512], index[1024];
    searcher_test_layouts();
    REQUIRE(capi_rag_make_notes(root, sizeof root));
    capi_rag_join(index, sizeof index, root, "index");
    /* Must come before the three sections below, which only read the index and do not create one. */
    searcher_test_build_index(root, index);
    searcher_test_modes(index);
    searcher_test_filters(index);
    searcher_test_failures(root, index);
    capi_rag_remove_tree(root);
    CAPI_CHECK_REPORT("searcher_test");
}
