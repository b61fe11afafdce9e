/*
 * Checks how font bytes are recognised, found, decoded and merged into a Dear ImGui atlas. Most
 * cases use tiny fake fonts whose filler byte is a marker, so one byte read back from a Loader
 * tells which source it took. The folder cases build a private tree, put files at chosen depths or
 * with chosen modes, and then see whether the Loader picks the file or moves on to the built-in
 * copy. The later cases need real font data: they build an atlas and examine its ranges, pixels or
 * the vertices of drawn text.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/utf8.hpp"
#include "harness.hpp"
#include "kit/fonts.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The first four bytes are the OpenType tag and the rest repeat `marker`, which is why the tests
// look at bytes()[5] to learn where a font came from. `size` must be at least 4, because the copy
// of the tag does not check it.
Bytes fake_font(char marker, std::size_t size = 64) {
  Bytes b(size, static_cast<std::uint8_t>(marker));
  std::memcpy(b.data(), "OTTO", 4);
  return b;
}

// The buffer starts at the encoder's worst-case size. `size` goes in as the capacity and comes
// back as the length written, so the final resize cuts off the unused tail; without it the stream
// would be followed by zero bytes.
Bytes compress(const Bytes& in) {
  Bytes out(BrotliEncoderMaxCompressedSize(in.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &size, out.data()));
  out.resize(size);
  return out;
}

// A private folder tree for one test, removed afterwards.
class FontFolders : public ::testing::Test {
protected:
  // The base folder lies two levels below the root, which leaves room for fonts in its parent and
  // grandparent. The umask has to be set before any folder is made, and it stays in force for the
  // whole process.
  void SetUp() override {
    ::umask(022);  // the folders must not be group-writable to be trusted
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and `pattern`
    // holds the real folder name afterwards.
    std::string pattern = std::string(TAVRINO_BINARY_DIR) + "/kit-fonts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    base_ = root_ / "app" / "bin";
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Missing parent folders are made on the way, so a test can name a file at any depth. The stream
  // is a temporary that closes at the end of its statement, so the data is written out before a
  // Loader looks for it.
  void write(const fs::path& file, const Bytes& data) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // The span only refers to the caller's bytes, so the tests keep the compressed vector in a local
  // that outlives the Loader. The third member, the path of a system font, stays empty so that a
  // font installed on the machine cannot change the result.
  kit::fonts::Sources sources(std::span<const std::uint8_t> builtin = {}) const {
    return {{base_}, builtin, {}};
  }

  fs::path root_, base_;
};

// Twelve bytes is the shortest length accepted: the same tag passes at 12 and fails at 11.
TEST(FontCheck, MagicAndLength) {
  EXPECT_TRUE(kit::fonts::is_font(fake_font('a', 12)));
  EXPECT_FALSE(kit::fonts::is_font(fake_font('a', 11)));
  Bytes ttf(20, 0);
  // Makes the first four bytes 00 01 00 00, the version tag of a font with TrueType outlines.
  ttf[1] = 1;
  EXPECT_TRUE(kit::fonts::is_font(ttf));
  Bytes junk(20, 'x');
  EXPECT_FALSE(kit::fonts::is_font(junk));
  // Only the first four bytes change between the refusal above and the acceptance below, so it is
  // the tag that decides, not the filler.
  std::memcpy(junk.data(), "ttcf", 4);
  EXPECT_TRUE(kit::fonts::is_font(junk));
}

// The cap applies to the decoded size. 100000 bytes pass under the default limit, while a limit of
// 99999, one byte too few, gives an empty result instead of a shortened font.
TEST(FontCheck, BrotliDecodingIsCapped) {
  const Bytes big = fake_font('z', 100000);
  EXPECT_EQ(kit::fonts::brotli_decode(compress(big)), big);
  EXPECT_TRUE(kit::fonts::brotli_decode(compress(big), 99999).empty());
  EXPECT_TRUE(kit::fonts::brotli_decode(big).empty());  // not a Brotli stream
}

// Both files are valid, so the marker shows which name is tried first. Comparing the whole content
// also shows that the Loader hands out decoded bytes, not the Brotli stream.
TEST_F(FontFolders, CompressedFileWinsOverPlainInTheSameFolder) {
  write(base_ / "fonts" / kit::fonts::kPlainName, fake_font('p'));
  write(base_ / "fonts" / kit::fonts::kCompressedName, compress(fake_font('c')));
  kit::fonts::Loader loader(sources());
  EXPECT_EQ(Bytes(loader.bytes().begin(), loader.bytes().end()), fake_font('c'));
  EXPECT_EQ(loader.origin().filename(), kit::fonts::kCompressedName);
}

// The compressed name holds raw font bytes, which do not decode as Brotli. That failure must not
// end the search: the plain file beside it is still used.
TEST_F(FontFolders, UncompressedFileNamedBrIsSkipped) {
  write(base_ / "fonts" / kit::fonts::kCompressedName, fake_font('c'));
  write(base_ / "fonts" / kit::fonts::kPlainName, fake_font('p'));
  kit::fonts::Loader loader(sources());
  EXPECT_EQ(Bytes(loader.bytes().begin(), loader.bytes().end()), fake_font('p'));
}

// With the base at root/app/bin, root/fonts is two levels up and is found while nothing nearer
// exists. The two fonts added later sit one level up and so come before it; between those two, the
// share folder wins over resources.
TEST_F(FontFolders, FolderOrderAndAncestorLevels) {
  write(root_ / "fonts" / kit::fonts::kPlainName, fake_font('g'));  // the base's grandparent
  kit::fonts::Loader far(sources());
  EXPECT_EQ(far.bytes()[5], 'g');
  write(root_ / "app" / "resources" / "fonts" / kit::fonts::kPlainName, fake_font('r'));
  write(root_ / "app" / "share" / "bravik-software" / "fonts" / kit::fonts::kPlainName, fake_font('s'));
  // A new Loader is needed to see the added files, since a Loader searches once and keeps what it
  // found.
  kit::fonts::Loader near(sources());
  EXPECT_EQ(near.bytes()[5], 's');
}

// Eleven bytes is one short of the accepted minimum, so the file is passed over although its tag
// is right. The origin is empty for the built-in copy because no file supplied it. With neither
// source usable, the bytes are empty, which callers have to expect.
TEST_F(FontFolders, TruncatedFontIsSkippedAndTheBuiltInCopyUsed) {
  write(base_ / "fonts" / kit::fonts::kPlainName, fake_font('t', 11));
  const Bytes builtin = compress(fake_font('b'));
  kit::fonts::Loader loader(sources(builtin));
  EXPECT_EQ(loader.bytes()[5], 'b');
  EXPECT_TRUE(loader.origin().empty());
  kit::fonts::Loader nothing(sources());
  EXPECT_TRUE(nothing.bytes().empty());
}

// Each step changes one permission or owner and loads again with a new Loader. Marker 'b' means
// the file was refused and the built-in copy used; 'x' means the file was accepted.
TEST_F(FontFolders, FontsOthersCouldPlantAreSkipped) {
  const fs::path folder = base_ / "fonts";
  write(folder / kit::fonts::kPlainName, fake_font('x'));
  const Bytes builtin = compress(fake_font('b'));

  fs::permissions(folder, fs::perms::all);  // world-writable folder
  EXPECT_EQ(kit::fonts::Loader(sources(builtin)).bytes()[5], 'b');
  // The folder goes back to mode 0750, so the next refusal can only come from the file's own write
  // bit for others.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::permissions(folder / kit::fonts::kPlainName, fs::perms::owner_read | fs::perms::others_write);
  EXPECT_EQ(kit::fonts::Loader(sources(builtin)).bytes()[5], 'b');
  // With the folder at 0750 and the file at 0600 the font is accepted, which shows that the two
  // refusals above came from the modes and not from the file's content or place.
  fs::permissions(folder / kit::fonts::kPlainName, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(kit::fonts::Loader(sources(builtin)).bytes()[5], 'x');

  // Owned by another ordinary user: only root can arrange that here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // From here on the process is root, and the modes stay as they were when the file was accepted.
  // Only the file's owner differs.
  ASSERT_EQ(::chown((folder / kit::fonts::kPlainName).c_str(), 65534, 65534), 0);
  EXPECT_EQ(kit::fonts::Loader(sources(builtin)).bytes()[5], 'b');
  // Giving the file back to root leaves the folder's owner as the one thing that can cause the
  // last refusal.
  ASSERT_EQ(::chown((folder / kit::fonts::kPlainName).c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(kit::fonts::Loader(sources(builtin)).bytes()[5], 'b');
}

// The file keeps its valid tag and grows to one byte over the limit, so its size alone rules it
// out.
TEST_F(FontFolders, OversizedFileIsSkipped) {
  const fs::path file = base_ / "fonts" / kit::fonts::kPlainName;
  write(file, fake_font('o'));
  fs::resize_file(file, kit::fonts::kMaxFontBytes + 1);  // sparse
  const Bytes builtin = compress(fake_font('b'));
  kit::fonts::Loader loader(sources(builtin));
  EXPECT_EQ(loader.bytes()[5], 'b');
}

// Eight threads may all make the first call to bytes(). A search count of 1 and one shared data
// pointer show that a single thread did the work and the others received the same buffer.
TEST(FontLoader, ConcurrentFirstCallsDecodeOnce) {
  const Bytes builtin = compress(fake_font('b', 4096));
  kit::fonts::Loader loader({{}, builtin, {}});
  std::vector<const std::uint8_t*> seen(8);
  {
    // The inner scope matters: each jthread joins in its destructor, so all eight slots are filled
    // before they are compared. Every thread writes its own element, and `i` is captured by value
    // because the loop goes on changing it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = loader.bytes().data(); });
  }
  EXPECT_EQ(loader.searches(), 1);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// The size floor fails on an empty or tiny embedded copy. The check of the decoded data is fatal,
// so memcmp is not reached with an empty buffer.
TEST(FontLoader, BuiltInCopyIsTheSimplifiedChineseFace) {
  const auto compressed = kit::fonts::builtin_compressed();
  ASSERT_GT(compressed.size(), 1000000u);
  const Bytes decoded = kit::fonts::brotli_decode(compressed);
  ASSERT_TRUE(kit::fonts::is_font(decoded));
  EXPECT_EQ(std::memcmp(decoded.data(), "OTTO", 4), 0);  // CFF outlines
  EXPECT_EQ(kit::fonts::face_index(decoded), 0);
}

// A collection holds several faces, and the wanted one is not the first here: the lookup has to
// return index 2. Machines without that collection skip the test.
TEST(FontLoader, SystemCollectionFaceIsFoundByName) {
  const fs::path ttc = kit::fonts::kSystemFallback;
  if (!fs::exists(ttc)) GTEST_SKIP() << "no system CJK collection";
  kit::fonts::Loader loader({{}, {}, ttc});
  ASSERT_FALSE(loader.bytes().empty());
  EXPECT_EQ(kit::fonts::face_index(loader.bytes()), 2);
}

// The result is a list of first and last pairs closed by a single 0, hence the odd length. A
// character that occurs in two texts, as 关 does, needs no second pair.
TEST(FontInstall, GlyphRangesOfTheTextsInUse) {
  const std::string_view texts[] = {"abc 关闭", "Закрыть", "关"};
  const auto ranges = kit::fonts::glyph_ranges(texts);
  // Cyrillic letters and the two ideographs, each run as a pair; ASCII left out.
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back(), 0);
  EXPECT_EQ(ranges.size() % 2, 1u);
  for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) EXPECT_GE(ranges[i], 0x80);
  // Counting from the end come the terminator, the last pair's end and then its start, so size - 3
  // is where the highest run begins.
  EXPECT_EQ(ranges[ranges.size() - 3], 0x95ED);  // 闭 is the highest
}

// The install must refuse empty data before it touches the atlas, so the default font's source
// remains the only one.
TEST(FontInstall, EmptyFontDataAddsNothing) {
  ImFontAtlas atlas;
  atlas.AddFontDefault();
  EXPECT_FALSE(kit::fonts::install_cjk_fallback(&atlas, {}, {}));
  EXPECT_EQ(atlas.ConfigData.Size, 1);
}

// Two fonts of different sizes are set up before the install, which adds one source for each of
// them. The glyphs are then looked up in the second font, so a fallback merged into the first font
// alone would fail.
TEST(FontInstall, CjkGlyphsRenderFromTheFallbackSource) {
  const auto font = kit::fonts::load_cjk_font();
  ASSERT_FALSE(font.empty());
  ImFontAtlas atlas;
  ImFont* first = atlas.AddFontDefault();
  ImFontConfig second_cfg;
  second_cfg.SizePixels = 20.0f;
  ImFont* second = atlas.AddFontDefault(&second_cfg);
  const std::string_view texts[] = {"吉他和弦"};
  ASSERT_TRUE(kit::fonts::install_cjk_fallback(&atlas, font, texts));
  EXPECT_FALSE(kit::fonts::install_cjk_fallback(&atlas, font, texts));  // once per font
  // Two sources have become four, and the refused second call added none. Each fallback directly
  // follows the source it extends: 0 and 1 belong to `first`, 2 and 3 to `second`, and the
  // fallback at 3 takes over the 20 pixel size.
  ASSERT_EQ(atlas.ConfigData.Size, 4);
  EXPECT_EQ(atlas.ConfigData[1].DstFont, first);
  EXPECT_STREQ(atlas.ConfigData[1].Name, "quelm-cjk");
  EXPECT_EQ(atlas.ConfigData[3].DstFont, second);
  EXPECT_EQ(atlas.ConfigData[3].SizePixels, 20.0f);
  ASSERT_TRUE(atlas.Build());

  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &w, &h);
  // 0x5173 does not occur in `texts`, so the install itself must have added it to the ranges.
  for (ImWchar c : {ImWchar(0x5409), ImWchar(0x5173), ImWchar(0x548C)}) {  // 吉 关 (catalogue) 和
    const ImFontGlyph* g = second->FindGlyphNoFallback(c);
    ASSERT_NE(g, nullptr) << c;
    EXPECT_GT(g->X1 - g->X0, 8.0f);
    int ink = 0;
    // Texture coordinates are fractions of the atlas, so multiplying by its width and height gives
    // the glyph's pixel rectangle. Counting strong pixels there tells a drawn outline from a glyph
    // entry with an empty box.
    for (int y = static_cast<int>(g->V0 * h); y < static_cast<int>(g->V1 * h); ++y)
      for (int x = static_cast<int>(g->U0 * w); x < static_cast<int>(g->U1 * w); ++x) ink += pixels[y * w + x] > 128;
    EXPECT_GT(ink, 10) << c;
  }
  // Latin stays with the font's own source; unused ideographs are not in the atlas.
  EXPECT_NE(first->FindGlyphNoFallback('A'), nullptr);
  EXPECT_EQ(first->FindGlyphNoFallback(0x9F98), nullptr);
}

// Text a user types or sees: chord symbols with the music signs, the
// ellipsis of a menu entry, Cyrillic, Greek and Chinese names. With the
// fallback installed over the toolkit's own font, every character drawn has
// its own glyph: no quad of the drawn text shows the missing-glyph character.
TEST(FontInstall, TypedAndShownTextDrawsWithoutMissingGlyphs) {
  const std::string_view text = "C\u266Fmaj7 B\u266Dm7 C\u03947 C\u00F87 C\u00B07 Export\u2026 "
                                "\u041F\u0440\u0438\u0432\u0435\u0442 \u0393\u03B5\u03B9\u03AC "
                                "\u5409\u4ED6\u548C\u5F26 \u266E \u2206 \u2192";
  kit::test::Harness h;
  ASSERT_TRUE(kit::fonts::install_cjk_fallback(h.ctx()));
  unsigned char* pixels = nullptr;
  int w = 0, hgt = 0;
  // The harness built its atlas before the fallback was added. Asking for the pixels here, before
  // the next frame, makes the new glyphs part of it.
  h.io().Fonts->GetTexDataAsRGBA32(&pixels, &w, &hgt);
  ImFont* font = h.io().Fonts->Fonts[0];
  ASSERT_NE(font->FallbackGlyph, nullptr);

  int drawn = 0;
  // decode_next moves `pos` forward, so the loop has no step of its own. Spaces are not counted
  // because Dear ImGui emits no quad for them, and `drawn` must match the number of quads later.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = base::utf8::decode_next(text, pos);
    ASSERT_TRUE(c);
    if (*c == ' ') continue;
    ++drawn;
    EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(*c)), nullptr) << std::hex << static_cast<unsigned>(*c);
  }

  // Positions in the vertex buffer are noted on both sides of the text, since the window may have
  // put its own shapes there first. They are indices because the buffer can move as it grows.
  int begin = 0, end = 0;
  h.frame([&] {
    begin = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    end = ImGui::GetWindowDrawList()->VtxBuffer.Size;
  });
  const ImDrawList* list = h.draw_list();
  ASSERT_NE(list, nullptr);
  // The text's vertices, four per drawn glyph.
  ASSERT_EQ(end - begin, 4 * drawn);
  // The first vertex of a glyph's quad carries the glyph's U0 and V0. A quad that starts at the
  // missing-glyph character's corner is therefore that character, which is why the loop steps by
  // four.
  const ImVec2 fallback_uv(font->FallbackGlyph->U0, font->FallbackGlyph->V0);
  for (int i = begin; i < end; i += 4) {
    const ImDrawVert& v = list->VtxBuffer[i];
    EXPECT_FALSE(v.uv.x == fallback_uv.x && v.uv.y == fallback_uv.y) << "glyph " << (i - begin) / 4 << " is missing";
  }
}

TEST(FontInstall, AtlasRangesCoverTheBlocksAndTheCatalogue) {
  const std::string_view texts[] = {"\u9F8D"};  // 龍, outside the common set
  const auto ranges = kit::fonts::atlas_ranges(texts);
  ASSERT_EQ(ranges.back(), 0);
  // Both ends of a pair belong to the range. The loop condition stops before the closing 0, which
  // has no partner.
  auto covered = [&](unsigned c) {
    for (std::size_t i = 0; i + 1 < ranges.size(); i += 2)
      if (ranges[i] <= c && c <= ranges[i + 1]) return true;
    return false;
  };
  // Compares each start with the end of the pair before it. The extra 1 rejects ranges that merely
  // touch: after a pair ending at 0x45, one starting at 0x46 fails because the two should be a
  // single range.
  for (std::size_t i = 2; i + 1 < ranges.size(); i += 2) EXPECT_GT(ranges[i], ranges[i - 1] + 1u);  // sorted, merged
  for (unsigned c : {0x41u, 0xE9u, 0x152u, 0x394u, 0x3C9u, 0x416u, 0x2026u, 0x2192u, 0x266Du, 0x266Eu, 0x266Fu,
                     0x2206u, 0x5409u, 0x4ED6u, 0x9F8Du, 0x3002u})
    EXPECT_TRUE(covered(c)) << std::hex << c;
  EXPECT_FALSE(covered(0x9F98u));  // an uncommon ideograph no text uses
  EXPECT_FALSE(covered(0x10u));
}

}  // namespace
