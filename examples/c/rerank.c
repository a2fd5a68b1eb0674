/* Reranking from C: a cross encoder orders passages by relevance to a query.
 *
 *   cc rerank.c $(pkg-config --cflags --libs vemrix) -o rerank
 *   ./rerank ["query"]
 *
 * The model is "minilm-l6-v2-cross-encoder" (downloaded on first use).
 */
#include <stdio.h>

#include <vemrix.h>

static int fail(VemrixErrorCode rc) {
    const char* msg = vemrix_last_error_message();
    fprintf(stderr, "%s: %s\n", vemrix_error_name(rc), msg ? msg : "(no message)");
    return 1;
}

int main(int argc, char** argv) {
    const char* query = argc > 1 ? argv[1] : "How do plants make their food?";
    const char* passages[4] = {
        "The stock market closed higher on Friday.",
        "Photosynthesis turns light, water and carbon dioxide into sugar.",
        "Plants take up water through their roots.",
        "A recipe for tomato soup.",
    };

    VemrixReranker* reranker = NULL;
    VemrixErrorCode rc = vemrix_reranker_new(NULL, &reranker);
    if (rc != VEMRIX_OK) return fail(rc);

    /* All passages are scored in one pass; only the best two are returned. */
    VemrixRerankResults best;
    rc = vemrix_reranker_rerank_top_k(reranker, query, passages, 4, 2, &best);
    if (rc != VEMRIX_OK) return fail(rc);
    printf("%s\n", query);
    for (size_t i = 0; i < best.len; ++i)
        printf("  %7.3f  [%zu] %s\n", best.data[i].score, best.data[i].index,
               passages[best.data[i].index]);

    float score = 0.0f;
    rc = vemrix_reranker_score(reranker, query, passages[0], &score);
    if (rc != VEMRIX_OK) return fail(rc);
    printf("score of passage 0 alone: %.3f\n", score);

    vemrix_rerank_results_free(best.data, best.len);
    vemrix_reranker_free(reranker);
    return 0;
}
