/*
 * Finds fallback fonts and merges them into the fonts of an ImGui atlas, so that characters the
 * main font lacks can still have glyphs. The CJK font is searched once per process: in resource
 * folders near the program, then in the built-in compressed bytes, then at a system path. The
 * Latin one comes from built-in bytes alone. The context overload of install_cjk_fallback loads
 * both, and add_fallback extends the atlas's source list and leaves the texture to be rebuilt. The
 * atlas keeps plain pointers, so the bytes loaded here and the ranges live in statics.
 * Installation belongs outside a frame.
 */
#include "kit/fonts.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>

#include <brotli/decode.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include "base/utf8.hpp"
#include "kit/catalog.hpp"

extern "C" const unsigned char quelm_cjk_font_br_begin[];
extern "C" const unsigned char quelm_cjk_font_br_end[];
extern "C" const unsigned char quelm_latin_font_br_begin[];
extern "C" const unsigned char quelm_latin_font_br_end[];

namespace kit::fonts {
namespace fs = std::filesystem;
namespace {

// Owned by us or by root, and writable by nobody else.
bool trusted(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// stat follows a symbolic link, so owner and mode are those of the folder it points to.
bool trusted_dir(const fs::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted(st);
}

// The whole file, when it is a trusted regular file within the size limit.
std::optional<std::vector<std::uint8_t>> read_trusted(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  struct stat st {};
  // The checks look at the open descriptor, not the name, so they hold for the very file that is
  // read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxFontBytes) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      // An error or an early end leaves done short of the size, and the partial data is dropped
      // below.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == data.size()) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// The trusted candidate's font bytes, decoded when its extension is "br".
std::optional<std::vector<std::uint8_t>> try_candidate(const fs::path& file) {
  auto data = read_trusted(file);
  if (!data) return std::nullopt;
  if (file.extension() == ".br") {
    std::vector<std::uint8_t> decoded = brotli_decode(*data);
    if (decoded.empty()) return std::nullopt;
    data = std::move(decoded);
  }
  if (!is_font(*data)) return std::nullopt;
  return data;
}

// Each folder of `relative` below `level` must be trusted, as must the level.
bool trusted_path(const fs::path& level, std::string_view relative) {
  if (!trusted_dir(level)) return false;
  fs::path dir = level;
  // Walks down folder by folder: for a/b under level it checks level/a and then level/a/b, and one
  // failure rejects the whole path.
  for (const fs::path& part : fs::path(relative)) {
    dir /= part;
    if (!trusted_dir(dir)) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

constexpr const char* kCjkName = "quelm-cjk";
constexpr const char* kLatinName = "quelm-latin";

// Merges `font` into every font of the atlas that has no source named `name`,
// right after the font's own sources (before a CJK source already there), so
// that they keep priority. The atlas must outlive neither `font` nor `ranges`.
bool add_fallback(ImFontAtlas* atlas, std::span<const std::uint8_t> font, const char* name, const ImWchar* ranges,
                  int face) {
  bool added = false;
  for (ImFont* dst : atlas->Fonts) {
    int after = -1;
    bool present = false;
    float size = 0.0f;
    for (int i = 0; i < atlas->ConfigData.Size; ++i) {
      const ImFontConfig& cfg = atlas->ConfigData[i];
      if (cfg.DstFont != dst) continue;
      if (after < 0) size = cfg.SizePixels;
      if (std::strcmp(cfg.Name, name) == 0) present = true;
      // Ends at the last source that is not the CJK one. With the sources main and quelm-cjk,
      // after is 0 and the Latin font goes in at index 1, before the CJK.
      if (std::strcmp(cfg.Name, kCjkName) != 0) after = i;
    }
    // A font without sources other than the CJK one is left alone, and so is one that already has
    // this fallback, so a repeated install adds nothing.
    if (after < 0 || present) continue;
    ImFontConfig cfg;
    cfg.FontData = const_cast<std::uint8_t*>(font.data());
    cfg.FontDataSize = static_cast<int>(font.size());
    // The bytes stay with the caller: the atlas neither copies nor frees them, so they must remain
    // valid as long as it may rebuild.
    cfg.FontDataOwnedByAtlas = false;
    cfg.FontNo = face;
    cfg.SizePixels = size;
    cfg.MergeMode = true;
    cfg.DstFont = dst;
    cfg.GlyphRanges = ranges;
    cfg.OversampleH = 1;
    cfg.OversampleV = 1;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s", name);
    atlas->ConfigData.insert(atlas->ConfigData.begin() + after + 1, cfg);
    added = true;
  }
  if (!added) return false;
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  // The old texture no longer fits the source list; dropping it makes the atlas build again, now
  // with the FreeType builder.
  atlas->ClearTexData();
  atlas->TexReady = false;
  return true;
}

constexpr auto kCoverageRanges = [] {
  // One pair per entry plus a last element that stays 0, the end mark ImGui expects.
  std::array<ImWchar, std::size(kCoverage) * 2 + 1> r{};
  for (std::size_t i = 0; i < std::size(kCoverage); ++i) {
    r[2 * i] = kCoverage[i].first;
    r[2 * i + 1] = kCoverage[i].last;
  }
  return r;
}();

}  // namespace

// Checks only the length and the four-byte tag at the start; a damaged font with a known tag
// passes.
bool is_font(std::span<const std::uint8_t> b) {
  if (b.size() <= 11) return false;
  static constexpr std::uint8_t kTags[][4] = {{0, 1, 0, 0}, {'O', 'T', 'T', 'O'}, {'t', 'r', 'u', 'e'}, {'t', 't', 'c', 'f'}};
  for (const auto& tag : kTags)
    if (std::memcmp(b.data(), tag, 4) == 0) return true;
  return false;
}

std::span<const std::uint8_t> builtin_compressed() {
  return {quelm_cjk_font_br_begin, static_cast<std::size_t>(quelm_cjk_font_br_end - quelm_cjk_font_br_begin)};
}

// Decodes in chunks of 64 KiB and returns an empty vector on failure: no decoder, more than
// max_bytes of output, or damaged or cut-off input.
std::vector<std::uint8_t> brotli_decode(std::span<const std::uint8_t> input, std::size_t max_bytes) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return {};
  std::vector<std::uint8_t> out;
  out.reserve(std::min<std::size_t>(std::size_t{16} << 20, max_bytes));
  const std::uint8_t* next_in = input.data();
  std::size_t avail_in = input.size();
  std::uint8_t chunk[1 << 16];
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  bool failed = false;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = sizeof chunk - avail_out;
    // Tested before the append, so out does not grow beyond the limit.
    if (out.size() + produced > max_bytes) {
      failed = true;
      break;
    }
    out.insert(out.end(), chunk, chunk + produced);
  }
  BrotliDecoderDestroyInstance(state);
  if (failed || result != BROTLI_DECODER_RESULT_SUCCESS) return {};
  return out;
}

std::vector<fs::path> program_bases() {
  std::vector<fs::path> bases;
  Dl_info info{};
  // For the main program dladdr may report the name it was started by, which
  // can be relative to some working folder: only an absolute name counts.
  if (::dladdr(reinterpret_cast<void*>(&program_bases), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    std::error_code ec;
    fs::path module = fs::canonical(info.dli_fname, ec);
    if (!ec) bases.push_back(module.parent_path());
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    const fs::path dir = exe.parent_path();
    // When this code is linked into the program itself, both lookups can give the same folder,
    // which needs to be searched only once.
    if (std::none_of(bases.begin(), bases.end(), [&](const fs::path& b) { return same_path(b, dir); }))
      bases.push_back(dir);
  }
  return bases;
}

// call_once lets one thread search while others wait. The span is empty when nothing was found and
// points into the Loader, which must outlive it.
std::span<const std::uint8_t> Loader::bytes() {
  std::call_once(once_, [this] { search(); });
  return bytes_;
}

void Loader::search() {
  ++searches_;
  for (const fs::path& base : sources_.bases) {
    fs::path level = base;
    // Covers the base itself and up to five folders above it.
    for (int depth = 0; depth < 6; ++depth) {
      for (std::string_view folder : kResourceFolders) {
        if (!trusted_path(level, folder)) continue;
        for (std::string_view name : {kCompressedName, kPlainName}) {
          const fs::path file = level / folder / name;
          if (auto data = try_candidate(file)) {
            bytes_ = std::move(*data);
            origin_ = file;
            return;
          }
        }
      }
      if (!level.has_relative_path()) break;  // at the root
      level = level.parent_path();
    }
  }
  if (!sources_.builtin.empty()) {
    std::vector<std::uint8_t> decoded = brotli_decode(sources_.builtin);
    // origin_ stays untouched here, as built-in bytes come from no file. A usable built-in font
    // ends the search before the system path.
    if (is_font(decoded)) {
      bytes_ = std::move(decoded);
      return;
    }
  }
  if (!sources_.system_fallback.empty() && trusted_dir(sources_.system_fallback.parent_path())) {
    if (auto data = try_candidate(sources_.system_fallback)) {
      bytes_ = std::move(*data);
      origin_ = sources_.system_fallback;
    }
  }
}

std::span<const std::uint8_t> load_cjk_font() {
  // The static lives until the program ends, so the span can be given to atlases that do not own
  // their data.
  static Loader loader(Sources{program_bases(), builtin_compressed(), kSystemFallback});
  return loader.bytes();
}

int face_index(std::span<const std::uint8_t> bytes) {
  // Only a collection holds several faces; other fonts use face 0, which is also the answer when
  // no family name matches below.
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "ttcf", 4) != 0) return 0;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return 0;
  int found = 0;
  FT_Face face = nullptr;
  FT_Long count = 0;
  // Index -1 selects no particular face and is used to read how many there are.
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), -1, &face) == 0) {
    count = face->num_faces;
    FT_Done_Face(face);
  }
  for (FT_Long i = 0; i < count; ++i) {
    if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), i, &face) != 0) continue;
    const bool match = face->family_name != nullptr && std::string_view(face->family_name) == "Noto Sans CJK SC";
    FT_Done_Face(face);
    if (match) {
      found = static_cast<int>(i);
      break;
    }
  }
  FT_Done_FreeType(library);
  return found;
}

// Turns texts into ImGui range pairs: U+4E00, U+4E01 and U+4E03 give 4E00, 4E01, 4E03, 4E03 and
// the closing 0. The sorted set removes duplicates and puts neighbours side by side.
std::vector<std::uint16_t> glyph_ranges(std::span<const std::string_view> texts) {
  std::set<char32_t> used;
  for (std::string_view text : texts) {
    for (std::size_t pos = 0; pos < text.size();) {
      const auto c = base::utf8::decode_next(text, pos);
      if (!c) {
        // The for has no step of its own, so a byte that does not decode must be passed here or
        // the loop could stay on it.
        ++pos;
        continue;
      }
      // ASCII is left out, and code points above FFFF do not fit the 16-bit ranges.
      if (*c >= 0x80 && *c <= 0xFFFF) used.insert(*c);
    }
  }
  std::vector<std::uint16_t> ranges;
  for (auto it = used.begin(); it != used.end();) {
    const char32_t first = *it;
    char32_t last = first;
    for (++it; it != used.end() && *it == last + 1; ++it) last = *it;
    ranges.push_back(static_cast<std::uint16_t>(first));
    ranges.push_back(static_cast<std::uint16_t>(last));
  }
  ranges.push_back(0);
  return ranges;
}

std::vector<std::uint16_t> atlas_ranges(std::span<const std::string_view> texts) {
  // One flag per 16-bit code point, so overlapping sources merge into ranges without duplicates.
  std::vector<bool> used(0x10000, false);
  auto add = [&](unsigned first, unsigned last) {
    for (unsigned c = first; c <= last && c <= 0xFFFF; ++c) used[c] = true;
  };
  for (const CodeRange& r : kCoverage) add(r.first, r.last);
  ImFontAtlas scratch;
  for (const ImWchar* r = scratch.GetGlyphRangesChineseSimplifiedCommon(); r[0] != 0 && r[1] != 0; r += 2) add(r[0], r[1]);
  std::vector<std::string_view> all(texts.begin(), texts.end());
  for (const CatalogOverlay& overlay : i18n::kit_overlays())
    for (const CatalogEntry& e : overlay.table) all.push_back(e.text);
  for (const CatalogEntry& e : i18n::kit_defaults()) all.push_back(e.text);
  const std::vector<std::uint16_t> from_texts = glyph_ranges(all);
  for (std::size_t i = 0; i + 1 < from_texts.size(); i += 2) add(from_texts[i], from_texts[i + 1]);

  std::vector<std::uint16_t> ranges;
  // Starts at 1, as a 0 inside the list would end it. The counter is wider than 16 bits, so a run
  // up to FFFF stops at 0x10000 instead of wrapping.
  for (unsigned c = 1; c < 0x10000;) {
    if (!used[c]) {
      ++c;
      continue;
    }
    const unsigned first = c;
    while (c < 0x10000 && used[c]) ++c;
    ranges.push_back(static_cast<std::uint16_t>(first));
    ranges.push_back(static_cast<std::uint16_t>(c - 1));
  }
  ranges.push_back(0);
  return ranges;
}

bool install_cjk_fallback(ImFontAtlas* atlas, std::span<const std::uint8_t> font, std::span<const std::string_view> texts) {
  static_assert(sizeof(ImWchar) == sizeof(std::uint16_t));
  if (font.empty() || atlas == nullptr || atlas->Fonts.empty()) return false;
  IM_ASSERT(!atlas->Locked && "install the CJK fallback outside a frame");

  // The atlas keeps a pointer to the ranges until it is rebuilt: they live
  // for the rest of the process, as the font data does.
  static std::mutex ranges_mutex;
  static std::deque<std::vector<std::uint16_t>> kept_ranges;
  const ImWchar* ranges = nullptr;
  {
    std::lock_guard lock(ranges_mutex);
    // Each call adds a vector and none is removed, so pointers given to an atlas earlier stay
    // valid.
    kept_ranges.push_back(atlas_ranges(texts));
    ranges = reinterpret_cast<const ImWchar*>(kept_ranges.back().data());
  }

  return add_fallback(atlas, font, kCjkName, ranges, face_index(font));
}

std::span<const std::uint8_t> builtin_latin_compressed() {
  return {quelm_latin_font_br_begin, static_cast<std::size_t>(quelm_latin_font_br_end - quelm_latin_font_br_begin)};
}

std::span<const std::uint8_t> load_latin_font() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> decoded = brotli_decode(builtin_latin_compressed());
    if (!is_font(decoded)) decoded.clear();
    return decoded;
  }();
  return bytes;
}

bool install_latin_fallback(ImFontAtlas* atlas, std::span<const std::uint8_t> font) {
  if (font.empty() || atlas == nullptr || atlas->Fonts.empty()) return false;
  IM_ASSERT(!atlas->Locked && "install the fallback fonts outside a frame");
  return add_fallback(atlas, font, kLatinName, kCoverageRanges.data(), 0);
}

bool install_cjk_fallback(ImGuiContext* ctx, std::span<const std::string_view> texts) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  // The result of the Latin install is dropped; the return value speaks for the CJK font alone,
  // and is also false when every font already had it.
  install_latin_fallback(ctx->IO.Fonts, load_latin_font());
  return install_cjk_fallback(ctx->IO.Fonts, load_cjk_font(), texts);
}

}  // namespace kit::fonts
