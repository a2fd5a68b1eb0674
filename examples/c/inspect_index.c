/* Facts about an index directory and a keyword search over it, no model needed.
 *
 *   inspect_index <index-dir> [query words]
 */
#include <inttypes.h>
#include <stdio.h>

#include <vemrix.h>

/* The last error's text; codes 1 and 2 leave none (NULL). */
static const char* last_error(void) {
    const char* msg = vemrix_last_error_message();
    /* Passing NULL to a %s conversion is undefined, so a fixed text takes its place. */
    return msg ? msg : "(no message)";
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <index-dir> [query]\n", argv[0]);
        /* Wrong usage exits with 2, a failed library call with 1, so a script can tell them apart. */
        return 2;
    }
    VemrixIndexInfo info;
    VemrixErrorCode rc = vemrix_index_info(argv[1], &info);
    if (rc != VEMRIX_OK) {
        fprintf(stderr, "%s: %s\n", vemrix_error_name(rc), last_error());
        return 1;
    }
    printf("%s: %" PRIu64 " documents in %" PRIu64 " segments, dimension %" PRIu64
           ", %" PRIu64 " bytes, model %s\n",
           info.path, info.document_count, info.segment_count, info.dimension, info.size_bytes,
           info.model_name ? info.model_name : "(none)");
    /* Freed after the printf, because the printed path and model name are read through this
       record. */
    vemrix_index_info_free(info);

    /* The query is argv[2] alone: several words have to be quoted into one argument. */
    if (argc > 2) {
        VemrixSearchResults results;
        rc = vemrix_search_keywords(argv[1], argv[2], 5, &results);
        if (rc != VEMRIX_OK) {
            fprintf(stderr, "%s: %s\n", vemrix_error_name(rc), last_error());
            return 1;
        }
        /* An empty result prints nothing and still exits with 0. */
        for (size_t i = 0; i < results.len; ++i)
            printf("%.3f  %s  %s\n", results.results[i].score, results.results[i].metadata_json,
                   results.results[i].text);
        vemrix_search_results_free(results.results, results.len);
    }
    return 0;
}
