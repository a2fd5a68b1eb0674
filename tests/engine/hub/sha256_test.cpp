/*
 * Hashes known texts with the one-shot function and compares the hex digests, then feeds one text
 * in pieces to the incremental hasher and expects the one-shot result for it.
 */
#include "engine/hub/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace vemrix {
namespace {

// Digests from FIPS 180-4's examples and `sha256sum`.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string text;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.text), c.hex) << c.text.size();
    // Fed in pieces that straddle the 64-byte blocks: the same digest.
    const std::string text(1000, 'q');
    // Step 65 gives 15 full pieces and a last one of 1000 - 975 = 25 bytes; std::min keeps that
    // last read inside the text.
    for (std::size_t step : {1u, 7u, 63u, 64u, 65u, 999u}) {
        Sha256 h;
        for (std::size_t i = 0; i < text.size(); i += step)
            h.update(text.data() + i, std::min(step, text.size() - i));
        EXPECT_EQ(h.hex_digest(), sha256_hex(text)) << step;
    }
}

}  // namespace
}  // namespace vemrix
