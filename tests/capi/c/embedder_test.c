/* The embedder family seen from a C11 host, against the loopback hub's tiny
 * MiniLM-shaped checkpoint (hidden size 32). Expected vectors come from the
 * PyTorch reference of tests/data/encoders/minilm (reference.json).
 *
 *   test_capi_c_embedder               the main checks
 *   test_capi_c_embedder forced-stop   with VEMRIX_FORCE_PANIC naming every
 *                                      guarded embedder function
 *   test_capi_c_embedder gpu           the model on device 1 (code 6 when the
 *                                      machine has no usable GPU)
 *   test_capi_c_embedder quiet         the download notice with quiet 0 only
 */
#include <pthread.h>

#include "capi_check.h"

/* Every vector length, row stride and reference table here uses this size; another checkpoint
   would need the tables replaced along with it. */
#define EMB_DIM 32

/* The reference's second text, "w20 w21": masked mean of the last hidden
 * states, and the same scaled to unit length. */
static const float emb_ref_mean[EMB_DIM] = {
    -0.023556821f, -1.00223505f, 1.02399623f,  -0.367520422f, 0.862197042f, -1.4906451f,
    0.64698404f,   -1.18302584f, -0.781397939f, 0.29194811f,  0.788200021f, -0.949454427f,
    -0.0775106102f, 0.551935434f, 0.311280102f, 0.723533154f, -0.762553811f, 1.46972215f,
    1.17353344f,   0.782868505f, 0.543297291f, -0.120949343f, -0.507204056f, -0.433169752f,
    0.147245362f,  -1.52616382f, -1.29050326f, 0.0636151955f, 2.41225433f,  -1.5161612f,
    0.14365609f,   -0.213083193f};
/* Each entry is emb_ref_mean divided by that vector's length, about 5.274: entry 28 is 2.41225 /
   5.274 = 0.4574. The two tables differ enough that a handle with the wrong normalize setting
   cannot pass for the other. */
static const float emb_ref_unit[EMB_DIM] = {
    -0.00446682749f, -0.190043077f, 0.194169417f, -0.0696889535f, 0.163489178f, -0.28265506f,
    0.122680642f,    -0.224324495f, -0.148168117f, 0.0553589873f, 0.149457917f, -0.180034861f,
    -0.0146975052f,  0.104657598f,  0.0590247065f, 0.137195826f,  -0.144594893f, 0.278687656f,
    0.222524554f,    0.148446962f,  0.10301964f,   -0.0229343269f, -0.0961756632f, -0.0821373314f,
    0.027920559f,    -0.289390087f, -0.244704291f, 0.0120626669f, 0.457409918f,  -0.287493378f,
    0.0272399634f,   -0.0404046811f};
/* First components of the unit rows of the three reference texts. */
static const char* const emb_ref_texts[3] = {"w10 w11 w12 w13 w14 w15", "w20 w21", "w30 w31 w40 w50"};
/* Row order follows emb_ref_texts, so row 1 repeats the first two entries of emb_ref_unit, rounded
   to six decimals. */
static const float emb_ref_unit_heads[3][2] = {
    {-0.037338f, 0.011919f}, {-0.004467f, -0.190043f}, {0.03722f, -0.240666f}};
/* Cosine of the first and third reference texts. */
static const float emb_ref_cos_0_2 = 0.64028303f;

/* A text that the handle made by emb_make_failing cannot embed: its
 * tokenizer names an unknown-word token it does not have. */
static const char emb_failing_text[] = "w20 unheard";

/* Declared ahead because emb_make_failing calls it before its definition. */
static VemrixEmbedder* emb_new(const char* model_name, const char* model_path, int normalize);

/* Builds a handle whose construction succeeds and whose failure shows only when a text has an
   unknown word, so the tests can reach errors of the work itself rather than of loading or of
   argument checks. The caller frees the handle. */
static VemrixEmbedder* emb_make_failing(void) {
    char dir[1024];
    /* The edit points unk_token at "[NONE]". Known words such as "w20" do not need that token;
       "unheard" does. */
    REQUIRE(capi_check_model_variant("minilm", "emb_no_unk", "tokenizer.json",
                                     "\"unk_token\": \"[UNK]\"", "\"unk_token\": \"[NONE]\"", dir,
                                     sizeof dir) == 0);
    return emb_new(NULL, dir, 1);
}

/* Euclidean length, summed in double so that rounding stays far below the 1e-5 tolerance the
   callers use. Gives 0 for n = 0. */
static double emb_norm(const float* v, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += (double)v[i] * v[i];
    return sqrt(s);
}

/* Loads a CPU model without the download notice and insists on success, so callers use the result
   unchecked and own it until vemrix_embedder_free. NULL for both name and path selects the default
   model. */
static VemrixEmbedder* emb_new(const char* model_name, const char* model_path, int normalize) {
    VemrixEmbedderConfig cfg = vemrix_embedder_config_default();
    cfg.model_name = model_name;
    cfg.model_path = model_path;
    cfg.normalize = normalize;
    cfg.quiet = 1;
    /* Starting from NULL lets the check below catch a call that reports success without storing a
       handle. */
    VemrixEmbedder* h = NULL;
    CHECK_CODE(vemrix_embedder_new(&cfg, &h), VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    return h;
}

static void emb_test_config_default(void) {
    VemrixEmbedderConfig c = vemrix_embedder_config_default();
    /* Pins the binary layout a C host compiles against. The figures assume 8-byte pointers: three
       pointers and the device, padded to 8, fill 32 bytes, and the two flags bring the total to
       40. A new or reordered field shows up here. */
    CHECK(sizeof(VemrixEmbedderConfig) == 40);
    CHECK(offsetof(VemrixEmbedderConfig, normalize) == 32);
    CHECK(c.device == VEMRIX_DEVICE_CPU);
    CHECK(c.cache_dir == NULL && c.model_name == NULL && c.model_path == NULL);
    CHECK(c.normalize == 1);
    CHECK(c.quiet == 0);
}

/* A NULL record loads "minilm-l6-v2" with normalisation on. */
static void emb_test_default_model(void) {
    /* The config pointer itself is NULL here, unlike emb_new, which passes a record whose name and
       path are NULL. Matching the unit reference proves both the choice of model and that
       normalisation is on. */
    VemrixEmbedder* h = NULL;
    CHECK_CODE(vemrix_embedder_new(NULL, &h), VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    CHECK(vemrix_embedder_dim(h) == EMB_DIM);
    VemrixFloatArray v = {NULL, 0};
    CHECK_CODE(vemrix_embedder_encode(h, "w20 w21", &v), VEMRIX_OK, NULL);
    REQUIRE(v.len == EMB_DIM);
    for (size_t i = 0; i < EMB_DIM; ++i) CHECK_NEAR(v.data[i], emb_ref_unit[i], 1e-4);
    vemrix_float_array_free(v);
    vemrix_embedder_free(h);
}

static void emb_test_new_failures(void) {
    VemrixEmbedder* h = (VemrixEmbedder*)&h; /* a sentinel: never written on failure */
    /* h is passed by address and could change, so its starting value is kept separately for the
       comparisons. It is only compared, never dereferenced or freed. */
    VemrixEmbedder* const sentinel = h;
    VemrixEmbedderConfig cfg = vemrix_embedder_config_default();
    cfg.quiet = 1;

    /* Task errors: their text as the last error, the constructor's code. */
    cfg.model_name = "no-such-model";
    CHECK_CODE(vemrix_embedder_new(&cfg, &h), VEMRIX_ERROR_MODEL_NOT_FOUND, NULL);
    CHECK(strstr(vemrix_last_error_message(), "no-such-model") != NULL);
    CHECK(h == sentinel);
    /* A key that is recognised but names a model of the wrong kind is a load failure, not "model
       not found". Only the start of the message is compared, which leaves the detail after the
       colon free to change. */
    cfg.model_name = "gpt2";
    CHECK_CODE(vemrix_embedder_new(&cfg, &h), VEMRIX_ERROR_LOAD_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Model 'gpt2' cannot be used for embedding: ");
    CHECK(h == sentinel);
    /* With the name cleared, the missing directory is the only thing that can fail. */
    cfg.model_name = NULL;
    cfg.model_path = "/nonexistent/vemrix-capi-model";
    const VemrixErrorCode missing = vemrix_embedder_new(&cfg, &h);
    CHECK(missing == VEMRIX_ERROR_INVALID_CONFIG);
    CHECK_STR(vemrix_last_error_message(),
              "Invalid configuration: model path not found: /nonexistent/vemrix-capi-model");
    CHECK(h == sentinel);

    /* Codes 1 and 2 leave the last error and *out alone. */
    vemrix_clear_error();
    cfg.model_name = "no-such-model";
    cfg.model_path = NULL;
    CHECK_CODE(vemrix_embedder_new(&cfg, &h), VEMRIX_ERROR_MODEL_NOT_FOUND, NULL);
    /* Puts a known error in place first: an argument error that wrote its own message, or cleared
       this one, would then be noticed. The text is copied so that later calls cannot alter what it
       is compared with. */
    const char* before = vemrix_last_error_message();
    REQUIRE(before != NULL);
    char kept[512];
    snprintf(kept, sizeof kept, "%s", before);

    CHECK_CODE(vemrix_embedder_new(&cfg, NULL), VEMRIX_ERROR_NULL_POINTER, kept);
    /* A NULL config is valid on its own, as emb_test_default_model shows, so the NULL out pointer
       is what gets refused here. */
    CHECK_CODE(vemrix_embedder_new(NULL, NULL), VEMRIX_ERROR_NULL_POINTER, kept);
    const char* good = "minilm-l6-v2";
    /* Each row spoils one string field while good values or NULL fill the others, apart from the
       last row, which also has an unknown key. */
    struct {
        const char* cache_dir;
        const char* model_name;
        const char* model_path;
    } bad[] = {
        {CAPI_CHECK_BAD_UTF8, good, NULL},
        {NULL, CAPI_CHECK_BAD_UTF8, NULL},
        {NULL, good, CAPI_CHECK_BAD_UTF8},
        /* An invalid string wins over an unknown key: nothing is looked up. */
        {NULL, "no-such-model", CAPI_CHECK_BAD_UTF8},
    };
    /* All three strings are set on each round, so no bad value carries over from the row before. */
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        cfg.cache_dir = bad[i].cache_dir;
        cfg.model_name = bad[i].model_name;
        cfg.model_path = bad[i].model_path;
        CHECK_CODE(vemrix_embedder_new(&cfg, &h), VEMRIX_ERROR_INVALID_UTF8, kept);
        CHECK(h == sentinel);
    }
    /* The last row left bad strings in cfg. They are replaced with valid values so that the NULL
       out pointer is the only fault left. */
    cfg.cache_dir = NULL;
    cfg.model_name = good;
    cfg.model_path = NULL;
    CHECK_CODE(vemrix_embedder_new(&cfg, NULL), VEMRIX_ERROR_NULL_POINTER, kept);
}

/* A model directory wins over the key, which is then never looked up. */
static void emb_test_model_path(void) {
    /* emb_new insists on success, so a lookup of the unknown key would already fail here. */
    VemrixEmbedder* h = emb_new("no-such-model", VEMRIX_TEST_DATA_DIR "/encoders/minilm", 1);
    CHECK(vemrix_embedder_dim(h) == EMB_DIM);
    VemrixFloatArray v = {NULL, 0};
    CHECK_CODE(vemrix_embedder_encode(h, "w20 w21", &v), VEMRIX_OK, NULL);
    CHECK(v.len == EMB_DIM);
    /* Entry 28 is the largest of the reference vector, 0.4574, so this one value tells a right
       result from zeros or shifted data. The length is tested first to keep the index in range. */
    if (v.len == EMB_DIM) CHECK_NEAR(v.data[28], emb_ref_unit[28], 1e-4);
    vemrix_float_array_free(v);
    vemrix_embedder_free(h);
}

/* Borrows both handles; main creates and frees them. */
static void emb_test_encode(VemrixEmbedder* unit, VemrixEmbedder* plain) {
    VemrixFloatArray v = {NULL, 0};
    CHECK_CODE(vemrix_embedder_encode(unit, "w20 w21", &v), VEMRIX_OK, NULL);
    REQUIRE(v.len == vemrix_embedder_dim(unit));
    for (size_t i = 0; i < EMB_DIM; ++i) CHECK_NEAR(v.data[i], emb_ref_unit[i], 1e-4);
    /* Checks the length on its own terms, independent of the reference table. */
    CHECK_NEAR(emb_norm(v.data, v.len), 1.0, 1e-5);
    vemrix_float_array_free(v);

    /* normalize 0: the plain mean-pooled vector. */
    CHECK_CODE(vemrix_embedder_encode(plain, "w20 w21", &v), VEMRIX_OK, NULL);
    REQUIRE(v.len == EMB_DIM);
    for (size_t i = 0; i < EMB_DIM; ++i) CHECK_NEAR(v.data[i], emb_ref_mean[i], 1e-4);
    vemrix_float_array_free(v);

    /* An empty text is a text like any other. */
    CHECK_CODE(vemrix_embedder_encode(unit, "", &v), VEMRIX_OK, NULL);
    /* Only the size is checked, since there is no reference vector for the empty text. */
    CHECK(v.len == EMB_DIM);
    vemrix_float_array_free(v);
}

static void emb_test_encode_check_order_and_failure(VemrixEmbedder* h, VemrixEmbedder* bad) {
    float sentinel_data = 42.0f;
    /* Points at a local variable, so it must never reach vemrix_float_array_free. The odd length 7
       makes any write to the output visible. */
    const VemrixFloatArray sentinel = {&sentinel_data, 7};
    VemrixFloatArray v = sentinel;

    /* A failure of the work: code 5, its text, the empty array. */
    CHECK_CODE(vemrix_embedder_encode(bad, emb_failing_text, &v), VEMRIX_ERROR_INFERENCE_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Embedding failed: ");
    /* Work failures and argument errors treat the output differently: this one replaces the
       sentinel with an empty array, while the table below expects the output to stay as it was. */
    CHECK(v.data == NULL && v.len == 0);
    vemrix_float_array_free(v);
    char kept[512];
    snprintf(kept, sizeof kept, "%s", vemrix_last_error_message());

    /* NULL pointers are reported before text is examined: rows 4 and 5 pair bad UTF-8 with a NULL
       and still expect the pointer error. Only the last row, with every pointer valid, reaches the
       UTF-8 check. */
    struct {
        const VemrixEmbedder* embedder;
        const char* text;
        VemrixFloatArray* out;
        VemrixErrorCode code;
    } cases[] = {
        {NULL, "w20", &v, VEMRIX_ERROR_NULL_POINTER},
        {h, NULL, &v, VEMRIX_ERROR_NULL_POINTER},
        {h, "w20", NULL, VEMRIX_ERROR_NULL_POINTER},
        {NULL, CAPI_CHECK_BAD_UTF8, &v, VEMRIX_ERROR_NULL_POINTER},
        {h, CAPI_CHECK_BAD_UTF8, NULL, VEMRIX_ERROR_NULL_POINTER},
        {h, CAPI_CHECK_BAD_UTF8, &v, VEMRIX_ERROR_INVALID_UTF8},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Restored on each round, so a write caused by one row cannot be mistaken for the next
           row's. */
        v = sentinel;
        CHECK_CODE(vemrix_embedder_encode(cases[i].embedder, cases[i].text, cases[i].out), cases[i].code,
                   kept);
        CHECK(v.data == sentinel.data && v.len == sentinel.len);
    }
    /* The handle stays usable after a failure. */
    CHECK_CODE(vemrix_embedder_encode(h, "w20 w21", &v), VEMRIX_OK, NULL);
    CHECK(v.len == EMB_DIM);
    vemrix_float_array_free(v);
}

/* Expects the rows for emb_ref_texts in input order. Rows lie one after another in a single block,
   so row 2 starts at float 2 * 32 = 64. */
static void emb_check_reference_rows(const VemrixFloat2DArray* m) {
    REQUIRE(m->rows == 3 && m->cols == EMB_DIM && m->data != NULL);
    for (size_t r = 0; r < 3; ++r) {
        const float* row = m->data + r * m->cols;
        CHECK_NEAR(emb_norm(row, m->cols), 1.0, 1e-5);
        CHECK_NEAR(row[0], emb_ref_unit_heads[r][0], 1e-4);
        CHECK_NEAR(row[1], emb_ref_unit_heads[r][1], 1e-4);
    }
}

static void emb_test_encode_batch(VemrixEmbedder* unit, VemrixEmbedder* plain, VemrixEmbedder* bad) {
    VemrixFloat2DArray m = {NULL, 0, 0};
    CHECK_CODE(vemrix_embedder_encode_batch(unit, emb_ref_texts, 3, &m), VEMRIX_OK, NULL);
    emb_check_reference_rows(&m);
    vemrix_float_2d_array_free(m);
    /* Rows are unit length whatever the handle's normalize setting. */
    CHECK_CODE(vemrix_embedder_encode_batch(plain, emb_ref_texts, 3, &m), VEMRIX_OK, NULL);
    emb_check_reference_rows(&m);
    vemrix_float_2d_array_free(m);

    /* An empty string gets its row. */
    const char* with_empty[2] = {"", "w20 w21"};
    CHECK_CODE(vemrix_embedder_encode_batch(unit, with_empty, 2, &m), VEMRIX_OK, NULL);
    CHECK(m.rows == 2 && m.cols == EMB_DIM);
    /* Index 32 + 28 = 60 is entry 28 of row 1. It matches only if the empty text kept its own row
       instead of being dropped. */
    if (m.rows == 2) CHECK_NEAR(m.data[EMB_DIM + 28], emb_ref_unit[28], 1e-4);
    vemrix_float_2d_array_free(m);

    /* count 0: the empty matrix, no text read. */
    m.data = (float*)&m;
    /* Stale non-empty values prove that the call writes the empty matrix itself rather than
       leaving the output alone. */
    m.rows = m.cols = 9;
    CHECK_CODE(vemrix_embedder_encode_batch(unit, emb_ref_texts, 0, &m), VEMRIX_OK, NULL);
    CHECK(m.data == NULL && m.rows == 0 && m.cols == 0);

    /* A failing model pass: 5, its text, the empty matrix. */
    const char* failing[2] = {"w20", emb_failing_text};
    /* Only rows needs a stale value to show that the call resets it; the count 0 call above left
       the other fields empty. The first text is fine, so one bad text costs the whole batch. */
    m.rows = 9;
    CHECK_CODE(vemrix_embedder_encode_batch(bad, failing, 2, &m), VEMRIX_ERROR_INFERENCE_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Embedding failed: ");
    CHECK(m.data == NULL && m.rows == 0 && m.cols == 0);
    vemrix_float_2d_array_free(m);
    char kept[512];
    snprintf(kept, sizeof kept, "%s", vemrix_last_error_message());

    /* Check order: pointers, then entries in index order (the first bad one decides). */
    const char* null_then_bad[3] = {"w20", NULL, CAPI_CHECK_BAD_UTF8};
    /* The same two faults in swapped order: here index 1 is bad UTF-8 and is met before the NULL
       at index 2, so the UTF-8 code wins, while null_then_bad gives the pointer code. */
    const char* bad_then_null[3] = {"w20", CAPI_CHECK_BAD_UTF8, NULL};
    /* The second row shows that a NULL list is refused even with count 0, although count 0 with a
       real list succeeds. */
    struct {
        const VemrixEmbedder* embedder;
        const char* const* texts;
        size_t count;
        VemrixFloat2DArray* out;
        VemrixErrorCode code;
    } cases[] = {
        {NULL, emb_ref_texts, 3, &m, VEMRIX_ERROR_NULL_POINTER},
        {unit, NULL, 0, &m, VEMRIX_ERROR_NULL_POINTER},
        {unit, emb_ref_texts, 3, NULL, VEMRIX_ERROR_NULL_POINTER},
        {NULL, null_then_bad, 3, &m, VEMRIX_ERROR_NULL_POINTER},
        {unit, null_then_bad, 3, &m, VEMRIX_ERROR_NULL_POINTER},
        {unit, bad_then_null, 3, &m, VEMRIX_ERROR_INVALID_UTF8},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* m.data points at m itself, purely as a marker. The matrix is therefore not freed after
           this loop. */
        m.data = (float*)&m;
        m.rows = m.cols = 9;
        CHECK_CODE(vemrix_embedder_encode_batch(cases[i].embedder, cases[i].texts, cases[i].count,
                                                cases[i].out),
                   cases[i].code, kept);
        CHECK(m.data == (float*)&m && m.rows == 9 && m.cols == 9);
    }
}

static void emb_test_similarity(VemrixEmbedder* unit, VemrixEmbedder* plain, VemrixEmbedder* bad) {
    /* No cosine can be -2, so a result that was never written fails the next comparison. */
    float s = -2.0f;
    CHECK_CODE(vemrix_embedder_similarity(unit, "w20 w21", "w20 w21", &s), VEMRIX_OK, NULL);
    CHECK_NEAR(s, 1.0, 1e-5);
    CHECK_CODE(vemrix_embedder_similarity(unit, emb_ref_texts[0], emb_ref_texts[2], &s), VEMRIX_OK, NULL);
    CHECK_NEAR(s, emb_ref_cos_0_2, 1e-4);
    float p = -2.0f;
    CHECK_CODE(vemrix_embedder_similarity(plain, emb_ref_texts[0], emb_ref_texts[2], &p), VEMRIX_OK, NULL);
    /* Both handles must agree: the score is a true cosine, not a raw dot product, which would grow
       with the lengths of the plain handle's vectors. */
    CHECK_NEAR(p, s, 1e-5);

    CHECK_CODE(vemrix_embedder_similarity(bad, "w20", emb_failing_text, &s), VEMRIX_ERROR_INFERENCE_FAILED,
               NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Embedding failed: ");
    /* A work failure stores 0, replacing the score left by the earlier call. */
    CHECK(s == 0.0f);
    char kept[512];
    snprintf(kept, sizeof kept, "%s", vemrix_last_error_message());

    /* A NULL second text outranks bad UTF-8 in the first, so all pointers are checked before
       either text is decoded. */
    struct {
        const VemrixEmbedder* embedder;
        const char* a;
        const char* b;
        float* out;
        VemrixErrorCode code;
    } cases[] = {
        {NULL, "w20", "w21", &s, VEMRIX_ERROR_NULL_POINTER},
        {unit, NULL, "w21", &s, VEMRIX_ERROR_NULL_POINTER},
        {unit, "w20", NULL, &s, VEMRIX_ERROR_NULL_POINTER},
        {unit, "w20", "w21", NULL, VEMRIX_ERROR_NULL_POINTER},
        {unit, CAPI_CHECK_BAD_UTF8, NULL, &s, VEMRIX_ERROR_NULL_POINTER},
        {unit, CAPI_CHECK_BAD_UTF8, "w21", &s, VEMRIX_ERROR_INVALID_UTF8},
        {unit, "w20", CAPI_CHECK_BAD_UTF8, &s, VEMRIX_ERROR_INVALID_UTF8},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* 7 lies outside the cosine range and differs from the 0 of a work failure, so either kind
           of write would show. */
        s = 7.0f;
        CHECK_CODE(vemrix_embedder_similarity(cases[i].embedder, cases[i].a, cases[i].b, cases[i].out),
                   cases[i].code, kept);
        CHECK(s == 7.0f);
    }
}

/* Two threads encode with one handle at once. */
struct emb_thread_arg {
    VemrixEmbedder* h;
    /* Written by the one thread that owns this record and read only after that thread is joined,
       so it needs no lock. */
    int ok;
};

/* Repeats the encoding 20 times so that the two threads are likely to overlap. Problems are
   recorded in ok rather than through the check macros, which leaves the reporting to the main
   thread. */
static void* emb_encode_many(void* p) {
    struct emb_thread_arg* a = (struct emb_thread_arg*)p;
    a->ok = 1;
    for (int i = 0; i < 20; ++i) {
        VemrixFloatArray v = {NULL, 0};
        /* The order matters: v.data[28] is read only once the call has succeeded with a
           full-length vector. */
        if (vemrix_embedder_encode(a->h, "w20 w21", &v) != VEMRIX_OK || v.len != EMB_DIM ||
            fabs(v.data[28] - emb_ref_unit[28]) > 1e-4)
            a->ok = 0;
        vemrix_float_array_free(v);
    }
    return NULL;
}

static void emb_test_threads(VemrixEmbedder* h) {
    pthread_t t[2];
    /* ok starts at 0, so a thread that never runs its body counts as failed. */
    struct emb_thread_arg args[2] = {{h, 0}, {h, 0}};
    for (int i = 0; i < 2; ++i) REQUIRE(pthread_create(&t[i], NULL, emb_encode_many, &args[i]) == 0);
    /* Both threads must finish before args goes out of scope and before main frees the shared
       handle. */
    for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
    CHECK(args[0].ok && args[1].ok);
}

static void emb_test_null_and_empty(void) {
    /* Starting without an error makes the final check meaningful: any call in between that
       recorded one would be caught. */
    vemrix_clear_error();
    CHECK(vemrix_embedder_dim(NULL) == 0);
    vemrix_embedder_free(NULL);
    VemrixFloatArray empty = {NULL, 0};
    vemrix_float_array_free(empty);
    VemrixFloat2DArray empty2 = {NULL, 0, 0};
    vemrix_float_2d_array_free(empty2);
    CHECK(vemrix_last_error_message() == NULL);
}

/* Every guarded function gives its stop value and names itself. */
static void emb_test_forced_stop(void) {
    VemrixEmbedder* h = NULL;
    VemrixFloatArray v = {NULL, 0};
    VemrixFloat2DArray m = {NULL, 0, 0};
    float s = 3.0f;
    /* The stop comes before argument checks: the calls below pass a NULL handle and still expect
       the panic code, not the pointer code. */
    CHECK_CODE(vemrix_embedder_new(NULL, &h), VEMRIX_ERROR_PANIC, "panic in vemrix_embedder_new: forced stop");
    CHECK(h == NULL);
    CHECK_CODE(vemrix_embedder_encode(NULL, "x", &v), VEMRIX_ERROR_PANIC,
               "panic in vemrix_embedder_encode: forced stop");
    CHECK_CODE(vemrix_embedder_encode_batch(NULL, emb_ref_texts, 3, &m), VEMRIX_ERROR_PANIC,
               "panic in vemrix_embedder_encode_batch: forced stop");
    CHECK_CODE(vemrix_embedder_similarity(NULL, "a", "b", &s), VEMRIX_ERROR_PANIC,
               "panic in vemrix_embedder_similarity: forced stop");
    /* A forced stop leaves the output alone, unlike a work failure, which sets the score to 0. */
    CHECK(s == 3.0f);
    /* This function returns no code, and 0 is also its normal answer for a NULL handle. Only the
       message reveals the stop; the same holds for the free call below. */
    CHECK(vemrix_embedder_dim(NULL) == 0);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_embedder_dim: forced stop");
    vemrix_embedder_free(NULL);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_embedder_free: forced stop");
}

/* Device 1: the same vectors from the GPU, the model fetched into cache_dir. */
static void emb_test_gpu(void) {
    char cache[1024];
    REQUIRE(capi_check_scratch_path("emb_gpu_cache", cache, sizeof cache) == 0);
    VemrixEmbedderConfig cfg = vemrix_embedder_config_default();
    cfg.device = VEMRIX_DEVICE_GPU;
    cfg.cache_dir = cache;
    cfg.model_name = "minilm-l6-v2";
    cfg.quiet = 1;
    VemrixEmbedder* h = NULL;
    const VemrixErrorCode rc = vemrix_embedder_new(&cfg, &h);
    /* A machine without a usable GPU leaves the test early, before the handle is looked at. */
    if (capi_check_gpu_unavailable(rc)) return;
    CHECK_CODE(rc, VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    /* The directory's presence after loading shows that cache_dir was used. */
    CHECK(capi_check_is_dir(cache));
    VemrixFloatArray v = {NULL, 0};
    CHECK_CODE(vemrix_embedder_encode(h, "w20 w21", &v), VEMRIX_OK, NULL);
    REQUIRE(v.len == EMB_DIM);
    /* GPU results get 1e-3, ten times the CPU tolerance, because the arithmetic may round
       differently. */
    for (size_t i = 0; i < EMB_DIM; ++i) CHECK_NEAR(v.data[i], emb_ref_unit[i], 1e-3);
    vemrix_float_array_free(v);
    VemrixFloat2DArray m = {NULL, 0, 0};
    CHECK_CODE(vemrix_embedder_encode_batch(h, emb_ref_texts, 3, &m), VEMRIX_OK, NULL);
    REQUIRE(m.rows == 3 && m.cols == EMB_DIM);
    for (size_t r = 0; r < 3; ++r) CHECK_NEAR(m.data[r * EMB_DIM], emb_ref_unit_heads[r][0], 1e-3);
    vemrix_float_2d_array_free(m);
    float s = 0.0f;
    CHECK_CODE(vemrix_embedder_similarity(h, emb_ref_texts[0], emb_ref_texts[2], &s), VEMRIX_OK, NULL);
    CHECK_NEAR(s, emb_ref_cos_0_2, 1e-3);
    vemrix_embedder_free(h);
}

/* quiet: no download notice on standard error, the same outcome otherwise.
 * Standard error goes to a file for the rest of the run; failures are
 * reported on standard output. */
static void emb_test_quiet(void) {
    char err_path[1024], err[4096];
    REQUIRE(capi_check_scratch_path("emb_quiet_stderr.txt", err_path, sizeof err_path) == 0);
    REQUIRE(freopen(err_path, "w", stderr) != NULL);
    /* Quiet must come first. The file is opened once and keeps growing, so a notice from the quiet
       0 load would still be there when the quiet 1 load is judged. */
    const int quiet_values[2] = {1, 0};
    /* Each load gets its own cache directory; sharing one would let the second load find the model
       already there and print no notice. */
    const char* const caches[2] = {"emb_quiet_1", "emb_quiet_0"};
    for (int i = 0; i < 2; ++i) {
        char cache[1024];
        REQUIRE(capi_check_scratch_path(caches[i], cache, sizeof cache) == 0);
        VemrixEmbedderConfig cfg = vemrix_embedder_config_default();
        cfg.cache_dir = cache;
        cfg.quiet = quiet_values[i];
        VemrixEmbedder* h = NULL;
        const VemrixErrorCode rc = vemrix_embedder_new(&cfg, &h);
        /* Pushes out buffered text before the file is read back, or a notice already printed could
           be missed. */
        fflush(stderr);
        capi_check_read_text(err_path, err, sizeof err);
        if (rc != VEMRIX_OK || h == NULL) {
            printf("quiet %d: code %d\n", quiet_values[i], (int)rc);
            ++capi_check_failures;
        }
        const int noticed = strstr(err, "Downloading model 'minilm-l6-v2'...") != NULL;
        /* Both sides are 0 or 1, so they compare directly: quiet 1 expects noticed 0, quiet 0
           expects noticed 1. */
        if (noticed != !quiet_values[i]) {
            printf("quiet %d: standard error held \"%s\"\n", quiet_values[i], err);
            ++capi_check_failures;
        }
        /* Also reached after a failed load, which is fine because freeing NULL is allowed. */
        vemrix_embedder_free(h);
    }
}

/* The first argument picks one special run; no argument, or an unknown one, gives the main checks.
   No return follows the reports, so each branch counts on CAPI_CHECK_REPORT to leave main. */
int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "forced-stop") == 0) {
        emb_test_forced_stop();
        CAPI_CHECK_REPORT("embedder forced-stop");
    }
    if (argc > 1 && strcmp(argv[1], "gpu") == 0) {
        emb_test_gpu();
        CAPI_CHECK_REPORT("embedder gpu");
    }
    if (argc > 1 && strcmp(argv[1], "quiet") == 0) {
        emb_test_quiet();
        CAPI_CHECK_REPORT("embedder quiet");
    }
    emb_test_config_default();
    emb_test_default_model();
    emb_test_new_failures();
    emb_test_model_path();
    /* These handles are loaded once and shared by the tests below. Both use the same model and
       differ only in normalize, one through the default and one by name. */
    VemrixEmbedder* unit = emb_new(NULL, NULL, 1);
    VemrixEmbedder* plain = emb_new("minilm-l6-v2", NULL, 0);
    emb_test_encode(unit, plain);
    VemrixEmbedder* bad = emb_make_failing();
    emb_test_encode_check_order_and_failure(unit, bad);
    emb_test_encode_batch(unit, plain, bad);
    emb_test_similarity(unit, plain, bad);
    vemrix_embedder_free(bad);
    /* unit must stay alive until this returns, since both threads encode with it. */
    emb_test_threads(unit);
    vemrix_embedder_free(plain);
    vemrix_embedder_free(unit);
    emb_test_null_and_empty();
    CAPI_CHECK_REPORT("embedder");
}
