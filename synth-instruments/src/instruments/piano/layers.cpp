/*
 * Builds a piano bank only from zones and a layer map that pass its checks, and words each error
 * for display. create stops at the first failure, and the vectors move into the bank once the
 * sizes, map entries and zones have all passed.
 */
#include "synth/instruments/piano/layers.hpp"

#include <cmath>
#include <utility>

namespace synth {

std::string_view display_text(PianoBankError error) noexcept {
  switch (error) {
    case PianoBankError::NoZones:
      return "The piano bank holds no zones.";
    case PianoBankError::LayerMapSize:
      return "The piano bank's layer map does not hold 16384 entries.";
    case PianoBankError::UnknownZone:
      return "The piano bank's layer map names a zone that does not exist.";
    case PianoBankError::EmptyZone:
      return "A zone of the piano bank has no recorded frames.";
    case PianoBankError::ZoneWithoutRate:
      return "A zone of the piano bank has no sample rate.";
    case PianoBankError::ZoneGainNotFinite:
      return "A zone of the piano bank has a gain that is not a number.";
  }
  // Reached by a value outside the enum.
  return "The piano bank is not valid.";
}

std::expected<SharedPianoBank, PianoBankError> PianoBank::create(std::vector<PianoZone> zones,
                                                                 std::vector<std::uint16_t> layer_map) {
  if (zones.empty()) return std::unexpected(PianoBankError::NoZones);
  if (layer_map.size() != kLayerEntries) return std::unexpected(PianoBankError::LayerMapSize);
  for (const std::uint16_t entry : layer_map) {
    // With 3 zones, entry 2 passes and 3 fails.
    if (entry >= zones.size()) return std::unexpected(PianoBankError::UnknownZone);
  }
  for (const PianoZone& zone : zones) {
    // The null test must come first, as frame_count is read through sample.
    if (!zone.sample || zone.sample->frame_count() == 0) return std::unexpected(PianoBankError::EmptyZone);
    if (zone.sample->sample_rate == 0) return std::unexpected(PianoBankError::ZoneWithoutRate);
    // Rejects infinities as well as NaN; zero and negative gains pass.
    if (!std::isfinite(zone.gain)) return std::unexpected(PianoBankError::ZoneGainNotFinite);
  }
  return SharedPianoBank(new PianoBank(std::move(zones), std::move(layer_map)));
}

}  // namespace synth
