/*
 * Checks which metadata maps a filter lets through and how glob patterns match text. The filter
 * tests build a MetadataFilter with require and add_pattern, or by filling its public fields, and
 * ask matches about small literal maps. Source patterns pass through the filter, so they also show
 * when a pattern sees the whole path and when only its last component. The glob tests call
 * glob_match directly, which keeps a matcher failure apart from a filter failure.
 */
#include "rag/metadata_filter.h"

#include <gtest/gtest.h>

#include "rag/glob.h"

namespace vemrix {
namespace {

TEST(MetadataFilter, RequiredPairsCompareBytes) {
    EXPECT_TRUE(MetadataFilter().matches({}));
    const MetadataFilter f = MetadataFilter().require("lang", "en");
    EXPECT_FALSE(f.matches({}));
    EXPECT_FALSE(f.matches({{"lang", "EN"}}));
    EXPECT_FALSE(f.matches({{"lang", "en "}}));
    EXPECT_TRUE(f.matches({{"lang", "en"}, {"x", "y"}}));
    // The later require for a key wins. Were both pairs kept as conditions, no map could pass,
    // since a key holds one value.
    const MetadataFilter g = MetadataFilter().require("lang", "en").require("lang", "de");
    EXPECT_TRUE(g.matches({{"lang", "de"}}));
}

TEST(MetadataFilter, ExcludedPairsAndGroups) {
    MetadataFilter f;
    f.excluded_["draft"] = "yes";
    // Pairs inside a group must all match, while one matching group is enough: {a:1} fails for
    // want of b, and {c:3} passes alone. An excluded pair rejects the map even when a group
    // matches.
    f.any_of_ = {{{"a", "1"}, {"b", "2"}}, {{"c", "3"}}};
    EXPECT_TRUE(f.matches({{"c", "3"}}));
    EXPECT_TRUE(f.matches({{"a", "1"}, {"b", "2"}}));
    EXPECT_FALSE(f.matches({{"a", "1"}}));
    EXPECT_FALSE(f.matches({{"c", "3"}, {"draft", "yes"}}));
    // An empty group has no pair that could fail, so it accepts even a map without keys.
    f.any_of_.push_back({});
    EXPECT_TRUE(f.matches({}));
}

TEST(MetadataFilter, SourcePatterns) {
    struct Case {
        std::vector<std::string> patterns;
        const char* source;  // nullptr: no source key
        bool want;
    };
    const Case cases[] = {
        {{"*.md"}, "docs/guide/intro.md", true},
        {{"*.md"}, "docs/guide/intro.txt", false},
        {{"docs/*.md"}, "docs/intro.md", true},
        {{"docs/*.md"}, "docs/guide/intro.md", false},
        {{"docs/*.md"}, "other/docs/intro.md", false},
        {{"*.md"}, nullptr, false},
        {{"*.txt", "*.md"}, "a/b.md", true},
        {{"*.txt", "*.md"}, "a/b.txt", true},
        {{"notes"}, "notes/", true},
        {{"notes/.."}, "notes/..", true},
        {{".."}, "notes/..", false},
        {{"docs/**/x.md"}, "docs/x.md", true},
        {{"docs/**/x.md"}, "docs/a/b/x.md", true},
        {{"*.{md,txt}"}, "dir/file.txt", true},
        {{"!*.md"}, "dir/file.txt", true},
        {{"!*.md"}, "dir/file.md", false},
    };
    for (const auto& c : cases) {
        MetadataFilter f;
        // Several patterns are alternatives, so one match suffices.
        for (const auto& p : c.patterns) f = std::move(f).add_pattern(p);
        Metadata m;
        if (c.source) m["source"] = c.source;
        EXPECT_EQ(f.matches(m), c.want) << c.patterns[0] << " " << (c.source ? c.source : "(none)");
    }
    // Required pairs and patterns must both hold; neither makes up for the other.
    const MetadataFilter both = MetadataFilter().require("lang", "en").add_pattern("*.md");
    EXPECT_TRUE(both.matches({{"lang", "en"}, {"source", "a.md"}}));
    EXPECT_FALSE(both.matches({{"lang", "de"}, {"source", "a.md"}}));
    EXPECT_FALSE(both.matches({{"lang", "en"}, {"source", "a.txt"}}));
}

TEST(MetadataFilter, SourceFileName) {
    EXPECT_EQ(source_file_name("docs/guide/intro.md"), "intro.md");
    EXPECT_EQ(source_file_name("notes/"), "notes");
    // A path ending in ".." names no file, so it comes back whole. That is why the pattern ".."
    // misses "notes/.." above.
    EXPECT_EQ(source_file_name("notes/.."), "notes/..");
    EXPECT_EQ(source_file_name(""), "");
    EXPECT_EQ(source_file_name("/"), "/");
    EXPECT_EQ(source_file_name("."), ".");
    // Trailing slashes and "." components are dropped before the last name is taken.
    EXPECT_EQ(source_file_name("a//b/./"), "b");
    EXPECT_EQ(source_file_name("./x"), "x");
}

TEST(Glob, Rules) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    };
    // An unclosed bracket or brace is literal, but a lone trailing backslash fails. A class never
    // matches a slash. Groups nested too deeply make the whole pattern fail, even where a shallow
    // branch would match, and a leading ! turns that failure into a match.
    const Case cases[] = {
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"*", "", true},
        {"*.md", "a.md", true},
        {"*", "a/b", false},
        {"**", "a/b/c", true},
        {"[abc]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},
        {"[^a]x", "ax", false},
        {"{a,b{c,d}}", "bd", true},
        {"{a,b}", "c", false},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"a\\nb", "a\nb", true},
        {"x\\", "x", false},
        {"!!a", "a", true},
        {"[abc", "[abc", true},
        {"{a,b", "{a,b", true},
        {"{{{{{{{{{{{a}}}}}}}}}}}", "a", false},
        {"{{{{{{{{{{a}}}}}}}}}}", "a", true},
        {"*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
        // Groups in a row are not nested: only groups open at once count.
        {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", "abababababa", true},
        {"!{{{{{{{{{{{a}}}}}}}}}}}", "a", true},
        {"{a,{{{{{{{{{{b}}}}}}}}}}}", "a", false},
        {"docs/**/x.md", "docs/x.md", true},
        {"docs/**/x.md", "docs/a/b/x.md", true},
        {"docs/**/x.md", "docsx.md", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[\\-a]", "-", true},
        {"[a/]", "/", false},
        {"{a,[b}c]}", "[bc]", false},
        {"{*.md,*.txt}", "a.txt", true},
        {"{}x", "x", true},
        {"{a,}x", "x", true},
        {"a{", "a{", true},
        {"\\\\{a,b}", "\\a", true},
        {"\\{a,b}", "{a,b}", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

// Matching costs at most pattern x text steps: long hostile patterns answer
// quickly and correctly (no work budget that would turn a match into a miss).
TEST(Glob, LongPatternsAreMatchedInPatternTimesTextSteps) {
    std::string stars;
    for (int i = 0; i < 20000; ++i) stars += "*a";
    const std::string as(2000, 'a');
    EXPECT_FALSE(glob_match(stars + "b", as));
    // The first 2000 characters are 1000 pairs of "*a", which need 1000 of the 2000 letters; the
    // last star takes the rest.
    EXPECT_TRUE(glob_match(stars.substr(0, 2000) + "*", as));
    std::string groups;
    for (int i = 0; i < 10000; ++i) groups += "{a,b}";
    std::string text;
    // Each group consumes exactly one letter, so 10000 groups fit this text and one more letter
    // must fail.
    for (int i = 0; i < 10000; ++i) text += i % 3 ? 'a' : 'b';
    EXPECT_TRUE(glob_match(groups, text));
    EXPECT_FALSE(glob_match(groups, text + "a"));
    std::string unclosed(40000, '[');
    EXPECT_TRUE(glob_match(unclosed, unclosed));
    // Braces that never close are literals and do not count towards the nesting limit.
    std::string open(40000, '{');
    EXPECT_TRUE(glob_match(open, open));
}

}  // namespace
}  // namespace vemrix
