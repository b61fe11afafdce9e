/*
 * Checks how recordings and files get their identity and how a scene's sample table is laid out.
 * Recordings are hashed over their header and samples, the registry gives each distinct content an
 * index in order of arrival, and write_table appends the entries in that order. Files are hashed
 * in chunks, and only regular ones are accepted. Several tests compare exact digests, byte offsets
 * and error texts, so a change of format shows up here.
 */
#include "synth/scene/assets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using synth::SceneAssetRegistry;
using synth::SceneBuffer;
using synth::SceneError;
using synth::sample::SampleAsset;
using synth::sample::SharedSampleAsset;

// The two planes may differ in length; some tests rely on that to tell records apart.
std::shared_ptr<SampleAsset> assets_recording(std::uint32_t rate, std::vector<float> left, std::vector<float> right) {
  auto asset = std::make_shared<SampleAsset>();
  asset->sample_rate = rate;
  asset->left = std::move(left);
  asset->right = std::move(right);
  return asset;
}

// Writes the high half of each byte first, so 0x2c becomes "2c".
std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Reads width bytes, lowest first: 02 00 00 00 gives 2. The width may be at most 8, and the caller
// must have checked that the buffer reaches at + width.
std::uint64_t le_at(const SceneBuffer& b, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{b[at + i]} << (8 * i);
  return value;
}

// The fixed digests pin the exact bytes that go into the hash; changing their order or width would
// give existing recordings a new identity.
TEST(SampleIdentity, DigestOfTagHeaderAndSamples) {
  EXPECT_EQ(hex(synth::scene_assets::hash_sample(*assets_recording(48000, {}, {}))),
            "2c778b127d61b1d330880d726d68a239603f63a4f6bee92f796588948e8f2447");
  EXPECT_EQ(hex(synth::scene_assets::hash_sample(*assets_recording(44100, {0.5f, -0.5f}, {0.25f, 1.0f}))),
            "5726765790d4c0b9e570414962fd380fbd4e3e00525a3a6037afb621ce6987dd");
  // The planes are told apart by the frame count in the header.
  EXPECT_NE(synth::scene_assets::hash_sample(*assets_recording(44100, {0.5f}, {-0.5f, 0.25f, 1.0f})),
            synth::scene_assets::hash_sample(*assets_recording(44100, {0.5f, -0.5f}, {0.25f, 1.0f})));
}

TEST(SampleAssetTable, CountThenEachSampleInIndexOrder) {
  SceneAssetRegistry registry;
  SceneBuffer empty_table;
  ASSERT_TRUE(registry.write_table(empty_table));
  EXPECT_EQ(empty_table, (SceneBuffer{0, 0, 0, 0}));

  const auto silent = assets_recording(48000, {}, {});
  const auto tone = assets_recording(44100, {0.5f, -0.5f}, {0.25f, 1.0f});
  ASSERT_EQ(registry.register_sample(silent), 0u);
  ASSERT_EQ(registry.register_sample(tone), 1u);
  // The byte already in the buffer shows that write_table appends instead of replacing, and it
  // moves each offset below up by one.
  SceneBuffer table = {0xEE};
  ASSERT_TRUE(registry.write_table(table));
  // One byte was there before and the count takes 4. Each entry has 44 bytes: 32 of digest, 4 of
  // rate and 8 of frame count. The tone adds 16 for its four floats, 109 in all.
  ASSERT_EQ(table.size(), 1u + 4u + 44u + 44u + 16u);
  EXPECT_EQ(le_at(table, 1, 4), 2u);
  const auto silent_id = synth::scene_assets::hash_sample(*silent);
  EXPECT_TRUE(std::equal(silent_id.begin(), silent_id.end(), table.begin() + 5));
  // The first entry starts at 5, so its rate is at 5 + 32 = 37 and its frame count at 41. It has
  // no samples, and the next entry starts at 49.
  EXPECT_EQ(le_at(table, 37, 4), 48000u);
  EXPECT_EQ(le_at(table, 41, 8), 0u);
  const auto tone_id = synth::scene_assets::hash_sample(*tone);
  EXPECT_TRUE(std::equal(tone_id.begin(), tone_id.end(), table.begin() + 49));
  EXPECT_EQ(le_at(table, 81, 4), 44100u);
  EXPECT_EQ(le_at(table, 85, 8), 2u);
  const float words[] = {0.5f, -0.5f, 0.25f, 1.0f};
  // Samples follow their entry's header directly, the left plane before the right. They are
  // compared as bit patterns, so no rounding can hide a difference.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(le_at(table, 93 + 4 * i, 4), std::bit_cast<std::uint32_t>(words[i]));
}

TEST(SampleAssetRegistry, SharedAndEqualRecordsShareAnIndex) {
  SceneAssetRegistry registry;
  const auto a = assets_recording(44100, {0.5f, -0.5f}, {0.25f, 1.0f});
  const auto b = assets_recording(44100, {0.5f, -0.5f}, {0.25f, 1.0f});
  const auto c = assets_recording(44100, {0.5f, -0.5f}, {0.25f});
  EXPECT_EQ(registry.register_sample(a), 0u);
  // b is a separate object with the content of a, so it is found by its digest and gets the same
  // index. c lacks one right sample and counts as new.
  EXPECT_EQ(registry.register_sample(b), 0u);
  EXPECT_EQ(registry.register_sample(c), 1u);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.index_of(b), 0u);
  EXPECT_EQ(registry.index_of(c), 1u);

  // Equal content alone does not make a record known.
  const auto unregistered = assets_recording(44100, {0.5f, -0.5f}, {0.25f, 1.0f});
  EXPECT_EQ(registry.index_of(unregistered).error(), SceneError::noncanonical());
  EXPECT_EQ(display_text(registry.index_of(nullptr).error()), "invalid or noncanonical scene file");
  EXPECT_EQ(registry.register_sample(nullptr).error(), SceneError::noncanonical());

  // A record seen before answers from the record map without hashing: its
  // content changed behind the registry's back is not looked at again.
  a->sample_rate = 8000;
  EXPECT_EQ(registry.register_sample(a), 0u);
  // A fresh record with the content a has now gets a new index, so the change to a did not alter
  // what index 0 stands for.
  EXPECT_EQ(registry.register_sample(assets_recording(8000, {0.5f, -0.5f}, {0.25f, 1.0f})), 2u);

  // Recordings with empty left planes are still different records.
  EXPECT_EQ(registry.register_sample(assets_recording(48000, {}, {1.0f})), 3u);
  // Differs from the record before it only in the rate, and from the one after it only in the
  // right plane.
  EXPECT_EQ(registry.register_sample(assets_recording(44100, {}, {1.0f})), 4u);
  EXPECT_EQ(registry.register_sample(assets_recording(44100, {}, {})), 5u);
}

TEST(SampleAssetRegistry, HoldsAtMost65535Samples) {
  SceneAssetRegistry registry;
  // The rate doubles as a serial number: it makes each empty recording's content different, so
  // each takes an index of its own.
  for (std::uint32_t i = 0; i < 65534; ++i) ASSERT_EQ(registry.register_sample(assets_recording(i, {}, {})), i);
  EXPECT_EQ(registry.register_sample(assets_recording(65534, {}, {})), 65534u);
  const SharedSampleAsset one_more = assets_recording(65535, {}, {});
  const auto refused = registry.register_sample(one_more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()), "scene exceeds its bounded document/assets/notes limit");
  EXPECT_EQ(registry.size(), 65535u);
  // A refused record leaves no trace: it is not remembered as known.
  EXPECT_FALSE(registry.index_of(one_more));
  // Known content is still found at the limit.
  EXPECT_EQ(registry.register_sample(assets_recording(7, {}, {})), 7u);
}

// A folder per test, removed afterwards.
class Folder {
 public:
  Folder() {
    // mkdtemp replaces the X's in place, so the pattern must be a writable string, and it holds
    // the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "tavrino-assets-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Folder() {
    // The overload with an error code is used because a destructor must not throw. Links inside
    // the folder are removed without touching what they point to.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream is closed when the function returns, so the bytes are written out before a test
// hashes the file.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(FileDigest, WholeFileInChunks) {
  const Folder dir;
  write_file(dir / "empty", "");
  const auto empty = synth::scene_assets::hash_file(dir / "empty");
  ASSERT_TRUE(empty) << display_text(empty.error());
  EXPECT_EQ(hex(empty->sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->size, 0u);

  // Two whole chunks and a part of one.
  std::string bytes(2 * synth::scene_assets::kFileChunkBytes + 5, '\0');
  // i * 7 alone would repeat every 256 bytes once cut to a char. Adding i / 251 breaks that short
  // cycle, which helps a repeated or misplaced chunk to show in the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  write_file(dir / "data", bytes);
  const auto digest = synth::scene_assets::hash_file(dir / "data");
  ASSERT_TRUE(digest) << display_text(digest.error());
  EXPECT_EQ(hex(digest->sha256), base::sha256_hex(bytes));
  EXPECT_EQ(digest->size, bytes.size());

  // Through a link to a regular file.
  fs::create_symlink(dir / "data", dir / "link");
  EXPECT_EQ(synth::scene_assets::hash_file(dir / "link"), digest);
}

// Only regular files are read: a FIFO without a writer, an endless device
// and a folder are refused at once with the system's text for the path.
TEST(FileDigest, AnythingButARegularFileIsAnIoError) {
  const Folder dir;
  // A blocking open for reading would wait here for a writer that never comes, so the test would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero-link");
  struct Case {
    fs::path path;
    std::string text;
  };
  // The text quotes the path as the caller gave it: for zero-link that is the link, not /dev/zero.
  const auto at = [](const fs::path& path) { return " at path \"" + path.string() + "\""; };
  const Case cases[] = {
      {dir / "fifo", "Invalid argument (os error 22)" + at(dir / "fifo")},
      {"/dev/zero", "Invalid argument (os error 22)" + at("/dev/zero")},
      {dir / "zero-link", "Invalid argument (os error 22)" + at(dir / "zero-link")},
      {dir.path(), "Is a directory (os error 21)" + at(dir.path())},
      {dir / "missing", "No such file or directory (os error 2)" + at(dir / "missing")},
  };
  for (const Case& c : cases) {
    const auto digest = synth::scene_assets::hash_file(c.path);
    ASSERT_FALSE(digest) << c.path;
    EXPECT_EQ(digest.error().kind, SceneError::Kind::Io) << c.path;
    EXPECT_EQ(display_text(digest.error()), c.text);
  }
}

TEST(SampleAssetTable, EndsExactlyAtTheSceneLimitOrFails) {
  SceneAssetRegistry registry;
  ASSERT_TRUE(registry.register_sample(assets_recording(48000, {}, {})));
  // The table is 48 bytes: the count and one 44-byte entry.
  SceneBuffer buffer;
  buffer.reserve(synth::SCENE_BUFFER_LIMIT);
  // Leaves room for exactly 48 bytes, so the table may fill the buffer up to the limit itself.
  buffer.resize(synth::SCENE_BUFFER_LIMIT - 48);
  ASSERT_TRUE(registry.write_table(buffer));
  EXPECT_EQ(buffer.size(), synth::SCENE_BUFFER_LIMIT);

  // Now 47 bytes are free. Count, digest and rate take 4 + 32 + 4 = 40, and the remaining 7 cannot
  // hold the 8-byte frame count. The 40 bytes stay in the buffer after the failure, so a caller
  // must not treat it as unchanged.
  buffer.resize(synth::SCENE_BUFFER_LIMIT - 47);
  const auto refused = registry.write_table(buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SceneError::limit());
  // The count, the identity and the rate went in; the frame count did not fit.
  EXPECT_EQ(buffer.size(), synth::SCENE_BUFFER_LIMIT - 7);
}

}  // namespace
