/* Text classification from C: the labels of a sentiment model and the
 * scores of one text, best first.
 *
 *   cc classify.c $(pkg-config --cflags --libs vemrix) -o classify
 *   ./classify ["text to classify"] [model key]
 *
 * Without a key the model is "distilbert-sentiment" (downloaded on first use).
 */
#include <stdio.h>

#include <vemrix.h>

static int fail(VemrixErrorCode rc) {
    const char* msg = vemrix_last_error_message();
    fprintf(stderr, "%s: %s\n", vemrix_error_name(rc), msg ? msg : "(no message)");
    return 1;
}

int main(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : "What a wonderful day!";

    VemrixClassifierConfig config = vemrix_classifier_config_default();
    config.model_name = argc > 2 ? argv[2] : NULL;
    VemrixClassifier* classifier = NULL;
    VemrixErrorCode rc = vemrix_classifier_new(&config, &classifier);
    if (rc != VEMRIX_OK) return fail(rc);

    VemrixStringArray labels;
    rc = vemrix_classifier_labels(classifier, &labels);
    if (rc != VEMRIX_OK) return fail(rc);
    printf("%zu labels:", vemrix_classifier_num_labels(classifier));
    for (size_t i = 0; i < labels.len; ++i) printf(" %s", labels.data[i]);
    printf("\n");
    vemrix_string_array_free(labels);

    VemrixClassResults results;
    rc = vemrix_classifier_classify(classifier, text, &results);
    if (rc != VEMRIX_OK) return fail(rc);
    printf("\"%s\"\n", text);
    for (size_t i = 0; i < results.len; ++i)
        printf("  %-12s %.4f\n", results.data[i].label, results.data[i].score);

    vemrix_class_results_free(results.data, results.len);
    vemrix_classifier_free(classifier);
    return 0;
}
