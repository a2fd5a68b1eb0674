/* Scratch folders of Markdown notes for the indexer and searcher C tests. */
#ifndef VEMRIX_TESTS_CAPI_RAG_FILES_H
#define VEMRIX_TESTS_CAPI_RAG_FILES_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* root/docs/{fox,rust}.md, root/docs/sub/pie.md, root/docs/.secret.md,
 * root/docs/list.txt and root/extra.md. */
static const char* const capi_rag_notes[][2] = {
    {"docs/fox.md", "# Foxes\n\nThe quick brown fox jumps over the lazy dog.\n"},
    {"docs/rust.md", "# Rust\n\nThe borrow checker keeps references valid.\n"},
    {"docs/sub/pie.md", "# Cooking\n\nBake the apple pie for forty minutes.\n"},
    {"docs/.secret.md", "# Hidden\n\nNever indexed unless hidden files are asked for.\n"},
    {"docs/list.txt", "plain text list of rivers and stones\n"},
    {"extra.md", "# Rivers\n\nThe river carries stones to the sea.\n"},
};

/* A path longer than cap - 1 bytes is cut and still ends in a NUL, given a cap above zero. */
static inline void capi_rag_join(char* out, size_t cap, const char* root, const char* rel) {
    snprintf(out, cap, "%s/%s", root, rel);
}

/* A fresh folder holding the notes; `root` receives its path. */
static inline int capi_rag_make_notes(char* root, size_t cap) {
    char path[1024];
    size_t i;
    /* mkdtemp replaces the six X's in place, so `root` needs room for the whole template: 27
       characters and the NUL. */
    snprintf(root, cap, "/tmp/vemrix_capi_rag_XXXXXX");
    if (mkdtemp(root) == NULL) return 0;
    capi_rag_join(path, sizeof path, root, "docs");
    mkdir(path, 0755);
    /* Comes after docs, since mkdir makes only the last part of a path. */
    capi_rag_join(path, sizeof path, root, "docs/sub");
    mkdir(path, 0755);
    for (i = 0; i < sizeof capi_rag_notes / sizeof capi_rag_notes[0]; ++i) {
        FILE* f;
        capi_rag_join(path, sizeof path, root, capi_rag_notes[i][0]);
        f = fopen(path, "wb");
        if (f == NULL) return 0;
        fputs(capi_rag_notes[i][1], f);
        fclose(f);
    }
    /* Here 1 means success and 0 failure. */
    return 1;
}

/* Called by nftw for each entry; a nonzero result, as from a failed remove, ends the walk early. */
static inline int capi_rag_remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static inline void capi_rag_remove_tree(const char* root) {
    /* FTW_DEPTH visits a folder after its contents, which remove needs because it deletes only
       empty folders. FTW_PHYS does not follow symbolic links, so nothing outside the tree is
       reached through one. */
    nftw(root, capi_rag_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* True for files and folders alike; a link whose target is gone counts as absent. */
static inline int capi_rag_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

#endif
