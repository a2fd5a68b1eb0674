/* rag_chat: index a folder of documents, search it, and chat about what was
 * found, through the C interface alone.
 *
 *   rag_chat [FOLDER] [QUESTION]
 *
 * FOLDER defaults to "examples/notes"; the index is written to a scratch
 * folder and removed at the end. Models come from the catalogue by key (the
 * first run downloads them into the model cache): "minilm-l6-v2" embeds,
 * "minilm-l6-v2-cross-encoder" reranks, "qwen2.5-0.5b-instruct" answers
 * (VEMRIX_DEMO_CHAT_MODEL names another chat model).
 */
#define _XOPEN_SOURCE 700

#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vemrix.h"

#define TOP_K 3
/* A byte limit per hit. With three hits the prompt holds 45 bytes of instructions, at most 3 * (6
   + 400 + 2) = 1224 of notes and 10 for the "Question: " label, so 2816 of the 4095 usable bytes
   remain for the question. */
#define CONTEXT_CHARS 400

static int fail(const char* what, VemrixErrorCode code) {
    const char* message = vemrix_last_error_message();
    fprintf(stderr, "%s failed: %s (%s)\n", what, message ? message : "no message", vemrix_error_name(code));
    return 1;
}

static void on_progress(const VemrixProgress* p, void* user_data) {
    (void)user_data;
    switch (p->stage) {
        case 0:
            printf("  discovering files\n");
            break;
        case 1:
            /* The added 1 turns a current of 0 with a total of 4 into "file 1 of 4". */
            printf("  reading file %llu of %llu: %s\n", (unsigned long long)p->current + 1,
                   (unsigned long long)p->total, p->message ? p->message : "");
            break;
        case 2:
            printf("  embedding a batch (%llu chunks done)\n", (unsigned long long)p->current);
            break;
        case 4:
            printf("  writing the index (%llu chunks)\n", (unsigned long long)p->current);
            break;
        default:
            break;
    }
}

static bool on_piece(const char* piece, void* user_data) {
    (void)user_data;
    fputs(piece, stdout);
    /* main makes stdout line buffered, so without the flush a piece that has no newline would stay
       hidden until a later one brings it. */
    fflush(stdout);
    return true;
}

/* The first characters of a text on one line. */
static void print_excerpt(const char* text) {
    /* n counts bytes. The loop stops at the end of the text or after 100 bytes, and what text then
       points at decides the ending: a text of exactly 100 bytes gets no dots, one of 101 does. */
    size_t n = 0;
    printf("     ");
    for (; *text != '\0' && n < 100; ++text, ++n) putchar(*text == '\n' || *text == '\t' ? ' ' : *text);
    printf("%s\n", *text != '\0' ? "..." : "");
}

/* Appends at most `limit` bytes of `text` (never cutting a UTF-8 sequence). */
static void append_text(char* out, size_t cap, const char* text, size_t limit) {
    /* out must already hold a terminated string shorter than cap: strlen finds where to append,
       and cap - used - 1 would wrap round if used reached cap. */
    size_t used = strlen(out), n = strlen(text);
    if (n > limit) {
        /* text[n] is the first byte left out. While it is a continuation byte the cut lies inside
           a character, so n steps back to the lead byte: with limit 400 and a three-byte character
           at 399 to 401, n becomes 399 and the whole character is dropped. */
        n = limit;
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) --n;
    }
    if (used + n + 1 > cap) n = cap - used - 1;
    memcpy(out + used, text, n);
    out[used + n] = '\0';
}

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : "examples/notes";
    const char* question = argc > 2 ? argv[2] : "How long should the bread bake?";
    const char* chat_model = getenv("VEMRIX_DEMO_CHAT_MODEL");
    /* mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
       a pointer to a literal. */
    char scratch[] = "/tmp/vemrix_rag_chat_XXXXXX";
    char index[sizeof scratch + 16];
    char prompt[4096];
    const char* inputs[1];
    VemrixIndexerConfig ic = vemrix_indexer_config_default();
    VemrixSearcherConfig sc = vemrix_searcher_config_default();
    VemrixChatConfig cc = vemrix_chat_config_default();
    VemrixGenerationConfig gen = vemrix_generation_config_default();
    VemrixSearchOptions options = vemrix_search_options_default();
    /* The handles and hits start out empty because a failure at one step jumps to done, which
       hands all of them to their free functions, including those not created yet. */
    VemrixIndexer* indexer = NULL;
    VemrixSearcher* searcher = NULL;
    VemrixChat* chat = NULL;
    VemrixIndexStats stats;
    VemrixIndexInfo info;
    VemrixSearchResults hits = {NULL, 0};
    VemrixErrorCode code;
    size_t i;
    int status = 1;

    /* Lines in order with the library's notices on standard error. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (vemrix_init() != VEMRIX_OK) return fail("vemrix_init", VEMRIX_ERROR_PANIC);
    printf("vemrix %s\n", vemrix_version());
    /* Up to here there is nothing to clean up, so failures return directly; once the directory
       exists they go through done. */
    if (mkdtemp(scratch) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    snprintf(index, sizeof index, "%s/index", scratch);

    /* 1. Index the folder. */
    printf("\n== Indexing %s\n", folder);
    ic.quiet = 1;
    ic.chunk_size = 400;
    ic.chunk_overlap = 40;
    code = vemrix_indexer_new(&ic, &indexer);
    if (code != VEMRIX_OK) {
        fail("loading the embedding model", code);
        goto done;
    }
    inputs[0] = folder;
    code = vemrix_indexer_create_with_callback(indexer, index, inputs, 1, 0, on_progress, NULL, NULL, &stats);
    if (code != VEMRIX_OK) {
        fail("indexing", code);
        goto done;
    }
    printf("  %llu files, %llu chunks of dimension %llu in %llu ms\n",
           (unsigned long long)stats.files_processed, (unsigned long long)stats.documents_indexed,
           (unsigned long long)stats.dimension, (unsigned long long)stats.elapsed_ms);
    /* This report is optional: if the call fails, the run goes on to the search. */
    if (vemrix_index_info(index, &info) == VEMRIX_OK) {
        printf("  index: %llu documents in %llu segment(s), %llu bytes, model %s\n",
               (unsigned long long)info.document_count, (unsigned long long)info.segment_count,
               (unsigned long long)info.size_bytes, info.model_name ? info.model_name : "?");
        vemrix_index_info_free(info);
    }

    /* 2. Search it: hybrid (meaning and keywords), reranked by the cross encoder. */
    printf("\n== Searching for: %s\n", question);
    sc.quiet = 1;
    sc.reranker_model = "minilm-l6-v2-cross-encoder";
    code = vemrix_searcher_new(&sc, &searcher);
    if (code != VEMRIX_OK) {
        fail("loading the search models", code);
        goto done;
    }
    options.top_k = TOP_K;
    code = vemrix_searcher_search_with_options(searcher, index, question, &options, &hits);
    if (code != VEMRIX_OK) {
        fail("searching", code);
        goto done;
    }
    /* append_text looks for the end of the string, so the buffer has to be an empty string first. */
    prompt[0] = '\0';
    append_text(prompt, sizeof prompt, "Answer the question using only these notes.\n\n", sizeof prompt);
    for (i = 0; i < hits.len; ++i) {
        printf("  %zu. score %.3f  %s\n", i + 1, hits.results[i].score, hits.results[i].metadata_json);
        print_excerpt(hits.results[i].text);
        append_text(prompt, sizeof prompt, "Note: ", sizeof prompt);
        append_text(prompt, sizeof prompt, hits.results[i].text, CONTEXT_CHARS);
        append_text(prompt, sizeof prompt, "\n\n", sizeof prompt);
    }
    /* Not an error: the chat still gets the instructions and the question, with no notes between
       them. */
    if (hits.len == 0) printf("  nothing found\n");
    append_text(prompt, sizeof prompt, "Question: ", sizeof prompt);
    append_text(prompt, sizeof prompt, question, sizeof prompt);

    /* 3. Chat about it: the reply streams piece by piece. */
    cc.model_name = chat_model && *chat_model ? chat_model : "qwen2.5-0.5b-instruct";
    cc.system_prompt = "You are a helpful assistant. Answer briefly.";
    cc.quiet = 1;
    printf("\n== Asking %s\n", cc.model_name);
    code = vemrix_chat_new(&cc, &chat);
    if (code != VEMRIX_OK) {
        fail("loading the chat model", code);
        goto done;
    }
    gen.max_new_tokens = 160;
    code = vemrix_chat_stream(chat, prompt, &gen, on_piece, NULL, NULL);
    /* Ends the streamed line before the check, so an error message does not land in the middle of
       a partial reply. */
    printf("\n");
    if (code != VEMRIX_OK) {
        fail("chatting", code);
        goto done;
    }
    status = 0;

done:
    vemrix_search_results_free(hits.results, hits.len);
    vemrix_chat_free(chat);
    vemrix_searcher_free(searcher);
    vemrix_indexer_free(indexer);
    /* The index goes first, since remove can delete a directory only when it is empty. Both calls
       also run after a failed step, when there may be no index yet. */
    vemrix_index_delete(index);
    remove(scratch);
    return status;
}
