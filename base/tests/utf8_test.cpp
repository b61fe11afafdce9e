/*
 * Exercises trimming, counting, cutting and validation of UTF-8 text, using byte escapes so that
 * the exact encoding is visible. Limits and sizes are in bytes, while scalar_count works in
 * characters. The cutting tests place the limit inside a multi-byte character to show that the
 * result backs up to its start.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using base::utf8::clamp_with_ellipsis;
using base::utf8::cut_at_boundary;
using base::utf8::scalar_count;
using base::utf8::trim;

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"  bb ", "bb"},
      {"\t\n C \r", "C"},
      {"\xE3\x80\x80" "Am\xC2\xA0", "Am"},         // ideographic space, no-break space
      {"\xE2\x80\x8B" "Am", "\xE2\x80\x8B" "Am"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utf8, ScalarCountCountsCharactersNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("D\xE2\x99\xAD"), 2u);       // D♭
  EXPECT_EQ(scalar_count("\xF0\x9F\x8E\xB8"), 1u);    // guitar emoji
  EXPECT_EQ(scalar_count("\xFF" "a"), 2u);            // a stray byte counts once
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string s = "ab\xF0\x9F\x8E\xB8";
  EXPECT_EQ(cut_at_boundary(s, 6), s);
  // The emoji occupies bytes 2 to 5, so limits of 3 and 5 both fall inside it and back up to 2.
  // Only 6 keeps it.
  EXPECT_EQ(cut_at_boundary(s, 5), "ab");
  EXPECT_EQ(cut_at_boundary(s, 3), "ab");
  EXPECT_EQ(cut_at_boundary(s, 2), "ab");
  EXPECT_EQ(cut_at_boundary(s, 0), "");
}

TEST(Utf8, ClampWithEllipsisKeepsTheLimit) {
  const std::string ascii(4097, 'x');
  // The ellipsis takes three bytes of the limit, leaving 4096 - 3 = 4093 for text. Input of
  // exactly 4096 bytes comes back unchanged.
  const auto clamped = clamp_with_ellipsis(ascii, 4096);
  EXPECT_EQ(clamped.size(), 4096u);
  EXPECT_EQ(clamped.substr(0, 4093), std::string(4093, 'x'));
  EXPECT_EQ(clamped.substr(4093), "\xE2\x80\xA6");
  EXPECT_EQ(clamp_with_ellipsis(std::string(4096, 'x'), 4096), std::string(4096, 'x'));

  // A four-byte character straddling the cut is dropped whole.
  std::string wide(4091, 'x');
  wide += "\xF0\x9F\x8E\xB8";
  wide += "yy";
  // The input is 4091 + 4 + 2 = 4097 bytes, one over. The cut at 4093 lands inside the emoji and
  // backs up to 4091, so the result is 4094 bytes, shorter than the limit.
  const auto cut = clamp_with_ellipsis(wide, 4096);
  EXPECT_EQ(cut, std::string(4091, 'x') + "\xE2\x80\xA6");
  EXPECT_TRUE(base::utf8::is_valid(cut));
}

TEST(Utf8, ValidationRefusesMalformedInput) {
  EXPECT_TRUE(base::utf8::is_valid("C\xE2\x99\xAF"));
  // These bytes would decode to '/', which must be encoded as one byte.
  EXPECT_FALSE(base::utf8::is_valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(base::utf8::is_valid("\xED\xA0\x80"));      // surrogate
  // This would decode to U+110000, the first value past the Unicode range.
  EXPECT_FALSE(base::utf8::is_valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(base::utf8::is_valid("\xE2\x99"));          // truncated
}

} // namespace
