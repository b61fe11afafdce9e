/*
 * Pins the 4096-byte cap of truncate_message, which includes the ellipsis, and its cut between
 * whole UTF-8 characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/project_file/errors.hpp"

namespace {

using engine::errors::truncate_message;

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(TruncateMessage, KeepsShortTextsAndCutsLongOnesAtACharacterBoundary) {
  const std::string exact(4096, 'a');
  EXPECT_EQ(truncate_message(exact), exact);

  const std::string ascii(4097, 'b');
  const std::string cut = truncate_message(ascii);
  EXPECT_EQ(cut.size(), 4096u);
  EXPECT_EQ(cut, std::string(4093, 'b') + kEllipsis);

  // Bytes 4091..4094 hold one four-byte character: it is dropped whole.
  std::string wide = std::string(4091, 'c') + "\xF0\x9F\x8E\xB8" + std::string(10, 'd');
  // The ellipsis leaves room for 4093 bytes, which ends inside the character, so the cut moves
  // back to 4091 and the result has 4094.
  const std::string wide_cut = truncate_message(wide);
  EXPECT_EQ(wide_cut, std::string(4091, 'c') + kEllipsis);
  EXPECT_EQ(wide_cut.size(), 4094u);
}

} // namespace
