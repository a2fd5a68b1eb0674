/* The classifier family seen from a C11 host, against the loopback hub's
 * tiny checkpoints: "distilbert-sentiment" (NEGATIVE, POSITIVE) and
 * "roberta-sentiment" (negative, neutral, positive). Expected scores are the
 * softmax (or sigmoids) of the PyTorch reference logits of
 * tests/data/encoders/{distilbert,roberta}_classifier (reference.json).
 *
 *   test_capi_c_classifier               the main checks
 *   test_capi_c_classifier forced-stop   with VEMRIX_FORCE_PANIC naming every
 *                                        guarded classifier function
 *   test_capi_c_classifier gpu           the model on device 1 (code 6 when
 *                                        the machine has no usable GPU)
 */
#include "capi_check.h"

/* Position matters: text 0 goes with the distilbert scores below and text 1 with the roberta
   scores. */
static const char* const cls_texts[3] = {"w10 w11 w12 w13 w14 w15", "w20 w21", "w30 w31 w40 w50"};

/* Softmax of the distilbert reference logits of the first text, and the
 * sigmoid of each logit. */
static const float cls_distil_softmax[2] = {0.66402867f, 0.33597133f};
/* Each value stands alone, so they need not add up to 1: 0.3866 + 0.2418 is about 0.628, where the
   softmax pair gives 1. */
static const float cls_distil_sigmoid[2] = {0.38657443f, 0.24176375f};
/* Softmax of the roberta reference logits of the second text. */
static const float cls_roberta_softmax[3] = {0.30649927f, 0.43899190f, 0.25450883f};

/* Makes a classifier that must load. The caller owns the handle and releases it with
   vemrix_classifier_free. */
static VemrixClassifier* cls_new(const VemrixClassifierConfig* cfg) {
    VemrixClassifier* h = NULL;
    CHECK_CODE(vemrix_classifier_new(cfg, &h), VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    return h;
}

/* The record keeps the two pointers and copies no text, so a buffer passed as model_path must live
   until the classifier has been made. */
static VemrixClassifierConfig cls_config(const char* model_name, const char* model_path) {
    VemrixClassifierConfig cfg = vemrix_classifier_config_default();
    cfg.model_name = model_name;
    cfg.model_path = model_path;
    cfg.quiet = 1;
    return cfg;
}

/* The labels and scores of one classification, best first. */
static void cls_check_result(const VemrixClassResults* r, size_t n, const char* const* labels,
                             const float* scores) {
    /* Checked before the loop, which would otherwise read past the end of data when fewer results
       came back. */
    REQUIRE(r->len == n && r->data != NULL);
    for (size_t i = 0; i < n; ++i) {
        CHECK_STR(r->data[i].label, labels[i]);
        /* The references are rounded and a float sum varies a little between machines, hence a
           tolerance and no exact match. */
        CHECK_NEAR(r->data[i].score, scores[i], 1e-4);
    }
}

/* Reads the labels in class order, which is not the order of the results, and checks that the
   separate count agrees with the list. */
static void cls_check_labels(const VemrixClassifier* h, size_t n, const char* const* labels) {
    VemrixStringArray a = {NULL, 0};
    CHECK_CODE(vemrix_classifier_labels(h, &a), VEMRIX_OK, NULL);
    REQUIRE(a.len == n);
    for (size_t i = 0; i < n; ++i) CHECK_STR(a.data[i], labels[i]);
    CHECK(vemrix_classifier_num_labels(h) == n);
    /* The list belongs to the caller. The record is passed by value, so a is not reset and must
       not be used again. */
    vemrix_string_array_free(a);
}

static void cls_test_layouts(void) {
    /* Assumes 8-byte pointers: labels sits at 32, num_labels fills 40 to 47, and multi_label and
       quiet take 4 bytes each up to 56. */
    CHECK(sizeof(VemrixClassifierConfig) == 56);
    CHECK(offsetof(VemrixClassifierConfig, labels) == 32);
    CHECK(offsetof(VemrixClassifierConfig, num_labels) == 40);
    CHECK(offsetof(VemrixClassifierConfig, multi_label) == 48);
    CHECK(offsetof(VemrixClassifierConfig, quiet) == 52);
    /* The size is also the distance between two entries of data, which a host in another language
       has to step by. */
    CHECK(sizeof(VemrixClassResult) == 16);
    CHECK(offsetof(VemrixClassResult, score) == 8);
    CHECK(sizeof(VemrixClassResults) == 16);
    CHECK(offsetof(VemrixClassResults, len) == 8);
    VemrixClassifierConfig c = vemrix_classifier_config_default();
    CHECK(c.device == VEMRIX_DEVICE_CPU && c.cache_dir == NULL && c.model_name == NULL &&
          c.model_path == NULL && c.labels == NULL && c.num_labels == 0 && c.multi_label == 0 &&
          c.quiet == 0);
}

/* With no model named, the classifier is the catalogue's "distilbert-sentiment". */
static void cls_test_default_model(void) {
    /* Serves both as class order and as best-first order, since class 0 also has the higher score
       here, 0.664 against 0.336. */
    static const char* const order[2] = {"NEGATIVE", "POSITIVE"};
    VemrixClassResults r = {NULL, 0};
    VemrixClassifier* h = NULL;
    CHECK_CODE(vemrix_classifier_new(NULL, &h), VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    cls_check_labels(h, 2, order);
    CHECK_CODE(vemrix_classifier_classify(h, cls_texts[0], &r), VEMRIX_OK, NULL);
    cls_check_result(&r, 2, order, cls_distil_softmax);
    /* The length goes back with the pointer, so a host must keep both unchanged until this call. */
    vemrix_class_results_free(r.data, r.len);
    vemrix_classifier_free(h);

    /* The default record is the same as NULL. */
    VemrixClassifierConfig cfg = vemrix_classifier_config_default();
    cfg.quiet = 1;
    h = cls_new(&cfg);
    cls_check_labels(h, 2, order);
    vemrix_classifier_free(h);
}

static void cls_test_scores_and_labels(void) {
    /* Reused for several calls. After a free it holds an old pointer, which the next successful
       call overwrites. */
    VemrixClassResults r = {NULL, 0};

    /* Three classes, softmax, best first. */
    VemrixClassifierConfig cfg = cls_config("roberta-sentiment", NULL);
    VemrixClassifier* h = cls_new(&cfg);
    /* Class order, as the model numbers its classes. The results below come in another order. */
    static const char* const model_labels[3] = {"negative", "neutral", "positive"};
    cls_check_labels(h, 3, model_labels);
    CHECK_CODE(vemrix_classifier_classify(h, cls_texts[1], &r), VEMRIX_OK, NULL);
    static const char* const order[3] = {"neutral", "negative", "positive"};
    /* Sorted by hand to match: class 1 has 0.439, class 0 has 0.306 and class 2 has 0.255. */
    const float scores[3] = {cls_roberta_softmax[1], cls_roberta_softmax[0], cls_roberta_softmax[2]};
    cls_check_result(&r, 3, order, scores);
    /* A softmax spreads a total of 1 over the classes, so a missing or doubled score would show
       here. */
    CHECK_NEAR(r.data[0].score + r.data[1].score + r.data[2].score, 1.0, 1e-5);
    vemrix_class_results_free(r.data, r.len);
    /* An empty text is classified like any other. */
    CHECK_CODE(vemrix_classifier_classify(h, "", &r), VEMRIX_OK, NULL);
    CHECK(r.len == 3);
    vemrix_class_results_free(r.data, r.len);
    vemrix_classifier_free(h);

    /* Custom labels name the classes in class order. */
    static const char* const custom[3] = {"bad", "meh", "good"};
    cfg.labels = custom;
    /* The count must equal the number of classes in the model; cls_test_new_failures shows that 2
       is refused for this one. */
    cfg.num_labels = 3;
    h = cls_new(&cfg);
    cls_check_labels(h, 3, custom);
    CHECK_CODE(vemrix_classifier_classify(h, cls_texts[1], &r), VEMRIX_OK, NULL);
    static const char* const custom_order[3] = {"meh", "bad", "good"};
    /* The scores are those of the model's own labels. Only the names change: "meh" stands for
       class 1, which still comes first. */
    cls_check_result(&r, 3, custom_order, scores);
    vemrix_class_results_free(r.data, r.len);
    vemrix_classifier_free(h);

    /* A list without a count, or a count without a list: the model's labels. */
    cfg.num_labels = 0;
    /* cfg.labels still points at the custom names here, so it is the count of 0 that switches them
       off. */
    h = cls_new(&cfg);
    cls_check_labels(h, 3, model_labels);
    vemrix_classifier_free(h);
    cfg.labels = NULL;
    /* 5 does not fit a model with three classes, but without a list it is not compared with
       anything. */
    cfg.num_labels = 5;
    h = cls_new(&cfg);
    cls_check_labels(h, 3, model_labels);
    vemrix_classifier_free(h);

    /* multi_label: each label's sigmoid on its own logit. */
    cfg = cls_config("distilbert-sentiment", NULL);
    cfg.multi_label = 1;
    h = cls_new(&cfg);
    CHECK_CODE(vemrix_classifier_classify(h, cls_texts[0], &r), VEMRIX_OK, NULL);
    static const char* const distil_order[2] = {"NEGATIVE", "POSITIVE"};
    /* Still sorted best first, 0.387 before 0.242, but without a sum of 1. */
    cls_check_result(&r, 2, distil_order, cls_distil_sigmoid);
    vemrix_class_results_free(r.data, r.len);
    vemrix_classifier_free(h);

    /* A model directory wins over the key, which is never looked up. */
    cfg = cls_config("no-such-model", VEMRIX_TEST_DATA_DIR "/encoders/roberta_classifier");
    /* If the key were looked up, this would fail as in cls_test_new_failures, where the same key
       gives VEMRIX_ERROR_MODEL_NOT_FOUND. */
    h = cls_new(&cfg);
    cls_check_labels(h, 3, model_labels);
    vemrix_classifier_free(h);
}

/* A label holding a NUL byte keeps its place as "": entry i names class i. */
static void cls_test_label_with_nul(void) {
    char dir[1024];
    /* The doubled backslash keeps the escape as text in config.json, so the NUL only comes into
       being when the JSON is read. */
    REQUIRE(capi_check_model_variant("roberta_classifier", "cls_nul_label", "config.json",
                                     "\"negative\"", "\"neg\\u0000ative\"", dir, sizeof dir) == 0);
    VemrixClassifierConfig cfg = cls_config(NULL, dir);
    VemrixClassifier* h = cls_new(&cfg);
    /* A C string would end at the NUL and show "neg". Dropping the entry instead would move
       "neutral" to class 0 and misname every class. */
    static const char* const labels[3] = {"", "neutral", "positive"};
    cls_check_labels(h, 3, labels);
    VemrixClassResults r = {NULL, 0};
    CHECK_CODE(vemrix_classifier_classify(h, cls_texts[1], &r), VEMRIX_OK, NULL);
    /* The empty name travels with its score: class 0 keeps second place with 0.306. */
    static const char* const order[3] = {"neutral", "", "positive"};
    const float scores[3] = {cls_roberta_softmax[1], cls_roberta_softmax[0], cls_roberta_softmax[2]};
    cls_check_result(&r, 3, order, scores);
    vemrix_class_results_free(r.data, r.len);
    vemrix_classifier_free(h);
}

/* A model without label names: no labels, and classification fails. */
static void cls_test_model_without_labels(void) {
    char dir[1024];
    /* Takes the whole id2label entry out of a copy of the model. The search text repeats the line
       breaks and spaces of the file. */
    REQUIRE(capi_check_model_variant("minilm_cross_encoder", "cls_no_labels", "config.json",
                                     "\"id2label\": {\n    \"0\": \"LABEL_0\"\n  },", "", dir,
                                     sizeof dir) == 0);
    VemrixClassifierConfig cfg = cls_config(NULL, dir);
    VemrixClassifier* h = cls_new(&cfg);
    /* Filled with a wrong pointer and length, so that the zeros below must have been written by
       the call. Having no labels is a success. */
    VemrixStringArray a = {(char**)&a, 9};
    CHECK_CODE(vemrix_classifier_labels(h, &a), VEMRIX_OK, NULL);
    CHECK(a.data == NULL && a.len == 0);
    CHECK(vemrix_classifier_num_labels(h) == 0);
    /* A failed classification empties the record, unlike a refused argument, which
       cls_test_call_checks shows leaving it untouched. */
    VemrixClassResults r = {(VemrixClassResult*)&r, 9};
    CHECK_CODE(vemrix_classifier_classify(h, "w20", &r), VEMRIX_ERROR_INFERENCE_FAILED,
               "Model has no label mapping. Provide labels via --labels or use classify_scores().");
    CHECK(r.data == NULL && r.len == 0);
    /* The emptied record can be freed like any other, so a host needs no special path after this
       failure. */
    vemrix_class_results_free(r.data, r.len);
    vemrix_classifier_free(h);
}

static void cls_test_new_failures(void) {
    VemrixClassifier* h = (VemrixClassifier*)&h; /* a sentinel: never written on failure */
    /* A second copy, since h itself is what a faulty call would overwrite. */
    VemrixClassifier* const sentinel = h;
    VemrixClassifierConfig cfg = cls_config("no-such-model", NULL);
    CHECK_CODE(vemrix_classifier_new(&cfg, &h), VEMRIX_ERROR_MODEL_NOT_FOUND, NULL);
    CHECK(strstr(vemrix_last_error_message(), "no-such-model") != NULL);
    /* This key is known, so the failure comes from the kind of model and has another code than an
       unknown key. */
    cfg.model_name = "gpt2";
    CHECK_CODE(vemrix_classifier_new(&cfg, &h), VEMRIX_ERROR_LOAD_FAILED, NULL);
    CHECK_PREFIX(vemrix_last_error_message(), "Model 'gpt2' cannot be used for classification: ");
    cfg = cls_config(NULL, "/nonexistent/vemrix-capi-model");
    /* A missing directory counts as a failed load, not as a model that was not found. */
    CHECK_CODE(vemrix_classifier_new(&cfg, &h), VEMRIX_ERROR_LOAD_FAILED,
               "Model path not found: /nonexistent/vemrix-capi-model");
    static const char* const two[2] = {"a", "b"};
    cfg = cls_config("roberta-sentiment", NULL);
    cfg.labels = two;
    cfg.num_labels = 2;
    CHECK_CODE(vemrix_classifier_new(&cfg, &h), VEMRIX_ERROR_LOAD_FAILED,
               "Invalid label configuration: Model expects 3 labels but 2 provided");
    /* One look covers the four failures above, because none of them may write to h. */
    CHECK(h == sentinel);

    /* Codes 1 and 2: nothing loaded, the last error and *out left alone. */
    char kept[512];
    /* Holds the text of the label mismatch. It is copied because the library's own text may change
       with a later call. */
    snprintf(kept, sizeof kept, "%s", vemrix_last_error_message());
    /* The fault sits in the second entry of this list and the next, so a check of the first entry
       alone would not find it. */
    static const char* const null_second[3] = {"a", NULL, "c"};
    static const char* const bad_second[3] = {"a", CAPI_CHECK_BAD_UTF8, "c"};
    struct {
        const char* model_name;
        const char* cache_dir;
        const char* model_path;
        const char* const* labels;
        VemrixErrorCode code;
    } cases[] = {
        {CAPI_CHECK_BAD_UTF8, NULL, NULL, NULL, VEMRIX_ERROR_INVALID_UTF8},
        {"roberta-sentiment", CAPI_CHECK_BAD_UTF8, NULL, NULL, VEMRIX_ERROR_INVALID_UTF8},
        {"roberta-sentiment", NULL, CAPI_CHECK_BAD_UTF8, NULL, VEMRIX_ERROR_INVALID_UTF8},
        {"roberta-sentiment", NULL, NULL, null_second, VEMRIX_ERROR_NULL_POINTER},
        {"roberta-sentiment", NULL, NULL, bad_second, VEMRIX_ERROR_INVALID_UTF8},
        /* Strings before labels: an invalid key wins over a NULL label. */
        {CAPI_CHECK_BAD_UTF8, NULL, NULL, null_second, VEMRIX_ERROR_INVALID_UTF8},
        /* Nothing is looked up before the intake ends. */
        {"no-such-model", NULL, NULL, null_second, VEMRIX_ERROR_NULL_POINTER},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        cfg = cls_config(cases[i].model_name, cases[i].model_path);
        cfg.cache_dir = cases[i].cache_dir;
        cfg.labels = cases[i].labels;
        /* The count fits both the lists and the model, so the faulty entry is the only thing left
           to refuse. */
        cfg.num_labels = cases[i].labels ? 3 : 0;
        CHECK_CODE(vemrix_classifier_new(&cfg, &h), cases[i].code, kept);
        CHECK(h == sentinel);
    }
    /* The default model would load with a NULL config, so the missing out pointer alone causes
       this error. */
    CHECK_CODE(vemrix_classifier_new(NULL, NULL), VEMRIX_ERROR_NULL_POINTER, kept);
    cfg = cls_config(CAPI_CHECK_BAD_UTF8, NULL);
    /* The key is invalid as well, but the out pointer is checked before any string. */
    CHECK_CODE(vemrix_classifier_new(&cfg, NULL), VEMRIX_ERROR_NULL_POINTER, kept);
}

static void cls_test_call_checks(void) {
    VemrixClassifierConfig cfg = cls_config("roberta-sentiment", NULL);
    VemrixClassifier* h = cls_new(&cfg);
    vemrix_clear_error();
    /* Any address that is not a result will do, as it is compared and never followed. */
    VemrixClassResults sentinel = {(VemrixClassResult*)&cfg, 7};
    VemrixClassResults r = sentinel;
    /* The rows with two mistakes fix the order: a NULL argument is reported before bad UTF-8,
       which shows up once all the pointers are present. */
    struct {
        const VemrixClassifier* classifier;
        const char* text;
        VemrixClassResults* out;
        VemrixErrorCode code;
    } cases[] = {
        {NULL, "w20", &r, VEMRIX_ERROR_NULL_POINTER},
        {h, NULL, &r, VEMRIX_ERROR_NULL_POINTER},
        {h, "w20", NULL, VEMRIX_ERROR_NULL_POINTER},
        {NULL, CAPI_CHECK_BAD_UTF8, &r, VEMRIX_ERROR_NULL_POINTER},
        {h, CAPI_CHECK_BAD_UTF8, NULL, VEMRIX_ERROR_NULL_POINTER},
        {h, CAPI_CHECK_BAD_UTF8, &r, VEMRIX_ERROR_INVALID_UTF8},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Set again for each row, so that a write by one call cannot hide behind another. */
        r = sentinel;
        CHECK(vemrix_classifier_classify(cases[i].classifier, cases[i].text, cases[i].out) ==
              cases[i].code);
        CHECK(r.data == sentinel.data && r.len == sentinel.len);
    }
    VemrixStringArray a = {NULL, 3};
    CHECK(vemrix_classifier_labels(NULL, &a) == VEMRIX_ERROR_NULL_POINTER);
    CHECK(vemrix_classifier_labels(h, NULL) == VEMRIX_ERROR_NULL_POINTER);
    CHECK(a.len == 3);
    /* Nothing has been reported since the clear above: these refusals speak through their codes
       alone. */
    CHECK(vemrix_last_error_message() == NULL);
    vemrix_classifier_free(h);

    /* Frees and counts accept NULL and empty records. */
    CHECK(vemrix_classifier_num_labels(NULL) == 0);
    vemrix_classifier_free(NULL);
    /* A NULL pointer is accepted whatever the length says. */
    vemrix_class_results_free(NULL, 4);
    vemrix_class_results_free(NULL, 0);
    /* This pointer was never handed out by the library. With a length of 0 it must be left alone,
       since releasing it would damage the heap. */
    vemrix_class_results_free((VemrixClassResult*)&a, 0);
    CHECK(vemrix_last_error_message() == NULL);
}

/* Every guarded function gives its stop value and names itself. */
static void cls_test_forced_stop(void) {
    VemrixClassifier* h = NULL;
    VemrixClassResults r = {NULL, 0};
    VemrixStringArray a = {NULL, 0};
    /* A NULL config would normally load the default model, so the panic code shows that the stop
       came first. */
    CHECK_CODE(vemrix_classifier_new(NULL, &h), VEMRIX_ERROR_PANIC,
               "panic in vemrix_classifier_new: forced stop");
    CHECK(h == NULL);
    /* A NULL classifier would normally give VEMRIX_ERROR_NULL_POINTER. The stop comes even before
       the argument checks. */
    CHECK_CODE(vemrix_classifier_classify(NULL, "x", &r), VEMRIX_ERROR_PANIC,
               "panic in vemrix_classifier_classify: forced stop");
    CHECK_CODE(vemrix_classifier_labels(NULL, &a), VEMRIX_ERROR_PANIC,
               "panic in vemrix_classifier_labels: forced stop");
    /* 0 is also the normal answer for NULL, so only the text on the next line proves the stop. */
    CHECK(vemrix_classifier_num_labels(NULL) == 0);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_classifier_num_labels: forced stop");
    /* The two free functions return nothing and NULL is harmless to them, so again the text is the
       only sign. */
    vemrix_classifier_free(NULL);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_classifier_free: forced stop");
    vemrix_class_results_free(NULL, 0);
    CHECK_STR(vemrix_last_error_message(), "panic in vemrix_class_results_free: forced stop");
}

/* Device 1 with a key: the same scores from the GPU, the model fetched into cache_dir. */
static void cls_test_gpu(void) {
    char cache[1024];
    REQUIRE(capi_check_scratch_path("cls_gpu_cache", cache, sizeof cache) == 0);
    VemrixClassifierConfig cfg = cls_config("distilbert-sentiment", NULL);
    cfg.device = VEMRIX_DEVICE_GPU;
    cfg.cache_dir = cache;
    VemrixClassifier* h = NULL;
    /* The code is kept and looked at twice, because a machine without a usable GPU is no failure
       of the test. */
    const VemrixErrorCode rc = vemrix_classifier_new(&cfg, &h);
    if (capi_check_gpu_unavailable(rc)) return;
    CHECK_CODE(rc, VEMRIX_OK, NULL);
    REQUIRE(h != NULL);
    /* Shows that cache_dir from the record is respected and is not just a field that is passed
       along. */
    CHECK(capi_check_is_dir(cache));
    VemrixClassResults r = {NULL, 0};
    CHECK_CODE(vemrix_classifier_classify(h, cls_texts[0], &r), VEMRIX_OK, NULL);
    REQUIRE(r.len == 2);
    CHECK_STR(r.data[0].label, "NEGATIVE");
    /* Ten times looser than the 1e-4 of the CPU checks, as GPU arithmetic rounds differently. */
    CHECK_NEAR(r.data[0].score, cls_distil_softmax[0], 1e-3);
    CHECK_NEAR(r.data[1].score, cls_distil_softmax[1], 1e-3);
    vemrix_class_results_free(r.data, r.len);
    vemrix_classifier_free(h);
}

int main(int argc, char** argv) {
    /* Runs alone, since the main checks expect the functions named in the environment variable to
       work. */
    if (argc > 1 && strcmp(argv[1], "forced-stop") == 0) {
        cls_test_forced_stop();
        /* The report macro also returns from main, so no mode runs on into the next one. */
        CAPI_CHECK_REPORT("classifier forced-stop");
    }
    if (argc > 1 && strcmp(argv[1], "gpu") == 0) {
        cls_test_gpu();
        CAPI_CHECK_REPORT("classifier gpu");
    }
    /* Layouts come first: if the records differ from what the library expects, the failures after
       this point mean little. */
    cls_test_layouts();
    cls_test_default_model();
    cls_test_scores_and_labels();
    cls_test_label_with_nul();
    cls_test_model_without_labels();
    cls_test_new_failures();
    cls_test_call_checks();
    CAPI_CHECK_REPORT("classifier");
}
