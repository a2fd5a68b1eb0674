/*
 * Checks which files a run picks up from the paths it is given, using a small tree in a scratch
 * folder. The fixture fills docs with files that probe the rules, such as a hidden name, a hidden
 * folder, an unlisted extension and sizes on both sides of 100 bytes. Its walk helper runs
 * collect_files on that folder and returns sorted relative names, so those tests do not depend on
 * directory order. Tests about argument order, named files or a skipped index folder call
 * collect_files themselves. The last tests cover the extension check and the size count of a
 * folder without the fixture.
 */
#include "api/indexer/file_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/weight_writers.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

void discovery_put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    testing::write_text(p, text);
}

// Sorted relative paths of what discovery returned, below `root`.
std::vector<std::string> discovery_names(const std::vector<fs::path>& files, const fs::path& root) {
    // The relative path is computed from the text alone, so a symlink keeps its own name and is
    // not replaced by its target; the link test relies on that.
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(fs::path(f).lexically_relative(root).string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a literal list.
    std::sort(out.begin(), out.end());
    return out;
}

class FileDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        discovery_put(dir / "docs/a.md", "a");
        discovery_put(dir / "docs/sub/b.md", "b");
        discovery_put(dir / "docs/.scratch.md", "s");
        discovery_put(dir / "docs/.notes/c.md", "c");
        discovery_put(dir / "docs/x.log", "l");
        discovery_put(dir / "docs/x.txt", "t");
        // These two sizes straddle the limit of 100 used in the table: the file of exactly 100
        // bytes is kept and the one of 101 is dropped, so the limit is inclusive.
        discovery_put(dir / "docs/size100.md", std::string(100, 'x'));
        discovery_put(dir / "docs/size101.md", std::string(101, 'x'));
    }
    std::vector<std::string> walk(const LoaderConfig& c) {
        auto r = collect_files(c, {(dir / "docs").string()});
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void; a
        // failure is recorded and an empty list goes back to the caller.
        EXPECT_TRUE(r.ok());
        return r.ok() ? discovery_names(*r, dir.path()) : std::vector<std::string>{};
    }
    ScratchDir dir{"discovery"};
};

TEST_F(FileDiscovery, WalkRulesTable) {
    // One change to the default settings and the names the walk must then return. The expected
    // names are in byte order, which puts .notes before a.md.
    struct Case {
        const char* name;
        std::function<void(LoaderConfig&)> set;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"defaults", [](LoaderConfig&) {},
         {"docs/.notes/c.md", "docs/a.md", "docs/size100.md", "docs/size101.md", "docs/sub/b.md",
          "docs/x.txt"}},
        {"not recursive", [](LoaderConfig& c) { c.recursive = false; },
         {"docs/a.md", "docs/size100.md", "docs/size101.md", "docs/x.txt"}},
        {"hidden included", [](LoaderConfig& c) { c.include_hidden = true; },
         {"docs/.notes/c.md", "docs/.scratch.md", "docs/a.md", "docs/size100.md",
          "docs/size101.md", "docs/sub/b.md", "docs/x.txt"}},
        {"size limit 100", [](LoaderConfig& c) { c.max_file_size = 100; },
         {"docs/.notes/c.md", "docs/a.md", "docs/size100.md", "docs/sub/b.md", "docs/x.txt"}},
        {"*.txt excludes nothing in a tree",
         [](LoaderConfig& c) { c.exclude_patterns = {"*.txt"}; },
         {"docs/.notes/c.md", "docs/a.md", "docs/size100.md", "docs/size101.md", "docs/sub/b.md",
          "docs/x.txt"}},
        {"**/*.txt excludes", [](LoaderConfig& c) { c.exclude_patterns = {"**/*.txt"}; },
         {"docs/.notes/c.md", "docs/a.md", "docs/size100.md", "docs/size101.md",
          "docs/sub/b.md"}},
        {"negated pattern keeps only .md",
         [](LoaderConfig& c) { c.exclude_patterns = {"!**/*.md"}; },
         {"docs/.notes/c.md", "docs/a.md", "docs/size100.md", "docs/size101.md",
          "docs/sub/b.md"}},
        {"configured extensions", [](LoaderConfig& c) { c.extensions = {"log"}; },
         {"docs/x.log"}},
    };
    for (const Case& tc : cases) {
        LoaderConfig c;
        tc.set(c);
        // EXPECT lets the remaining cases run after a mismatch, and the name tells which case
        // failed.
        EXPECT_EQ(walk(c), tc.expect) << tc.name;
    }
}

// A file named directly skips the hidden, size and exclude rules: .scratch.md is hidden, and
// size101.md is over the limit of 10 and matches the pattern. Only x.log is lost, through its
// extension, and that is no error.
TEST_F(FileDiscovery, NamedFilesPassOnlyTheExtensionTest) {
    LoaderConfig c;
    c.max_file_size = 10;
    c.exclude_patterns = {"**/*"};
    auto r = collect_files(c, {(dir / "docs/.scratch.md").string(), (dir / "docs/x.log").string(),
                               (dir / "docs/size101.md").string()});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(discovery_names(*r, dir.path()),
              (std::vector<std::string>{"docs/.scratch.md", "docs/size101.md"}));
}

TEST_F(FileDiscovery, OrderDuplicatesAndMissingPaths) {
    LoaderConfig c;
    c.recursive = false;
    const std::string a = (dir / "docs/a.md").string();
    // The folder stands between two mentions of the same file, so a.md is expected 1 + 1 + 1 = 3
    // times. Paths are handled in argument order and duplicates are kept.
    auto twice = collect_files(c, {a, (dir / "docs").string(), a});
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->front(), fs::path(a));
    EXPECT_EQ(twice->back(), fs::path(a));
    EXPECT_EQ(std::count(twice->begin(), twice->end(), fs::path(a)), 3);

    const std::string missing = (dir / "nope").string();
    // One missing path fails the whole call even though the other exists, and the error carries
    // the path that was missing.
    auto r = collect_files(c, {a, missing});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IndexerErrorKind::PathNotFound);
    EXPECT_EQ(r.error().path(), missing);
    // An empty list of paths is a success with no files; refusing it is left to the caller.
    EXPECT_TRUE(collect_files(c, {})->empty());
}

// A link to a file inside the tree is returned under the link's name, and one that leads outside
// is dropped. Folder links are not entered wherever they point, so docs/sub/b.md does not turn up
// a second time through subdir_link.
TEST_F(FileDiscovery, LinksStayInsideTheWalkedTree) {
    discovery_put(dir / "outside/secret.md", "secret");
    fs::create_symlink(dir / "docs/a.md", dir / "docs/link_in.md");
    fs::create_symlink(dir / "outside/secret.md", dir / "docs/link_out.md");
    fs::create_directory_symlink(dir / "outside", dir / "docs/outdir");
    fs::create_directory_symlink(dir / "docs/sub", dir / "docs/subdir_link");
    LoaderConfig c;
    const auto got = walk(c);
    EXPECT_NE(std::find(got.begin(), got.end(), "docs/link_in.md"), got.end());
    for (const auto& g : got) {
        EXPECT_EQ(g.find("link_out"), std::string::npos) << g;
        EXPECT_EQ(g.find("outdir"), std::string::npos) << g;
        EXPECT_EQ(g.find("subdir_link"), std::string::npos) << g;
    }
}

TEST_F(FileDiscovery, TheIndexBeingWrittenIsNeverRead) {
    discovery_put(dir / "docs/idx/config.json", "{}");
    discovery_put(dir / "docs/idx/segments/seg_000000/notes.md", "x");
    fs::create_symlink(dir / "docs/idx/config.json", dir / "docs/cfg_link.json");
    LoaderConfig c;
    // The third argument names the index folder. Its files are approached four ways: by walking
    // docs, by naming a file in it, by naming a folder in it, and through a link that sits outside
    // it.
    auto r = collect_files(c,
                           {(dir / "docs").string(), (dir / "docs/idx/config.json").string(),
                            (dir / "docs/idx/segments").string()},
                           dir / "docs/idx");
    ASSERT_TRUE(r.ok());
    for (const auto& f : *r) {
        EXPECT_EQ(f.string().find("idx"), std::string::npos) << f;
        EXPECT_EQ(f.string().find("cfg_link"), std::string::npos) << f;
    }
}

// An empty list means the built-in extensions, compared without regard to case. The extension
// comes from the file name, so the dot in dir.d does not count; a name that merely starts with a
// dot has none, and bytes that are not UTF-8 match nothing.
TEST(FileDiscoveryExtension, ExtensionTestTable) {
    const std::vector<std::string> none;
    EXPECT_TRUE(matches_extension(none, "README.MD"));
    EXPECT_TRUE(matches_extension(none, "dir.d/a.Rs"));
    EXPECT_FALSE(matches_extension(none, "Makefile"));
    EXPECT_FALSE(matches_extension(none, ".md"));
    EXPECT_FALSE(matches_extension(none, "a.exe"));
    EXPECT_FALSE(matches_extension(none, "a.\xff"));
    const std::vector<std::string> empty_entry{""};
    EXPECT_TRUE(matches_extension(empty_entry, "name."));
    EXPECT_FALSE(matches_extension(empty_entry, "a.md"));
}

// A missing path counts as 0 and a plain file as its own size. The tree holds 10 + 5 = 15 bytes;
// following the link would add the 1000 bytes of its target.
TEST(FileDiscoverySize, CountsRegularFilesOnly) {
    ScratchDir dir("dirsize");
    EXPECT_EQ(directory_size(dir / "missing"), 0u);
    discovery_put(dir / "t/a", std::string(10, 'a'));
    discovery_put(dir / "t/s/b", std::string(5, 'b'));
    discovery_put(dir / "big", std::string(1000, 'c'));
    fs::create_symlink(dir / "big", dir / "t/link");
    EXPECT_EQ(directory_size(dir / "t"), 15u);
    EXPECT_EQ(directory_size(dir / "t/a"), 10u);
}

}  // namespace
}  // namespace vemrix
