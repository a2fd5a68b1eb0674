// Markdown cleaning before chunking. Each step reads the previous step's
// result; clean_markdown runs them all in order.
#pragma once

#include <string>
#include <string_view>

namespace vemrix {

std::string strip_front_matter(std::string_view text);  // C1
std::string filter_noise_lines(
    std::string_view text);  // C2: badges, bare URLs, empty headings, rules
std::string replace_wiki_links(std::string_view text);    // C3
std::string replace_images(std::string_view text);        // C4
std::string replace_links(std::string_view text);         // C5
std::string strip_html_markup(std::string_view text);     // C6: tags and comments only
std::string collapse_blank_lines(std::string_view text);  // C7
std::string clean_markdown(std::string_view text);        // C1..C7, then trim (C8)

}  // namespace vemrix
