/*
 * Tests path containment, link-following lookups and file identity on real files. Apart from the
 * pure path comparison, each test works in its own scratch directory, which disappears when the
 * test ends. The identity test takes snapshots of one file before and after changes, so the order
 * of its writes and lookups matters.
 */
#include "engine/files/file_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "engine/files/file_identity.h"

namespace vemrix {
namespace {

namespace fs = std::filesystem;

// A fresh directory removed with everything in it at the end.
struct FilePathsScratchDir {
    fs::path path;
    FilePathsScratchDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // afterwards holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "vemrix_paths_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~FilePathsScratchDir() {
        // The overload with an error code does not throw when removal fails, which matters inside
        // a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void file_paths_write(const fs::path& p, const std::string& text) {
    // Truncating keeps the existing file and replaces its contents, which the identity test relies
    // on. The temporary stream closes at the end of the statement, so the bytes are written before
    // the next lookup.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(PathLiesWithin, ComparesWholeElements) {
    struct Case {
        const char* path;
        const char* root;
        bool within;
    };
    // "/a/bc" starts with the characters of "/a/b" but has a different second element, so a plain
    // prefix test would get it wrong. A trailing slash on the root changes nothing.
    const Case cases[] = {
        {"/a/b", "/a/b", true},     {"/a/b/c/d", "/a/b", true}, {"/a/b/c", "/a/b/", true},
        {"/a/bc", "/a/b", false},   {"/a", "/a/b", false},      {"/x/b", "/a/b", false},
        {"/a/b", "/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_lies_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(FilePaths, LinksAreFollowed) {
    FilePathsScratchDir dir;
    file_paths_write(dir.path / "file", "x");
    fs::create_symlink(dir.path / "file", dir.path / "link");
    // Creating a link does not require its target, so this link exists while what it points to
    // does not.
    fs::create_symlink(dir.path / "missing", dir.path / "dangling");

    EXPECT_TRUE(exists_following_links(dir.path / "link"));
    EXPECT_FALSE(exists_following_links(dir.path / "dangling"));
    EXPECT_FALSE(exists_following_links(dir.path / "missing"));
    EXPECT_FALSE(exists_following_links(dir.path / "file" / "below"));  // ENOTDIR

    // The expected path is made canonical too, because the temporary directory may itself be
    // reached through a link.
    EXPECT_EQ(canonical_or_none(dir.path / "link"), fs::canonical(dir.path / "file"));
    EXPECT_EQ(canonical_or_none(dir.path / "dangling"), std::nullopt);
}

TEST(FileIdentity, TellsFilesAndVersionsApart) {
    FilePathsScratchDir dir;
    const fs::path file = dir.path / "file";
    file_paths_write(file, "one");
    fs::create_symlink(file, dir.path / "link");
    file_paths_write(dir.path / "other", "one");

    const std::optional<FileIdentity> first = file_identity_of(file);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size, 3u);
    EXPECT_EQ(file_identity_of(dir.path / "link"), first);  // links are followed
    // Both files hold "one", so equal contents and size do not make them the same file.
    EXPECT_FALSE(file_identity_of(dir.path / "other")->same_file(*first));
    EXPECT_EQ(file_identity_of(dir.path / "missing"), std::nullopt);

    // Rewritten in place: the same file in another version.
    file_paths_write(file, "three");
    const std::optional<FileIdentity> second = file_identity_of(file);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->same_file(*first));
    // The size went from 3 to 5, so the versions differ even if both writes fall within one
    // timestamp tick.
    EXPECT_NE(*second, *first);

    // Only the status changed (the contents and modification time did not).
    ::usleep(20000);
    // Changing permissions updates the status time but not the modification time. The pause before
    // it gives the clock time to advance, and looking up a file's status needs no read permission
    // on the file.
    fs::permissions(file, fs::perms::owner_read, fs::perm_options::remove);
    const std::optional<FileIdentity> third = file_identity_of(file);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->mtime_ns, second->mtime_ns);
    if (third->ctime_ns == second->ctime_ns) GTEST_SKIP() << "timestamps too coarse here";
    EXPECT_NE(*third, *second);
}

}  // namespace
}  // namespace vemrix
