// Text helpers of the bridge: UTF-8 repair and grapheme-cluster boundaries (ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillet_ai {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Whether byte `offset` of `text` lies between two grapheme clusters (true at both ends).
bool grapheme_boundary(const std::string& text, std::size_t offset);

}  // namespace quillet_ai
