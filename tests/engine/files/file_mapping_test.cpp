#include "engine/files/file_mapping.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace vemrix {
namespace {

namespace fs = std::filesystem;

struct MappingScratchDir {
    fs::path path;
    MappingScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "vemrix_mapping_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~MappingScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Every way the library opens a file for reading, as one call that reports
// the error text (empty on success).
const std::vector<std::pair<const char*, std::function<std::string(const fs::path&)>>>& readers() {
    static const std::vector<std::pair<const char*, std::function<std::string(const fs::path&)>>>
        all = {
            {"OpenedFile::open",
             [](const fs::path& p) {
                 auto r = OpenedFile::open(p);
                 return r.ok() ? std::string() : r.error().to_string();
             }},
            {"read_file_bytes",
             [](const fs::path& p) {
                 auto r = read_file_bytes(p);
                 return r.ok() ? std::string() : r.error().to_string();
             }},
            {"FileMapping::open",
             [](const fs::path& p) {
                 auto r = FileMapping::open(p);
                 return r.ok() ? std::string() : r.error().to_string();
             }},
            {"open_regular_file",
             [](const fs::path& p) {
                 auto r = open_regular_file(p);
                 if (!r.ok()) return r.error().to_string();
                 ::close(*r);
                 return std::string();
             }},
        };
    return all;
}

// A FIFO with no writer, a directory, a character device reached through a
// link and a listening socket are each refused at once (a blocking open of the
// FIFO would hang this test), with a message saying what is wrong.
TEST(FileMapping, SpecialFilesAreRefusedWithoutBlocking) {
    MappingScratchDir dir;
    const fs::path fifo = dir.path / "config.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sub = dir.path / "folder";
    fs::create_directory(sub);
    const fs::path dev = dir.path / "zero.json";
    fs::create_symlink("/dev/zero", dev);
    const fs::path sock = dir.path / "s.json";
    const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sfd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.native().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sfd, 1), 0);

    for (const auto& [name, read] : readers()) {
        for (const fs::path& p : {fifo, sub, dev}) {
            const std::string err = read(p);
            EXPECT_NE(err.find("not a regular file"), std::string::npos)
                << name << " on " << p << ": " << err;
        }
        // A socket cannot even be opened ("No such device or address").
        EXPECT_NE(read(sock), "") << name;
        const std::string missing = read(dir.path / "absent.json");
        EXPECT_NE(missing.find("No such file"), std::string::npos) << name << ": " << missing;
    }
    ::close(sfd);
}

TEST(FileMapping, RegularFilesReadWholeAndOversizedOnesAreRefused) {
    MappingScratchDir dir;
    const fs::path file = dir.path / "text.json";
    std::ofstream(file, std::ios::binary) << "{\"a\": 1}";
    for (const auto& [name, read] : readers()) EXPECT_EQ(read(file), "") << name;
    auto whole = read_file_bytes(file);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, "{\"a\": 1}");
    auto mapped = FileMapping::open(file);
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ(mapped->bytes(), "{\"a\": 1}");
    auto small = read_file_bytes(file, 4);
    ASSERT_FALSE(small.ok());
    EXPECT_NE(small.error().to_string().find("file too large"), std::string::npos);
    // A descriptor from the non-blocking open reads like any other.
    auto fd = open_regular_file(file);
    ASSERT_TRUE(fd.ok());
    char buf[16];
    EXPECT_EQ(::read(*fd, buf, sizeof buf), 8);
    ::close(*fd);
}

}  // namespace
}  // namespace vemrix
