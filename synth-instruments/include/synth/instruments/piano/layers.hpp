#pragma once
// The piano's sample bank: recorded zones and the layer map that names, for
// every key and velocity step, the zone that sounds. A bank is built once by
// its producer, checked here, and shared read-only by every sampled voice.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "synth/sample/asset.hpp"

namespace synth {

struct PianoZone {
  sample::SharedSampleAsset sample;  // stereo; the left plane's length is the frame count
  float tuning_offset_cents = 0.0f;
  float gain = 1.0f;
  std::uint8_t root_key = 60;
};

enum class PianoBankError : std::uint8_t {
  NoZones,
  LayerMapSize,
  UnknownZone,
  EmptyZone,
  ZoneWithoutRate,
  ZoneGainNotFinite,
};

std::string_view display_text(PianoBankError error) noexcept;

class PianoBank;
using SharedPianoBank = std::shared_ptr<const PianoBank>;

class PianoBank {
 public:
  // One entry per key (0..127) and velocity step (0..127): key x 128 + step.
  static constexpr std::size_t kLayerEntries = 16384;

  // Refuses a bank without zones, a layer map of any other length than
  // 16384 entries, an entry naming a zone that does not exist, and a zone
  // whose recording is missing, holds no frames, has no sample rate or whose
  // gain is not finite.
  static std::expected<SharedPianoBank, PianoBankError> create(std::vector<PianoZone> zones,
                                                               std::vector<std::uint16_t> layer_map);

  std::span<const PianoZone> zones() const noexcept { return zones_; }
  std::span<const std::uint16_t> layer_map() const noexcept { return layer_map_; }
  // The zone of key (at most 127) and velocity step (at most 127).
  std::uint16_t zone_index(std::uint8_t key, std::uint8_t step) const noexcept {
    return layer_map_[std::size_t{key} * 128 + step];
  }

 private:
  PianoBank(std::vector<PianoZone> zones, std::vector<std::uint16_t> layer_map) noexcept
      : zones_(std::move(zones)), layer_map_(std::move(layer_map)) {}

  std::vector<PianoZone> zones_;
  std::vector<std::uint16_t> layer_map_;
};

}  // namespace synth
