/* The library's basics from C: version, status names, the last error and a
 * cancel token handed between threads.
 *
 *   cc basics.c $(pkg-config --cflags --libs vemrix) -o basics && ./basics
 */
#include <stdio.h>

#include <vemrix.h>

/* The last error's text; codes 1 and 2 leave none (NULL). */
static const char* last_error(void) {
    const char* msg = vemrix_last_error_message();
    return msg ? msg : "(no message)";
}

int main(void) {
    if (vemrix_init() != VEMRIX_OK) {
        fprintf(stderr, "init failed: %s\n", last_error());
        return 1;
    }
    printf("vemrix %s\n", vemrix_version());

    for (VemrixErrorCode code = VEMRIX_ERROR_UNKNOWN; code <= VEMRIX_ERROR_PANIC; ++code)
        printf("  %3d %s\n", code, vemrix_error_name(code));

    /* A token is how a host stops a running stream or indexing run. */
    VemrixCancelToken* token = vemrix_cancel_token_new();
    if (token == NULL) {
        fprintf(stderr, "%s\n", last_error());
        return 1;
    }
    vemrix_cancel_token_cancel(token);
    printf("cancelled: %s\n", vemrix_cancel_token_is_cancelled(token) ? "yes" : "no");
    vemrix_cancel_token_free(token);

    const char* last = vemrix_last_error_message();
    printf("last error: %s\n", last ? last : "(none)");
    return 0;
}
