/*
 * Tells whether a file on disk is structurally damaged, returning a description of the damage or
 * nothing. The file is mapped and handed to the check for its format: JSON is read to its end,
 * while weight files have their header decoded and their tensor extents compared with the file
 * length. This catches truncated files but not altered tensor values. Files that pass are
 * remembered by path, format and identity, so an unchanged one is not read again.
 */
#include "engine/hub/cached_file_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <utility>

#include "engine/files/file_identity.h"
#include "engine/files/file_mapping.h"
#include "engine/json/json_reader.h"
#include "engine/text/debug_text.h"
#include "engine/weights/gguf_reader.h"

namespace vemrix {
namespace {

// The weights loader's bound on a safetensors header: a longer one is the
// loader's to refuse, not a sign of damage.
constexpr std::uint64_t kCheckedSafetensorsHeaderBytes = 100'000'000;

// The same reader as the model configurations': a NUL byte or anything else
// after the value is damage, not an end of input.
std::optional<std::string> json_damage(std::string_view text) {
    // skip_value walks one whole value and stops at its end; expect_end then has to succeed too,
    // so a valid value followed by stray text is damage.
    JsonReader reader(text);
    Status st = reader.skip_value();
    if (st.ok()) st = reader.expect_end();
    if (st.ok()) return std::nullopt;
    return st.error().to_string();
}

// The layout is an 8-byte header length, a JSON header, then tensor data. Only the furthest tensor
// end is compared with the file, so extra bytes after it pass.
std::optional<std::string> safetensors_damage(std::span<const std::uint8_t> file) {
    if (file.size() < 8)
        return fmt::format("file of {} bytes is too short for the 8-byte header length",
                           file.size());
    std::uint64_t n = 0;
    // Assembles a little-endian number from its top byte down, whatever the host's byte order.
    // Bytes 10 01 followed by six zeros give 0x0110, which is 272.
    for (int i = 7; i >= 0; --i) n = (n << 8) | file[static_cast<size_t>(i)];
    const std::uint64_t after = file.size() - 8;
    // Compared with the remaining bytes, because 8 + n could wrap around for a huge n.
    if (n > after)
        return fmt::format("header length {} exceeds the {} bytes after the length field", n,
                           after);
    if (n > kCheckedSafetensorsHeaderBytes) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(file.data() + 8);
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value. The
    // explicit end pointer keeps the parser within the header, as the mapped text has no
    // terminator there.
    const nlohmann::json j = nlohmann::json::parse(text, text + n, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::string("header is not a JSON object");
    std::uint64_t data_end = 0;
    for (const auto& [name, entry] : j.items()) {
        if (name == "__metadata__" || !entry.is_object()) continue;
        const auto off = entry.find("data_offsets");
        // Entries of an unexpected shape are passed over and do not count as damage. The unsigned
        // test also excludes negative and fractional ends before the conversion.
        if (off == entry.end() || !off->is_array() || off->size() != 2 ||
            !(*off)[1].is_number_unsigned())
            continue;
        data_end = std::max(data_end, (*off)[1].get<std::uint64_t>());
    }
    // Cannot go below zero, as n was checked against the same value. A file of 1000 bytes with n =
    // 200 has 792 data bytes, so a tensor ending at 800 is reported.
    const std::uint64_t data_bytes = after - n;
    if (data_end > data_bytes)
        return fmt::format("tensor data ends at byte {} of a data section of {} bytes", data_end,
                           data_bytes);
    return std::nullopt;
}

std::optional<std::string> gguf_damage(std::span<const std::uint8_t> file) {
    if (file.size() < 4)
        return fmt::format("file of {} bytes is too short for the GGUF magic", file.size());
    std::uint32_t magic = 0;
    std::memcpy(&magic, file.data(), 4);
    // The magic in the opposite byte order marks a file for another kind of host, which is not
    // damage.
    if (magic == kGgufMagicSwapped) return std::nullopt;
    if (magic != kGgufMagic) return std::string("the file does not start with the GGUF magic");
    // A big-endian file (its version's bytes reversed) is whole but not ours to read.
    if (file.size() >= 8) {
        std::uint32_t version = 0;
        std::memcpy(&version, file.data() + 4, 4);
        const std::uint32_t swapped = __builtin_bswap32(version);
        // A version 3 with reversed bytes reads as 0x03000000 on a little-endian host: its low 16
        // bits are zero and swapping gives 3. A plain 3 has non-zero low bits and goes on to the
        // full check.
        if ((version & 0xFFFF) == 0 && swapped >= 1 && swapped <= 3) return std::nullopt;
    }
    auto header = read_gguf_header(file);
    if (!header.ok()) return "the GGUF header does not decode: " + header.error().to_string();
    for (const GgufTensorDescriptor& t : header->tensors) {
        std::uint64_t end = 0;
        // Offsets come from the file and may be arbitrarily large, so both additions are checked
        // for overflow; a wrapped sum could otherwise look in range. A tensor ending exactly at
        // the file's end passes.
        if (__builtin_add_overflow(header->data_offset, t.offset, &end) ||
            __builtin_add_overflow(end, t.size, &end) || end > file.size())
            return fmt::format("tensor {} lies past the end of the file ({} bytes)",
                               debug_quoted(t.name), file.size());
    }
    return std::nullopt;
}

// Files found readable, by path, format and identity; the oldest go first.
class ReadableFiles {
  public:
    // A linear scan is enough for a list this short. The identity must match too, so a file
    // replaced under the same path is checked afresh.
    bool contains(const std::string& path, CachedFileFormat format, const FileIdentity& id) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
            return s.format == format && s.identity == id && s.path == path;
        });
    }
    void add(std::string path, CachedFileFormat format, const FileIdentity& id) {
        std::lock_guard<std::mutex> lock(mu_);
        // Dropping the old entry for this path and format before the size test means that renewing
        // a file does not push out another one.
        std::erase_if(seen_, [&](const Seen& s) { return s.format == format && s.path == path; });
        if (seen_.size() >= kKept) seen_.pop_front();
        seen_.push_back(Seen{std::move(path), format, id});
    }

  private:
    static constexpr size_t kKept = 64;
    struct Seen {
        std::string path;
        CachedFileFormat format;
        FileIdentity identity;
    };
    std::mutex mu_;
    std::deque<Seen> seen_;
};

ReadableFiles& readable_files() {
    static ReadableFiles files;
    return files;
}

}  // namespace

std::optional<std::string> cached_file_damage(const std::filesystem::path& path,
                                              CachedFileFormat format) {
    // Taken before the mapping, so that a change during the check can be noticed. Without an
    // identity the file is still checked, but its result is not remembered.
    const std::optional<FileIdentity> before = file_identity_of(path);
    if (before && readable_files().contains(path.string(), format, *before)) return std::nullopt;
    auto mapped = FileMapping::open(path);
    // A file that cannot be opened or mapped is reported in the same way as a damaged one.
    if (!mapped.ok()) return mapped.error().to_string();
    // Both views point into the mapping, so they are valid only while it is alive.
    const std::string_view text = mapped->bytes();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    std::optional<std::string> damage;
    switch (format) {
        case CachedFileFormat::Json:
            damage = json_damage(text);
            break;
        case CachedFileFormat::Safetensors:
            damage = safetensors_damage(bytes);
            break;
        case CachedFileFormat::Gguf:
            damage = gguf_damage(bytes);
            break;
    }
    // Damage is not remembered, so the next call reads the file again and sees a repaired copy.
    if (damage) return fmt::format("{}: {}", debug_quoted_path(path), *damage);
    // Remembered only when nothing changed while the file was read.
    if (before && file_identity_of(path) == before)
        readable_files().add(path.string(), format, *before);
    return std::nullopt;
}

}  // namespace vemrix
