/*
 * Copies a length-prefixed string out of the reader.
 */
#include "search/binary_codec.h"

namespace vemrix {


Result<std::string> ByteReader::str(bool utf8) {
    // Start of the length prefix, saved for the error message.
    const size_t at = pos_;
    VEMRIX_TRY(uint64_t n, count(1));
    std::string s(data_.substr(pos_, static_cast<size_t>(n)));
    pos_ += static_cast<size_t>(n);
    if (utf8 && !is_valid_utf8(s)) return make_error("invalid UTF-8 in string at byte {}", at);
    return s;
}

}  // namespace vemrix
