/* Sentence embeddings from C: one vector, a batch, and how alike two texts are.
 *
 *   cc embed.c $(pkg-config --cflags --libs vemrix) -o embed
 *   ./embed [--gpu] ["first text" "second text"]
 *
 * --gpu runs the model on the GPU (WebGPU); without a usable GPU the
 * embedder is refused with VEMRIX_ERROR_GPU_UNAVAILABLE and a warning on
 * standard error says why. The first run downloads the model "minilm-l6-v2"
 * into the model cache (VEMRIX_CACHE_DIR, else the user's cache folder).
 */
#include <stdio.h>
#include <string.h>

#include <vemrix.h>

static int fail(VemrixErrorCode rc) {
    const char* msg = vemrix_last_error_message();
    fprintf(stderr, "%s: %s\n", vemrix_error_name(rc), msg ? msg : "(no message)");
    return 1;
}

int main(int argc, char** argv) {
    VemrixEmbedderConfig config = vemrix_embedder_config_default(); /* "minilm-l6-v2", CPU */
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--gpu") == 0) {
        config.device = VEMRIX_DEVICE_GPU;
        first = 2;
    }
    const char* texts[2] = {argc > first ? argv[first] : "The cat sits on the mat.",
                            argc > first + 1 ? argv[first + 1] : "A cat is resting on a rug."};

    VemrixEmbedder* embedder = NULL;
    VemrixErrorCode rc = vemrix_embedder_new(&config, &embedder);
    if (rc != VEMRIX_OK) return fail(rc);
    printf("dimension: %zu on the %s\n", vemrix_embedder_dim(embedder),
           config.device == VEMRIX_DEVICE_GPU ? "GPU" : "CPU");

    VemrixFloatArray one;
    rc = vemrix_embedder_encode(embedder, texts[0], &one);
    if (rc != VEMRIX_OK) return fail(rc);
    printf("\"%s\" -> [%.4f, %.4f, %.4f, ...]\n", texts[0], one.data[0], one.data[1], one.data[2]);

    /* Both texts in one pass: a 2 x dimension matrix of unit rows. */
    VemrixFloat2DArray both;
    rc = vemrix_embedder_encode_batch(embedder, texts, 2, &both);
    if (rc != VEMRIX_OK) return fail(rc);
    const float from_rows = vemrix_cosine_similarity(both.data, both.data + both.cols, both.cols);

    float similarity = 0.0f;
    rc = vemrix_embedder_similarity(embedder, texts[0], texts[1], &similarity);
    if (rc != VEMRIX_OK) return fail(rc);
    printf("similarity: %.4f (from the batch rows: %.4f)\n", similarity, from_rows);

    vemrix_float_2d_array_free(both);
    vemrix_float_array_free(one);
    vemrix_embedder_free(embedder);
    return 0;
}
