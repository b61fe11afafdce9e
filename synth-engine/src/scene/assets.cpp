/*
 * Identifies recordings by a SHA-256 digest of their content and gives each distinct content a
 * small index. A writer first registers its samples, then writes the table in index order, and
 * later looks indices up to refer back to that table. The registry keeps two maps over one list:
 * by record address, which avoids hashing again, and by content, which merges equal recordings.
 * Files are hashed separately, as raw bytes read in chunks.
 */
#include "synth/scene/assets.hpp"

#include <bit>
#include <cerrno>
#include <span>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/sha256.hpp"

namespace synth {

namespace {

// Hashed ahead of the sample data, so changing this text changes the identity of every sample.
constexpr std::string_view kDomainTag = "bravik-planar-pcm-v1";

// Takes bytes by shifting, lowest first, so the digest does not depend on the host's byte order: a
// 32-bit 0x01020304 is hashed as 04 03 02 01.
template <class T>
void put_le(base::Sha256& digest, T value) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.update(std::span<const std::uint8_t>(bytes));
}

// Both branches hash the same byte sequence; a little-endian host can pass its memory straight
// through. Samples are hashed by bit pattern, so 0.0 and -0.0 give different digests.
void put_plane(base::Sha256& digest, std::span<const float> plane) {
  if constexpr (std::endian::native == std::endian::little) {
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(plane.data()), plane.size_bytes()));
  } else {
    std::array<std::uint8_t, 4096> chunk{};
    std::size_t used = 0;
    for (const float sample : plane) {
      const auto bits = std::bit_cast<std::uint32_t>(sample);
      for (std::size_t i = 0; i < 4; ++i) chunk[used++] = static_cast<std::uint8_t>(bits >> (8 * i));
      // The chunk holds exactly 1024 four-byte samples, so it fills on a sample boundary and the
      // equality test cannot be stepped over.
      if (used == chunk.size()) {
        digest.update(std::span<const std::uint8_t>(chunk));
        used = 0;
      }
    }
    digest.update(std::span<const std::uint8_t>(chunk.data(), used));
  }
}

// The text of a refused open: the reader's own for a missing path or a
// system failure; for what is not a regular file (or was swapped for
// something else after the check), the system's text for a folder or for an
// invalid argument.
std::string open_error_text(const base::fs::ReadError& error, const std::filesystem::path& path) {
  if (!error.text.empty()) return error.text;
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing; it then yields false and the
  // text is the one for an invalid argument.
  const bool folder = error.failure == base::fs::ReadFailure::NotRegular && std::filesystem::is_directory(path, ec);
  return base::fs::error_at(folder ? EISDIR : EINVAL, path);
}

SceneError limit() { return SceneError::limit(); }

}  // namespace

namespace scene_assets {

// The field order and widths are part of the identity. The rate and frame count go in before the
// planes, so equal sample data at another rate gets another digest.
SampleContentIdentity hash_sample(const sample::SampleAsset& sample) {
  base::Sha256 digest;
  digest.update(std::span<const char>(kDomainTag));
  put_le<std::uint8_t>(digest, 0);
  put_le<std::uint32_t>(digest, sample.sample_rate);
  put_le<std::uint64_t>(digest, sample.frame_count());
  put_plane(digest, sample.left);
  put_plane(digest, sample.right);
  return digest.finish();
}

// Hashes what is actually read instead of trusting a size asked for beforehand, so the returned
// size and digest describe the same bytes.
std::expected<FileDigest, SceneError> hash_file(const std::filesystem::path& path) {
  auto opened = base::fs::open_regular(path);
  if (!opened) return std::unexpected(SceneError::io(open_error_text(opened.error(), path)));
  const int fd = opened->file.get();
  std::vector<char> chunk(kFileChunkBytes);
  base::Sha256 digest;
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // An interrupted read consumed nothing, so it is simply tried again; a short read needs no
      // special case because only n bytes are hashed and counted.
      if (errno == EINTR) continue;
      return std::unexpected(SceneError::io(base::fs::error_at(errno, path)));
    }
    if (n == 0) break;
    if (__builtin_add_overflow(size, static_cast<std::uint64_t>(n), &size)) return std::unexpected(limit());
    digest.update(std::span<const char>(chunk.data(), static_cast<std::size_t>(n)));
  }
  return FileDigest{digest.finish(), size};
}

}  // namespace scene_assets

// Returns the index of the sample's content, adding an entry only for new content. If A is
// registered first it gets 0; B, another record with equal content, also gets 0; a different C
// gets 1.
std::expected<std::uint32_t, SceneError> SceneAssetRegistry::register_sample(const sample::SharedSampleAsset& sample) {
  if (!sample) return std::unexpected(SceneError::noncanonical());
  if (const auto known = by_record_.find(sample.get()); known != by_record_.end()) return known->second.index;
  const SampleContentIdentity identity = scene_assets::hash_sample(*sample);
  if (const auto equal = by_content_.find(identity); equal != by_content_.end()) {
    // Remembers this record too, so its next registration skips the hash and index_of can find it.
    by_record_.emplace(sample.get(), Known{sample, equal->second});
    return equal->second;
  }
  // Tested after both lookups, so a full registry still accepts duplicates of what it holds.
  if (samples_.size() >= kMaximumSamples) return std::unexpected(limit());
  const auto index = static_cast<std::uint32_t>(samples_.size());
  samples_.push_back({sample, identity});
  by_content_.emplace(identity, index);
  by_record_.emplace(sample.get(), Known{sample, index});
  return index;
}

// Looks up by address only and never hashes: a record with equal content that was not itself
// registered is refused.
std::expected<std::uint32_t, SceneError> SceneAssetRegistry::index_of(const sample::SharedSampleAsset& sample) const {
  if (sample) {
    if (const auto known = by_record_.find(sample.get()); known != by_record_.end()) return known->second.index;
  }
  return std::unexpected(SceneError::noncanonical());
}

// Entries go out in index order without writing the index, so a reader's position in the table is
// the index. The left plane is complete before the right begins. A failure can leave the buffer
// partly written.
std::expected<void, SceneError> SceneAssetRegistry::write_table(SceneBuffer& buffer) const {
  const auto fail = std::unexpected(limit());
  if (!scene_codec::put_u32(static_cast<std::uint32_t>(samples_.size()), buffer)) return fail;
  for (const Entry& entry : samples_) {
    if (!scene_codec::put_bytes(entry.identity, buffer)) return fail;
    if (!scene_codec::put_u32(entry.sample->sample_rate, buffer)) return fail;
    if (!scene_codec::put_u64(entry.sample->frame_count(), buffer)) return fail;
    for (const auto* plane : {&entry.sample->left, &entry.sample->right}) {
      for (const float value : *plane) {
        if (!scene_codec::put_f32(value, buffer)) return fail;
      }
    }
  }
  return {};
}

}  // namespace synth
