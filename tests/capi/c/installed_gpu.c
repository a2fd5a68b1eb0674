/* The GPU path of an installed copy of the library, run by
 * cmake/check_install.cmake against that copy only (C11, vemrix.h only).
 *
 *   installed_gpu MODEL_DIR gpu      embeds three texts on the CPU and on
 *                                    device 1; the vectors must agree
 *   installed_gpu MODEL_DIR report   only asks for device 1
 *
 * Both print the status of the device-1 embedder ("code: N") and the WebGPU
 * library the process mapped ("webgpu: PATH", or "webgpu: none"), which the
 * script checks against the install's own copy. Without a usable adapter
 * the gpu mode says so and returns 2.
 */
#include "capi_check.h"

/* Within the GPU tolerance of the embedder's C tests. */
#define INSTALLED_GPU_TOL 1e-3

static const char* const installed_gpu_texts[3] = {"w10 w11 w12 w13 w14 w15", "w20 w21",
                                                   "w30 w31 w40 w50"};

/* The path of the WebGPU library mapped into this process, or "none". */
static void installed_gpu_print_mapped(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    char found[4096] = "none";
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        char* path = strchr(line, '/');
        if (path == NULL || strstr(path, "libwebgpu_wrapper") == NULL) continue;
        path[strcspn(path, "\n")] = '\0';
        snprintf(found, sizeof found, "%s", path);
        break;
    }
    if (maps != NULL) fclose(maps);
    printf("webgpu: %s\n", found);
}

static VemrixErrorCode installed_gpu_embed(const char* model_dir, VemrixDevice device,
                                           VemrixFloat2DArray* out) {
    VemrixEmbedderConfig cfg = vemrix_embedder_config_default();
    cfg.device = device;
    cfg.model_path = model_dir;
    cfg.quiet = 1;
    VemrixEmbedder* h = NULL;
    const VemrixErrorCode rc = vemrix_embedder_new(&cfg, &h);
    if (rc != VEMRIX_OK) return rc;
    const VemrixErrorCode enc = vemrix_embedder_encode_batch(h, installed_gpu_texts, 3, out);
    vemrix_embedder_free(h);
    return enc;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: installed_gpu MODEL_DIR gpu|report\n");
        return 64;
    }
    const char* model_dir = argv[1];
    VemrixFloat2DArray gpu = {NULL, 0, 0};
    const VemrixErrorCode rc = installed_gpu_embed(model_dir, VEMRIX_DEVICE_GPU, &gpu);
    printf("code: %d\n", (int)rc);
    installed_gpu_print_mapped();
    if (strcmp(argv[2], "report") == 0) {
        vemrix_float_2d_array_free(gpu);
        return 0;
    }
    if (rc == VEMRIX_ERROR_GPU_UNAVAILABLE) {
        printf("no usable GPU: %s\n", vemrix_last_error_message());
        return 2;
    }
    CHECK_CODE(rc, VEMRIX_OK, NULL);
    VemrixFloat2DArray cpu = {NULL, 0, 0};
    CHECK_CODE(installed_gpu_embed(model_dir, VEMRIX_DEVICE_CPU, &cpu), VEMRIX_OK, NULL);
    REQUIRE(cpu.rows == 3 && cpu.cols > 0);
    REQUIRE(gpu.rows == cpu.rows && gpu.cols == cpu.cols);
    for (size_t i = 0; i < cpu.rows * cpu.cols; ++i)
        CHECK_NEAR(gpu.data[i], cpu.data[i], INSTALLED_GPU_TOL);
    vemrix_float_2d_array_free(cpu);
    vemrix_float_2d_array_free(gpu);
    CAPI_CHECK_REPORT("installed_gpu gpu");
}
