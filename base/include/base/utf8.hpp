#pragma once
// UTF-8 helpers shared by every library: trimming by the Unicode White_Space
// set, scalar counts, validation and cuts that never split a character.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid(std::string_view text) noexcept;

// Decodes the scalar at `pos` and advances `pos`; nullopt (and `pos` unchanged)
// on malformed input or at the end.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `c` (which must be a scalar value).
void append(std::string& out, char32_t c);

// Removes White_Space scalars from both ends (or one end). Malformed bytes are kept.
std::string_view trim(std::string_view text) noexcept;
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;

// Number of Unicode scalar values; a malformed byte counts as one.
std::size_t scalar_count(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends at a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) noexcept;

// `text` unchanged when it fits in `max_bytes`; otherwise the longest prefix that
// leaves room for "…" (3 bytes), cut at a character boundary, followed by "…".
std::string clamp_with_ellipsis(std::string_view text, std::size_t max_bytes);

} // namespace base::utf8
