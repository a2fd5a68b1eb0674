/* The reranker family seen from a C11 host, against the loopback hub's tiny
 * cross encoder ("minilm-l6-v2-cross-encoder"). Expected scores come from the
 * PyTorch reference of tests/data/encoders/minilm_cross_encoder.
 *
 *   test_capi_c_reranker               the main checks
 *   test_capi_c_reranker forced-stop   with VEMRIX_FORCE_PANIC naming every
 *                                      guarded reranker function
 *   test_capi_c_reranker gpu           the model on device 1 (code 6 when the
 *                                      machine has no usable GPU)
 */
#include "capi_check.h"

/* Checks the reranker functions against reference scores, and the ranking against scores obtained
   one document at a time. The main run loads a default model, shares a second handle between the
   ranking and argument checks, and then builds further handles for loading failures and failing
   model passes. Out-parameters start with sentinel values throughout, because the functions either
   leave them alone, zero them or fill them depending on the kind of failure. The forced-stop and
   gpu modes each run one section in place of all this. */
static const char* const rr_ref_pairs[3][2] = {
    {"w10 w11", "w20 w21 w22 w23"}, {"w30", "w31 w32"}, {"w40 w41 w42", "w50"}};
/* Entry i belongs to pair i above. The CPU must come within 1e-4 of these values and the GPU
   within 1e-3. */
static const float rr_ref_scores[3] = {0.60146707f, 0.64650750f, 0.15050660f};

static const char rr_query[] = "w10 w11";
/* The same text at 0 and 2: equal scores keep the array order. */
static const char* const rr_docs[4] = {"w20 w21 w22 w23", "w31 w32", "w20 w21 w22 w23", "w50"};

/* Either argument may be NULL: with both NULL the default model is loaded. The caller owns the
   handle and must free it. */
static VemrixReranker* rr_new(const char* model_name, const char* model_path) {
    VemrixRerankerConfig cfg = vemrix_reranker_config_default();
    cfg.model_name = model_name;
    cfg.model_path = model_path;
    cfg.quiet = 1;
    VemrixReranker* h = NULL;
    CHECK_CODE(vemrix_reranker_new(&cfg, &h), VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    return h;
}

/* Holds the records to their layout with 8-byte pointers. A result has its index in bytes 0 to 8
   and its score at 8, padded to 16 so that a host can step through the array. */
static void rr_test_layouts(void) {
    CHECK(sizeof(VemrixRerankerConfig) == 40);
    CHECK(offsetof(VemrixRerankerConfig, quiet) == 32);
    CHECK(sizeof(VemrixRerankResult) == 16);
    CHECK(offsetof(VemrixRerankResult, score) == 8);
    CHECK(sizeof(VemrixRerankResults) == 16);
    CHECK(offsetof(VemrixRerankResults, len) == 8);
    VemrixRerankerConfig c = vemrix_reranker_config_default();
    CHECK(c.device == VEMRIX_DEVICE_CPU && c.cache_dir == NULL && c.model_name == NULL &&
          c.model_path == NULL && c.quiet == 0);
}

/* A NULL record loads the catalogue's cross encoder; scores match the reference. */
static void rr_test_default_and_scores(void) {
    VemrixReranker* h = NULL;
    CHECK_CODE(vemrix_reranker_new(NULL, &h), VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    for (int i = 0; i < 3; ++i) {
        /* Far from every reference score, so a call that reports success without writing s still
           fails the comparison. */
        float s = -9.0f;
        CHECK_CODE(vemrix_reranker_score(h, rr_ref_pairs[i][0], rr_ref_pairs[i][1], &s), VEMRIX_OK, NULL);
        CHECK_NEAR(s, rr_ref_scores[i], 1e-4);
    }
    vemrix_reranker_free(h);
}

/* Scores each document alone first and uses those four values as the yardstick for the ranked
   results, so no reference numbers are needed for this query. */
static void rr_test_rerank(VemrixReranker* h) {
    float single[4];
    for (int i = 0; i < 4; ++i)
        CHECK_CODE(vemrix_reranker_score(h, rr_query, rr_docs[i], &single[i]), VEMRIX_OK, NULL);

    VemrixRerankResults all = {NULL, 0};
    CHECK_CODE(vemrix_reranker_rerank(h, rr_query, rr_docs, 4, &all), VEMRIX_OK, NULL);
    REQUIRE(all.len == 4 && all.data != NULL);
    /* Counts how often each input index comes back; four ones prove that the ranking is a
       permutation, with nothing lost or doubled. */
    int seen[4] = {0, 0, 0, 0};
    /* 99 marks a position not yet found. Documents 0 and 2 have the same text, so only the tie
       rule decides which of them comes first. */
    size_t twin_pos[2] = {99, 99};
    for (size_t i = 0; i < 4; ++i) {
        const size_t idx = all.data[i].index;
        /* Checked before idx is used on seen and single, which have four entries. */
        REQUIRE(idx < 4);
        ++seen[idx];
        /* A small tolerance, because the score from the joint call is compared with one from a
           separate call for a single document. */
        CHECK_NEAR(all.data[i].score, single[idx], 1e-5);
        if (i > 0) CHECK(all.data[i - 1].score >= all.data[i].score);
        if (idx == 0) twin_pos[0] = i;
        if (idx == 2) twin_pos[1] = i;
    }
    CHECK(seen[0] == 1 && seen[1] == 1 && seen[2] == 1 && seen[3] == 1);
    CHECK(twin_pos[0] < twin_pos[1]);

    /* top_k: a prefix of the full order; 0 gives nothing, more than count all. */
    const size_t ks[4] = {2, 0, 4, 10};
    /* The expected length is the smaller of k and the four documents: k = 2 gives 2 and k = 10
       gives 4. */
    const size_t lens[4] = {2, 0, 4, 4};
    for (int c = 0; c < 4; ++c) {
        /* Starts with a non-NULL pointer and length 99, so the case k = 0 shows that the call
           itself writes NULL and 0. The address is only a marker and is not read through. */
        VemrixRerankResults top = {(VemrixRerankResult*)&top, 99};
        CHECK_CODE(vemrix_reranker_rerank_top_k(h, rr_query, rr_docs, 4, ks[c], &top), VEMRIX_OK, NULL);
        CHECK(top.len == lens[c]);
        if (lens[c] == 0) CHECK(top.data == NULL);
        for (size_t i = 0; i < top.len && i < all.len; ++i) {
            CHECK(top.data[i].index == all.data[i].index);
            /* Exact equality, unlike the comparison with the single scores: both calls get the
               same query and the same four documents. */
            CHECK(top.data[i].score == all.data[i].score);
        }
        vemrix_rerank_results_free(top.data, top.len);
    }
    /* Released only now, since the loop above compares every shorter list with it. */
    vemrix_rerank_results_free(all.data, all.len);

    /* count 0: empty, without looking at the query. */
    VemrixRerankResults none = {(VemrixRerankResult*)&none, 5};
    CHECK_CODE(vemrix_reranker_rerank(h, CAPI_CHECK_BAD_UTF8, rr_docs, 0, &none), VEMRIX_OK, NULL);
    CHECK(none.data == NULL && none.len == 0);
    /* Only the length needs its marker again; the pointer is already NULL from the call before. */
    none.len = 5;
    CHECK_CODE(vemrix_reranker_rerank_top_k(h, CAPI_CHECK_BAD_UTF8, rr_docs, 0, 3, &none), VEMRIX_OK, NULL);
    CHECK(none.data == NULL && none.len == 0);
}

static void rr_test_call_checks(VemrixReranker* h) {
    /* Starts from an empty last error, so that the NULL checks further down prove that neither the
       refusals nor the frees set one. */
    vemrix_clear_error();
    float s = 7.0f;
    /* Each row is one call with its expected code. The row with a badly encoded query and a NULL
       document expects the NULL code, so all pointers are checked before any text. */
    struct {
        const VemrixReranker* reranker;
        const char* query;
        const char* document;
        float* out;
        VemrixErrorCode code;
    } score_cases[] = {
        {NULL, "q", "d", &s, VEMRIX_ERROR_NULL_POINTER},
        {h, NULL, "d", &s, VEMRIX_ERROR_NULL_POINTER},
        {h, "q", NULL, &s, VEMRIX_ERROR_NULL_POINTER},
        {h, "q", "d", NULL, VEMRIX_ERROR_NULL_POINTER},
        {h, CAPI_CHECK_BAD_UTF8, NULL, &s, VEMRIX_ERROR_NULL_POINTER},
        {h, CAPI_CHECK_BAD_UTF8, "d", &s, VEMRIX_ERROR_INVALID_UTF8},
        {h, "q", CAPI_CHECK_BAD_UTF8, &s, VEMRIX_ERROR_INVALID_UTF8},
    };
    for (size_t i = 0; i < sizeof score_cases / sizeof score_cases[0]; ++i) {
        CHECK(vemrix_reranker_score(score_cases[i].reranker, score_cases[i].query,
                                    score_cases[i].document, score_cases[i].out) == score_cases[i].code);
        /* A refused call leaves the score untouched, where a failing model pass sets it to 0. */
        CHECK(s == 7.0f);
    }

    /* In the document array the first faulty element decides: NULL before bad text gives the NULL
       code, and the reverse order gives the encoding code. */
    static const char* const null_then_bad[3] = {"w20", NULL, CAPI_CHECK_BAD_UTF8};
    static const char* const bad_then_null[3] = {"w20", CAPI_CHECK_BAD_UTF8, NULL};
    static const char* const null_last[3] = {"w20", "w21", NULL};
    VemrixRerankResults sentinel = {(VemrixRerankResult*)&s, 7};
    VemrixRerankResults r = sentinel;
    /* The same idea for the two ranking calls. A NULL array is refused even with count 0, and a
       badly encoded query is reported before any document is looked at. */
    struct {
        const VemrixReranker* reranker;
        const char* query;
        const char* const* documents;
        size_t count;
        VemrixRerankResults* out;
        VemrixErrorCode code;
    } cases[] = {
        {NULL, "q", rr_docs, 4, &r, VEMRIX_ERROR_NULL_POINTER},
        {h, NULL, rr_docs, 4, &r, VEMRIX_ERROR_NULL_POINTER},
        {h, "q", NULL, 0, &r, VEMRIX_ERROR_NULL_POINTER},
        {h, "q", rr_docs, 4, NULL, VEMRIX_ERROR_NULL_POINTER},
        {h, CAPI_CHECK_BAD_UTF8, rr_docs, 4, &r, VEMRIX_ERROR_INVALID_UTF8},
        {h, CAPI_CHECK_BAD_UTF8, null_then_bad, 3, &r, VEMRIX_ERROR_INVALID_UTF8},
        {h, "q", null_then_bad, 3, &r, VEMRIX_ERROR_NULL_POINTER},
        {h, "q", bad_then_null, 3, &r, VEMRIX_ERROR_INVALID_UTF8},
        {h, "q", null_last, 3, &r, VEMRIX_ERROR_NULL_POINTER},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Set anew for each row, so a write by one case cannot hide or cause a failure in the
           next. */
        r = sentinel;
        CHECK(vemrix_reranker_rerank(cases[i].reranker, cases[i].query, cases[i].documents,
                                     cases[i].count, cases[i].out) == cases[i].code);
        CHECK(r.data == sentinel.data && r.len == sentinel.len);
        /* The same row goes to the top-k call, which must refuse with the same code and also leave
           the record alone. */
        CHECK(vemrix_reranker_rerank_top_k(cases[i].reranker, cases[i].query, cases[i].documents,
                                           cases[i].count, 2, cases[i].out) == cases[i].code);
        CHECK(r.data == sentinel.data && r.len == sentinel.len);
    }
    CHECK(vemrix_last_error_message() == NULL);

    /* Frees accept NULL and empty records. */
    vemrix_reranker_free(NULL);
    vemrix_rerank_results_free(NULL, 0);
    vemrix_rerank_results_free(NULL, 3);
    /* With length 0 the pointer is not freed; here it points at a local variable, which no
       allocator could take back. */
    vemrix_rerank_results_free((VemrixRerankResult*)&r, 0);
    CHECK(vemrix_last_error_message() == NULL);
}

static void rr_test_new_failures(void) {
    VemrixReranker* h = (VemrixReranker*)&h; /* a sentinel: never written on failure */
    VemrixReranker* const sentinel = h;
    VemrixRerankerConfig cfg = vemrix_reranker_config_default();
    cfg.quiet = 1;
    cfg.model_name = "no-such-model";
    /* An unknown key has a code of its own, while "gpt2" below is a known model that cannot rerank
       and so counts as a loading failure. */
    CHECK_CODE(vemrix_reranker_new(&cfg, &h), VEMRIX_ERROR_MODEL_NOT_FOUND, NULL);
    CHECK(strstr(vemrix_last_error_message(), "no-such-model") != NULL);
    cfg.model_name = "gpt2";
    CHECK_CODE(vemrix_reranker_new(&cfg, &h), VEMRIX_ERROR_LOAD_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Model 'gpt2' cannot be used for reranking: ");
    cfg.model_name = NULL;
    cfg.model_path = "/nonexistent/vemrix-capi-model";
    CHECK_CODE(vemrix_reranker_new(&cfg, &h), VEMRIX_ERROR_LOAD_FAILED,
               "Model path not found: /nonexistent/vemrix-capi-model");
    CHECK(h == sentinel);

    /* A private copy of the last text. The refusals below must leave that text in place, so each
       of them is compared with it. */
    char kept[512];
    snprintf(kept, sizeof kept, "%s", vemrix_last_error_message());
    /* The last row pairs an unknown key with a badly encoded path and expects the encoding code:
       every string is checked before the model is looked up. */
    struct {
        const char* model_name;
        const char* cache_dir;
        const char* model_path;
    } bad[] = {
        {CAPI_CHECK_BAD_UTF8, NULL, NULL},
        {NULL, CAPI_CHECK_BAD_UTF8, NULL},
        {"no-such-model", NULL, CAPI_CHECK_BAD_UTF8},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        /* All three fields are set in each round, so no bad string from an earlier row stays
           behind. */
        cfg.model_name = bad[i].model_name;
        cfg.cache_dir = bad[i].cache_dir;
        cfg.model_path = bad[i].model_path;
        CHECK_CODE(vemrix_reranker_new(&cfg, &h), VEMRIX_ERROR_INVALID_UTF8, kept);
        CHECK(h == sentinel);
    }
    /* The record still holds the badly encoded path of the last row, so this also shows that the
       NULL out-parameter is noticed first. */
    CHECK_CODE(vemrix_reranker_new(&cfg, NULL), VEMRIX_ERROR_NULL_POINTER, kept);
    CHECK_CODE(vemrix_reranker_new(NULL, NULL), VEMRIX_ERROR_NULL_POINTER, kept);

    /* A model directory wins over the key, which is never looked up. */
    VemrixReranker* dir = rr_new("no-such-model", VEMRIX_TEST_DATA_DIR "/encoders/minilm_cross_encoder");
    float s = 0.0f;
    CHECK_CODE(vemrix_reranker_score(dir, rr_ref_pairs[1][0], rr_ref_pairs[1][1], &s), VEMRIX_OK, NULL);
    /* The directory gives the same score for pair 1 as the model loaded by default, so both routes
       lead to the same weights. */
    CHECK_NEAR(s, rr_ref_scores[1], 1e-4);
    vemrix_reranker_free(dir);
}

/* A failing model pass: 5, its text, the zeroed out-parameter. */
static void rr_test_failures(void) {
    char path[1024];
    /* Makes a copy of the model whose tokenizer names "[NONE]" as its unknown token. The copy
       still loads, but a text with the word "unheard" makes scoring fail, which gives an error
       after loading has succeeded. */
    REQUIRE(capi_check_model_variant("minilm_cross_encoder", "rr_no_unk", "tokenizer.json",
                                     "\"unk_token\": \"[UNK]\"", "\"unk_token\": \"[NONE]\"", path,
                                     sizeof path) == 0);
    VemrixReranker* h = rr_new(NULL, path);
    float s = 7.0f;
    CHECK_CODE(vemrix_reranker_score(h, "w20", "unheard", &s), VEMRIX_ERROR_INFERENCE_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Reranking failed: ");
    CHECK(s == 0.0f);
    /* One document is fine and one fails. The whole call fails and hands back no partial ranking. */
    static const char* const docs[2] = {"w20", "unheard"};
    VemrixRerankResults r = {(VemrixRerankResult*)&s, 7};
    CHECK_CODE(vemrix_reranker_rerank(h, "w21", docs, 2, &r), VEMRIX_ERROR_INFERENCE_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Reranking failed: ");
    CHECK(r.data == NULL && r.len == 0);
    /* The length is marked again so that the top-k call has to zero it itself. */
    r.len = 7;
    CHECK_CODE(vemrix_reranker_rerank_top_k(h, "w21", docs, 2, 1, &r), VEMRIX_ERROR_INFERENCE_FAILED, NULL);
    CHECK(r.data == NULL && r.len == 0);
    vemrix_rerank_results_free(r.data, r.len);
    vemrix_reranker_free(h);
}

/* Every guarded function gives its stop value and names itself. */
static void rr_test_forced_stop(void) {
    /* Stops are raised before the arguments are checked: the NULL handles below would otherwise
       give the NULL code. */
    VemrixReranker* h = NULL;
    VemrixRerankResults r = {NULL, 0};
    float s = 3.0f;
    CHECK_CODE(vemrix_reranker_new(NULL, &h), VEMRIX_ERROR_PANIC, "panic in vemrix_reranker_new: forced stop");
    CHECK(h == NULL);
    CHECK_CODE(vemrix_reranker_score(NULL, "q", "d", &s), VEMRIX_ERROR_PANIC,
               "panic in vemrix_reranker_score: forced stop");
    /* A stop leaves the score as it was, unlike a failing model pass, which writes 0. */
    CHECK(s == 3.0f);
    CHECK_CODE(vemrix_reranker_rerank(NULL, "q", rr_docs, 4, &r), VEMRIX_ERROR_PANIC,
               "panic in vemrix_reranker_rerank: forced stop");
    CHECK_CODE(vemrix_reranker_rerank_top_k(NULL, "q", rr_docs, 4, 1, &r), VEMRIX_ERROR_PANIC,
               "panic in vemrix_reranker_rerank_top_k: forced stop");
    /* The free functions return nothing, so the last-error text is the only sign of their stop. */
    vemrix_reranker_free(NULL);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_reranker_free: forced stop");
    vemrix_rerank_results_free(NULL, 0);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_rerank_results_free: forced stop");
}

/* Device 1: the same scores from the GPU. */
static void rr_test_gpu(void) {
    VemrixRerankerConfig cfg = vemrix_reranker_config_default();
    cfg.device = VEMRIX_DEVICE_GPU;
    cfg.quiet = 1;
    VemrixReranker* h = NULL;
    const VemrixErrorCode rc = vemrix_reranker_new(&cfg, &h);
    /* Without a usable GPU the section ends here, before the handle is used. */
    if (capi_check_gpu_unavailable(rc)) return;
    CHECK_CODE(rc, VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    for (int i = 0; i < 3; ++i) {
        float s = -9.0f;
        CHECK_CODE(vemrix_reranker_score(h, rr_ref_pairs[i][0], rr_ref_pairs[i][1], &s), VEMRIX_OK, NULL);
        /* Ten times the CPU tolerance, to allow for different rounding on the device. */
        CHECK_NEAR(s, rr_ref_scores[i], 1e-3);
    }
    VemrixRerankResults all = {NULL, 0};
    CHECK_CODE(vemrix_reranker_rerank(h, rr_query, rr_docs, 4, &all), VEMRIX_OK, NULL);
    /* Only the length and the descending order are checked here; the order of ties and the exact
       scores are left to the CPU section. */
    CHECK(all.len == 4);
    for (size_t i = 1; i < all.len; ++i) CHECK(all.data[i - 1].score >= all.data[i].score);
    vemrix_rerank_results_free(all.data, all.len);
    vemrix_reranker_free(h);
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "forced-stop") == 0) {
        rr_test_forced_stop();
        CAPI_CHECK_REPORT("reranker forced-stop");
    }
    if (argc > 1 && strcmp(argv[1], "gpu") == 0) {
        rr_test_gpu();
        CAPI_CHECK_REPORT("reranker gpu");
    }
    rr_test_layouts();
    rr_test_default_and_scores();
    /* One handle serves both sections that follow, so the refused calls of the second run on a
       reranker that has already done real work. */
    VemrixReranker* h = rr_new(NULL, NULL);
    rr_test_rerank(h);
    rr_test_call_checks(h);
    vemrix_reranker_free(h);
    rr_test_new_failures();
    rr_test_failures();
    CAPI_CHECK_REPORT("reranker");
}
