#pragma once
// The CJK fallback font: Noto Sans CJK SC Regular, found beside the program
// (plain or Brotli-compressed), else the compressed copy carried in the
// executable, else the system's collection; loaded once per process and added
// to the font atlas as the last source of every font.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

struct ImGuiContext;
struct ImFontAtlas;

namespace kit::fonts {

inline constexpr std::string_view kCompressedName = "NotoSansCJKsc-Regular.otf.br";
inline constexpr std::string_view kPlainName = "NotoSansCJKsc-Regular.otf";
inline constexpr std::string_view kResourceFolders[] = {"share/bravik-software/fonts", "Resources/fonts",
                                                        "resources/fonts", "fonts"};
inline constexpr const char* kSystemFallback = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
// Files and decoded fonts above this size are refused.
inline constexpr std::size_t kMaxFontBytes = std::size_t{64} << 20;

// Longer than 11 bytes and starting with a TrueType, OpenType (CFF),
// Apple TrueType or collection tag.
bool is_font(std::span<const std::uint8_t> bytes);

// The Brotli-compressed copy in the executable.
std::span<const std::uint8_t> builtin_compressed();

// Brotli-decodes `input`; empty on a bad stream or when the output would
// exceed max_bytes.
std::vector<std::uint8_t> brotli_decode(std::span<const std::uint8_t> input, std::size_t max_bytes = kMaxFontBytes);

struct Sources {
  std::vector<std::filesystem::path> bases;  // searched with up to five ancestors each
  std::span<const std::uint8_t> builtin;     // compressed
  std::filesystem::path system_fallback;
};

// Where the running program lives: the directory of the module holding the
// kit, then that of the executable when it differs.
std::vector<std::filesystem::path> program_bases();

// Finds and decodes the font on first use; concurrent first calls wait for
// the one search. Folders or files that another user could change (writable
// by group or others, or owned by a user other than us and root) are skipped.
class Loader {
public:
  explicit Loader(Sources sources) : sources_(std::move(sources)) {}
  std::span<const std::uint8_t> bytes();
  // Where the bytes came from: a file, or empty for the built-in copy.
  const std::filesystem::path& origin() { (void)bytes(); return origin_; }
  int searches() const { return searches_; }

private:
  void search();
  Sources sources_;
  std::once_flag once_;
  std::vector<std::uint8_t> bytes_;
  std::filesystem::path origin_;
  int searches_ = 0;
};

// The process-wide font data (empty when every source failed).
std::span<const std::uint8_t> load_cjk_font();

// The face of Noto Sans CJK SC within a collection (0 for a single font).
int face_index(std::span<const std::uint8_t> bytes);

// The blocks a user of the program can type or see, whatever the catalogue
// holds: Basic Latin, Latin-1 Supplement, Latin Extended-A, Greek, Cyrillic,
// General Punctuation, Arrows, the signs chord symbols use (∅ ∆ beside the
// Greek Δ, Latin-1's ø and °) and the music signs ♭ ♮ ♯.
struct CodeRange {
  char16_t first;
  char16_t last;
};
inline constexpr CodeRange kCoverage[] = {
    {0x0020, 0x007E}, {0x00A0, 0x00FF}, {0x0100, 0x017F}, {0x0370, 0x03FF}, {0x0400, 0x04FF},
    {0x2000, 0x206F}, {0x2190, 0x21FF}, {0x2205, 0x2206}, {0x266D, 0x266F},
};

// Dear ImGui's own font covers only Latin-1. The kit therefore carries Noto
// Sans Regular (Brotli-compressed in the executable) as a second fallback,
// named "quelm-latin", placed after each font's own sources and before the
// CJK font: Latin Extended-A, Greek, Cyrillic and General Punctuation come
// from it, and what it lacks (arrows, music signs, ideographs) from the CJK
// font.
std::span<const std::uint8_t> builtin_latin_compressed();
// The decoded Latin fallback, once per process (empty on a bad copy).
std::span<const std::uint8_t> load_latin_font();
// Adds `font` as "quelm-latin" to every font of the atlas that lacks it, with
// the glyphs of kCoverage. Returns whether it was added anywhere.
bool install_latin_fallback(ImFontAtlas* atlas, std::span<const std::uint8_t> font);

// Adds the font, named "quelm-cjk", as the lowest-priority source of every
// font in the context's atlas, with the glyphs of `atlas_ranges`; switches the
// atlas to the FreeType rasteriser. Call outside a frame, then rebuild the
// atlas texture. Empty font data adds nothing. Returns whether the font was
// added.
// The context form adds the Latin fallback first, then the CJK font.
bool install_cjk_fallback(ImGuiContext* ctx, std::span<const std::string_view> texts = {});
bool install_cjk_fallback(ImFontAtlas* atlas, std::span<const std::uint8_t> font,
                          std::span<const std::string_view> texts);

// The glyph ranges (pairs, zero-terminated) of the code points from U+0080
// up that the texts use.
std::vector<std::uint16_t> glyph_ranges(std::span<const std::string_view> texts);

// What the fallback source covers (pairs in ascending order, zero-terminated):
// kCoverage, Dear ImGui's common Simplified Chinese set, every character of
// the kit's catalogue and of `texts`.
std::vector<std::uint16_t> atlas_ranges(std::span<const std::string_view> texts);

}  // namespace kit::fonts
