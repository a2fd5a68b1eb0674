// Why the GPU is unavailable is said once, at the default log level, naming
// what was involved; the WebGPU library's and the Vulkan loader's own lines
// stay off standard error. Each case runs this program again as a child with
// its own environment: the library and the probe are loaded once per process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/gpu/device/context.h"

extern char** environ;

namespace vemrix {
namespace {

constexpr const char* kChildFlag = "VEMRIX_UNAVAILABLE_CHILD";

// In a child: asks for a context three times, as three task objects would.
TEST(UnavailableChild, AsksForAContextThreeTimes) {
    if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "run by UnavailableCauses";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(WgpuContext::create().ok());
}

// Runs the child test with the parent's environment, the settings in `set`
// added and those named in `unset` removed; returns its standard error.
std::string child_stderr(const std::vector<std::string>& set,
                         const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto named = [&](const std::string& name) { return entry.rfind(name + "=", 0) == 0; };
        // The child runs its one test whole: no log level and no test shard
        // of the parent's.
        bool drop = named("VEMRIX_LOG") || named("GTEST_TOTAL_SHARDS") ||
                    named("GTEST_SHARD_INDEX") || named("GTEST_SHARD_STATUS_FILE");
        for (const std::string& name : unset) drop = drop || named(name);
        for (const std::string& s : set) drop = drop || named(s.substr(0, s.find('=')));
        if (!drop) env.push_back(entry);
    }
    for (const std::string& s : set) env.push_back(s);
    env.push_back(std::string(kChildFlag) + "=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=UnavailableChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

TEST(UnavailableCauses, EachCauseIsNamedOnceAndForeignLinesStayAway) {
    struct Case {
        const char* what;
        std::vector<std::string> set;
        std::vector<std::string> unset;
        std::vector<std::string> named;  // what the one warning must contain
    };
    const std::vector<Case> cases = {
        {"a library file that does not exist",
         {"VEMRIX_WEBGPU_LIB=/nonexistent/libwebgpu_wrapper.so"},
         {},
         {"VEMRIX_WEBGPU_LIB='/nonexistent/libwebgpu_wrapper.so'", "No such file"}},
        {"a file that is no library",
         {"VEMRIX_WEBGPU_LIB=/proc/self/status"},
         {},
         {"VEMRIX_WEBGPU_LIB='/proc/self/status'", "/proc/self/status:"}},
        {"a library without the WebGPU functions",
         {"VEMRIX_WEBGPU_LIB=libc.so.6"},
         {},
         {"VEMRIX_WEBGPU_LIB='libc.so.6'", "lacks wgpuCreateInstance"}},
        {"no Vulkan driver",
         {"VK_ICD_FILENAMES=/nonexistent/icd.json", "VK_DRIVER_FILES=/nonexistent/icd.json"},
         {"VEMRIX_WEBGPU_LIB", "VK_ADD_DRIVER_FILES"},
         {"Vulkan", "no driver"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = child_stderr(c.set, c.unset);
        const std::vector<std::string> warned = lines_with(err, "GPU unavailable:");
        ASSERT_EQ(warned.size(), 1u) << err;
        EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
        for (const std::string& part : c.named)
            EXPECT_NE(warned[0].find(part), std::string::npos) << part << " in " << warned[0];
        // Nothing of the WebGPU library's or the loader's own printing.
        EXPECT_TRUE(lines_with(err, "Warning:").empty()) << err;
        EXPECT_TRUE(lines_with(err, "vkCreateInstance").empty()) << err;
        EXPECT_TRUE(lines_with(err, "device lost").empty()) << err;
    }
}

}  // namespace
}  // namespace vemrix
