// vemrix_test_hub: runs a command against the loopback model hub.
//
//   vemrix_test_hub PROGRAM [ARGS...]
//
// Serves every tiny test checkpoint at its catalogue addresses (see
// support/tiny_hub.h), points the child at it through VEMRIX_HUB_URL, gives it
// a scratch model cache through VEMRIX_CACHE_DIR (removed afterwards), switches
// proxies off, runs the command and exits with its status (128 + signal number
// when the child was killed by a signal). With VEMRIX_TEST_HUB_LOG set, the
// requests the hub saw are listed on standard error when the child is done.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "support/http_test_server.h"
#include "support/tiny_hub.h"
#include "support/weight_writers.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_test_hub_child = 0;

// A stop asked of the launcher (ctest's timeout, Ctrl-C) goes to the child;
// the launcher then cleans up once the child is gone.
void test_hub_forward_signal(int sig) {
    if (g_test_hub_child > 0) kill(static_cast<pid_t>(g_test_hub_child), sig);
}

int test_hub_run(char** argv) {
    namespace tw = vemrix::testing;
    tw::HttpTestServer server;
    tw::ScratchDir files("vemrix_test_hub_files");
    tw::ScratchDir cache("vemrix_test_hub_cache");
    // The optional sentence_bert_config.json is served (as `{}`, setting
    // nothing): a 404 would be retried with pauses of seconds on every build.
    tw::serve_tiny_encoders(server, true);
    tw::serve_tiny_decoders(server, files.path(), true);

    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    setenv("VEMRIX_HUB_URL", server.base_url().c_str(), 1);
    setenv("VEMRIX_CACHE_DIR", cache.path().c_str(), 1);

    struct sigaction sa {};
    sa.sa_handler = test_hub_forward_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (rc != 0) {
        std::fprintf(stderr, "vemrix_test_hub: cannot run %s: %s\n", argv[0], std::strerror(rc));
        return 127;
    }
    g_test_hub_child = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("vemrix_test_hub: waitpid");
            return 125;
        }
    }
    g_test_hub_child = 0;
    if (const char* log = std::getenv("VEMRIX_TEST_HUB_LOG"); log != nullptr && *log != '\0') {
        for (const auto& r : server.requests())
            std::fprintf(stderr, "vemrix_test_hub: %s %s\n", r.method.c_str(), r.target.c_str());
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "vemrix_test_hub: %s killed by signal %d\n", argv[0], WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return 125;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vemrix_test_hub PROGRAM [ARGS...]\n");
        return 2;
    }
    try {
        return test_hub_run(argv + 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vemrix_test_hub: %s\n", e.what());
        return 125;
    }
}
