#include "rag/splitter.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/base/error.h"
#include "rag/markdown_chunker.h"
#include "rag/markdown_cleaner.h"
#include "search/unicode_text.h"

namespace vemrix {
namespace {

TEST(MarkdownCleaner, WholePipelineCases) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"---\ntitle: A\n---\n\nBody", "Body"},
        {"\n\n   ---\ntitle: A\n---\n\nBody", "Body"},
        {"---\nno closing\nline two", "no closing\nline two"},
        {"-----\nx: 1\n-----\nrest", "--\nrest"},
        {"Intro\n[![build](https://img.shields.io/x.svg)](https://ci) status\nEnd", "Intro\nEnd"},
        {"a\nhttps://example.com/path\nb", "a\nb"},
        {"a\nhttps://example.com/path word\nb", "a\nhttps://example.com/path word\nb"},
        {"see https://example.com/x", "see https://example.com/x"},
        {"##\n#   \n#tag\n## Install", "#tag\n## Install"},
        {"***\n___\n  ---  \n****\n- - -", "****\n- - -"},
        {"a\r\nb\r\n", "a\nb"},
        {"[[Home]] [[docs/guide/intro]] [[Page|Shown text]] [[a/b|c/d]] [[]]x [[open",
         "Home intro Shown text c/d x [[open"},
        {"![logo](img/logo.png)", "logo"},
        {"![ logo ]", "logo"},
        {"![](x.png) text", "text"},
        {"see ![rest", "see rest"},
        {"[guide](docs/a_(b).md)", "guide"},
        {"[a [b] c](u)", "a [b] c"},
        {"- [x] done", "- [x] done"},
        {"[open", "[open"},
        {"a <b>bold</b> c", "a bold c"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"a\n \n\n\nb", "a\n \n\nb"},
        {"", ""},
        {"---\nonly: front\n---\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_markdown(c.in), c.out) << "input: " << c.in;
}

// A lone "<" is text, not the start of a tag: nothing after it is lost. Only
// real markup (tags, comments, declarations) is removed; autolinks keep their address.
TEST(MarkdownCleaner, AngleBracketsStripOnlyMarkup) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"x < y and the rest", "x < y and the rest"},
        {"if a<b then c", "if a<b then c"},
        {"x > y", "x > y"},
        {"a <!-- note --> b", "a  b"},
        {"<div class=\"x\">inside</div>", "inside"},
        {"line<br/>next<br />end", "linenextend"},
        {"<!DOCTYPE html>text", "text"},
        {"mail <https://example.com/a> now", "mail https://example.com/a now"},
        {"1 <2 and 3> 0", "1 <2 and 3> 0"},
        {"<unclosed tag and more text", "<unclosed tag and more text"},
        {"vector<int> v;", "vector v;"},
        {"a <!-- never closed", "a <!-- never closed"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_html_markup(c.in), c.out) << c.in;
}

TEST(SplitterConfig, Validation) {
    EXPECT_EQ(*SplitterConfig({0, 5, true}).validate(), "chunk_size must be greater than 0");
    EXPECT_EQ(*SplitterConfig({10, 10, true}).validate(),
              "chunk_overlap must be less than chunk_size");
    EXPECT_FALSE(SplitterConfig({10, 9, true}).validate().has_value());
    try {
        Splitter s(SplitterConfig{0, 0, true});
        FAIL() << "expected a stop";
    } catch (const InvariantError& e) {
        EXPECT_STREQ(e.what(), "Invalid SplitterConfig: chunk_size must be greater than 0");
    }
    EXPECT_THROW(Splitter(SplitterConfig{10, 10, true}), InvariantError);
}

std::string strip_ws(std::string_view s) {
    std::string out;
    for (char32_t c : utf8_to_u32(s))
        if (!is_unicode_space(c)) append_utf8(out, c);
    return out;
}

void expect_valid_chunks(const std::vector<std::string>& chunks, size_t cap) {
    for (const auto& c : chunks) {
        EXPECT_FALSE(c.empty());
        EXPECT_LE(utf8_count_chars(c), cap) << c;
        EXPECT_EQ(trim_unicode(c), c) << "untrimmed chunk: [" << c << "]";
    }
}

TEST(Splitter, EmptyInputsGiveNoChunks) {
    Splitter s(SplitterConfig{512, 50, true});
    for (const char* t :
         {"", "   \n\n  ", "---\nx: 1\n---\n", "[![b](https://img.shields.io/b)](u)\n", "***"})
        EXPECT_TRUE(s.split(t).empty()) << t;
}

TEST(Splitter, LongPlainTextIsCutWithinCapacity) {
    std::string text;
    for (int i = 0; text.size() < 1300; ++i) text += "word" + std::to_string(i) + " ";
    text.resize(1300);
    Splitter s(SplitterConfig{512, 0, true});
    auto chunks = s.split(text);
    EXPECT_GE(chunks.size(), 3u);
    expect_valid_chunks(chunks, 512);
    std::string joined;
    for (auto& c : chunks) joined += c;
    EXPECT_EQ(strip_ws(joined), strip_ws(text));
    // Characters, not bytes: 512 two-byte characters fit one chunk.
    std::string e;
    for (int i = 0; i < 512; ++i) e += "é";
    auto one = Splitter(SplitterConfig{512, 0, false}).split(e);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 1024u);
}

TEST(Splitter, PrefersMarkdownStructure) {
    const std::string doc =
        "# Alpha\n\nAlpha body text that is short.\n\n## Alpha sub\n\nMore alpha.\n\n"
        "# Beta\n\nBeta body text here.\n\n```\ncode line 1\ncode line 2\n```\n";
    auto chunks = chunk_markdown(doc, 60, 0);
    expect_valid_chunks(chunks, 60);
    ASSERT_GE(chunks.size(), 2u);
    for (auto& c : chunks)
        EXPECT_TRUE(c.starts_with("#") || c.starts_with("```") || c.starts_with("Alpha") ||
                    c.starts_with("Beta") || c.starts_with("More"))
            << c;
    // The whole document fits: one chunk.
    EXPECT_EQ(chunk_markdown(doc, 1000, 0).size(), 1u);
    // With room for one section each, the cut falls at the top-level heading.
    auto sections = chunk_markdown(doc, 80, 0);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_TRUE(sections[0].starts_with("# Alpha"));
    EXPECT_TRUE(sections[1].starts_with("# Beta"));
}

TEST(Splitter, RandomTextsKeepEveryCharacterWithinCapacity) {
    std::mt19937 rng(5);
    const std::vector<std::string> atoms = {"word",
                                            "é",
                                            "日本",
                                            " ",
                                            " ",
                                            "\n",
                                            "\n\n",
                                            "# H\n",
                                            "- item\n",
                                            "```\nx\n```\n",
                                            ". ",
                                            "> q\n",
                                            "veryveryverylongtokenwithoutspaces"};
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 80);
        for (int i = 0; i < n; ++i) text += atoms[rng() % atoms.size()];
        const size_t cap = 1 + rng() % 40;
        auto chunks = chunk_markdown(text, cap, 0);
        expect_valid_chunks(chunks, cap);
        std::string joined;
        for (auto& c : chunks) joined += c;
        EXPECT_EQ(strip_ws(joined), strip_ws(text)) << text;
    }
}

// Splits each chunk after the first into the tail it carries from the chunk
// before (the longest prefix, ending before whitespace, that the previous chunk
// ends with) and its new text.
size_t splitter_test_carried(const std::string& prev, const std::string& chunk) {
    for (size_t k = std::min(prev.size(), chunk.size()); k > 0; --k) {
        if ((k == chunk.size() || chunk[k] == ' ' || chunk[k] == '\n') &&
            prev.ends_with(chunk.substr(0, k)))
            return k;
    }
    return 0;
}

// Chunks are filled up to the size; the overlap is carried from the end of the
// previous chunk within that size, never more than half of it, so no setting
// makes slivers; a text that fits is one chunk.
TEST(Splitter, OverlapIsCarriedWithinTheChunkSize) {
    std::string words;
    std::string accents;
    for (int i = 0; i < 600; ++i) {
        const std::string n = std::to_string(i);
        words.append("w").append(n).append(" ");
        if (i < 300) accents.append("é").append(n).append("éè ");
    }
    struct Case {
        const std::string* text;
        size_t size, overlap;
        size_t min_carry;  // smallest tail a chunk after the first carries
    };
    const Case cases[] = {
        {&words, 512, 50, 40},   {&words, 512, 256, 240}, {&words, 100, 99, 40},
        {&words, 100, 30, 20},   {&words, 20, 19, 5},     {&accents, 512, 50, 40},
        {&accents, 100, 99, 40}, {&words, 512, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << "/" << c.overlap);
        const auto chunks = chunk_markdown(*c.text, c.size, c.overlap);
        expect_valid_chunks(chunks, c.size);
        ASSERT_GE(chunks.size(), 2u);
        std::string fresh = chunks[0];
        for (size_t j = 1; j < chunks.size(); ++j) {
            const size_t k = splitter_test_carried(chunks[j - 1], chunks[j]);
            const size_t carried = utf8_count_chars(chunks[j].substr(0, k));
            EXPECT_LE(carried, std::min(c.overlap, c.size / 2)) << chunks[j];
            if (c.overlap == 0) {
                EXPECT_EQ(k, 0u);
            }
            if (j + 1 < chunks.size()) {
                EXPECT_GE(carried, c.min_carry) << chunks[j];
                // Filled: no room left for the next word.
                EXPECT_GE(utf8_count_chars(chunks[j]), c.size - 8) << chunks[j];
            }
            fresh.push_back(' ');
            fresh.append(chunks[j], k);
        }
        EXPECT_GE(utf8_count_chars(chunks[0]), c.size - 8);
        // The new texts together are the whole text, in order.
        EXPECT_EQ(strip_ws(fresh), strip_ws(*c.text));
    }
    // A text that fits is one chunk, whatever the overlap.
    std::string e;
    for (int i = 0; i < 512; ++i) e += "é";
    for (size_t overlap : {0u, 50u, 256u, 511u}) {
        auto one = Splitter(SplitterConfig{512, overlap, false}).split(e);
        ASSERT_EQ(one.size(), 1u) << overlap;
        EXPECT_EQ(one[0], e);
    }
}

// Large texts are parsed as markdown in windows cut only where no block is
// open: headings far into the text still lead their chunks, and a fenced code
// block longer than a window, holding blank lines and lines that would be
// headings outside it, is not cut into headings.
TEST(Splitter, LargeTextsKeepTheirStructureAcrossParseWindows) {
    std::string doc;
    std::string para;
    for (int w = 0; w < 60; ++w) para += "word" + std::to_string(w % 7) + " ";
    auto sections = [&](int from, int to) {
        for (int k = from; k < to; ++k) doc += "# Section " + std::to_string(k) + "\n\n" + para + "\n\n";
    };
    sections(0, 600);
    doc += "```\n";
    int fakes = 0;
    while (doc.size() < 900000) {
        for (int i = 0; i < 40; ++i) doc += "code line " + std::to_string(i) + "\n";
        doc += "\n# fake heading\n\n";
        ++fakes;
    }
    doc += "```\n\n";
    sections(600, 1800);
    const auto chunks = chunk_markdown(doc, 512, 0);
    expect_valid_chunks(chunks, 512);
    std::string joined;
    for (const auto& c : chunks) joined += c;
    EXPECT_EQ(strip_ws(joined), strip_ws(doc));
    int section_chunks = 0, fake_chunks = 0;
    for (const auto& c : chunks) {
        section_chunks += c.starts_with("# Section ");
        fake_chunks += c.starts_with("# fake");
    }
    EXPECT_EQ(section_chunks, 1800);  // one chunk per section, all through the text
    EXPECT_LT(fake_chunks, fakes / 5) << fakes;
}

// Shapes that are costly for a markdown parser (unclosed brackets, comment
// openers, one long paragraph, deep lists) split into valid chunks.
TEST(Splitter, HostileShapesSplitIntoValidChunks) {
    for (const std::string unit : {"[", "<!--", "a\n", "- a\n  - b\n", "[[a", "![a]("}) {
        std::string text;
        while (text.size() < (600u << 10)) text += unit;
        const auto chunks = Splitter(SplitterConfig{512, 50, true}).split(text);
        expect_valid_chunks(chunks, 512);
        EXPECT_FALSE(chunks.empty()) << unit;
    }
}

}  // namespace
}  // namespace vemrix
