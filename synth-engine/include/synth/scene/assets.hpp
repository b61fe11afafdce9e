#pragma once
// The sample assets of one scene encoding: the content identity of a shared
// stereo recording (SHA-256 over a domain tag, a short header and the
// samples), the digest of a whole file, and the registry that numbers the
// recordings of one encoding and writes their table into the scene buffer.
// Cold code: it hashes, allocates and reads files.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <vector>

#include "synth/sample/asset.hpp"
#include "synth/scene_records/codec.hpp"
#include "synth/scene/error.hpp"

namespace synth {

// The SHA-256 digest of a recording's identity input.
using SampleContentIdentity = std::array<std::uint8_t, 32>;

struct FileDigest {
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;  // bytes

  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

namespace scene_assets {

inline constexpr std::size_t kFileChunkBytes = 65536;

// SHA-256 of: "bravik-planar-pcm-v1", a zero byte, the rate (u32 LE), the
// frame count (u64 LE), then every sample of the left and then the right
// plane as the LE bytes of its bit pattern.
SampleContentIdentity hash_sample(const sample::SampleAsset& sample);

// The digest and byte count of a regular file, read in chunks of 65536
// bytes. Anything but a regular file (a folder, a FIFO, a device) is refused
// with an I/O error before it is read, so hashing cannot block or run
// without end.
std::expected<FileDigest, SceneError> hash_file(const std::filesystem::path& path);

}  // namespace scene_assets

// Numbers the recordings of one encoding: a recording shared by several
// instruments is registered once, and two records with equal content share
// one index.
class SceneAssetRegistry {
 public:
  static constexpr std::size_t kMaximumSamples = 65535;

  // The sample's index, registered when new; "scene exceeds its bounded
  // document/assets/notes limit" for a new one beyond the 65535th. A
  // registered record is not hashed again. A missing record is refused as
  // noncanonical. A failure leaves the registry unchanged.
  std::expected<std::uint32_t, SceneError> register_sample(const sample::SharedSampleAsset& sample);
  // The index of a registered record; "invalid or noncanonical scene file"
  // for a record that was not registered (equal content alone is not enough).
  std::expected<std::uint32_t, SceneError> index_of(const sample::SharedSampleAsset& sample) const;
  // The count (u32), then per sample in index order its identity, rate
  // (u32), frame count (u64) and samples (left, then right) as u32 words.
  // The first append that fails ends the write with the limit error; what
  // was appended stays.
  std::expected<void, SceneError> write_table(SceneBuffer& buffer) const;

  std::size_t size() const noexcept { return samples_.size(); }

 private:
  struct Entry {
    sample::SharedSampleAsset sample;
    SampleContentIdentity identity;
  };

  struct Known {
    sample::SharedSampleAsset sample;  // held, so that its address is not reused
    std::uint32_t index = 0;
  };

  std::vector<Entry> samples_;
  std::map<SampleContentIdentity, std::uint32_t> by_content_;
  // Keyed by the record itself: every empty plane has the same (null) data
  // address, so the plane's address would let two different empty
  // recordings pass as one.
  std::unordered_map<const sample::SampleAsset*, Known> by_record_;
};

}  // namespace synth
