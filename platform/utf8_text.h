// Strict UTF-8 checking of text read from files.
#pragma once
#include <cstddef>
#include <string_view>

namespace platform {

// The byte offset of the first sequence in `text` that is not strict UTF-8
// (an overlong form, a surrogate, a value above U+10FFFF, a stray or missing
// continuation byte), or std::string_view::npos when the whole text is valid.
size_t utf8_first_invalid(std::string_view text);

}  // namespace platform
