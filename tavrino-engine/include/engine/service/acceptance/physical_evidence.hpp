#pragma once
// Raw-sample evidence of the physical guitar string: 81 cases of rate, pitch
// and string contact rendered straight through the string model, each held
// to bounds on pitch, attack, decay, release, silence and level.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "synth/instruments/guitar_string/config.hpp"

namespace engine::acceptance::physical_evidence {

inline constexpr const char* kContactNotRealized = "Physical measurement source does not realize its requested contact";
inline constexpr std::uint8_t kFrettedRelativeFret = 5;

// How a string realizes a key: 0 nut-open, 1 capo-open, 2 fretted at `fret`
// above the capo.
struct StringContact {
  static constexpr std::uint8_t kNutOpen = 0;
  static constexpr std::uint8_t kCapoOpen = 1;
  static constexpr std::uint8_t kFretted = 2;
  std::uint8_t kind = kNutOpen;
  std::uint8_t fret = 0;
  friend constexpr bool operator==(const StringContact&, const StringContact&) = default;
};

// NutOpen, CapoOpen or Fretted { fret: n }.
std::string contact_text(const StringContact& contact);
// "nut-open", "capo-open" or "fretted".
const char* contact_name(const StringContact& contact);
// The contact a located key zone stands for; none for a key the string cannot sound.
std::optional<StringContact> contact_of(const synth::KeyZone& zone);

// The string set-up of case k (rate outermost, pitch, contact innermost).
synth::GuitarConfig case_config(std::uint8_t midi, const StringContact& contact, std::uint32_t k);

struct PhysicalCase {
  std::uint32_t rate = 0;
  std::uint8_t midi = 0;
  StringContact contact;
  synth::GuitarConfig config;  // the model's sanitised copy
  double cents = 0.0;
  double first10ms_rms = 0.0;
  double early_rms = 0.0;
  double late_rms = 0.0;
  std::optional<std::uint64_t> first_audible;
  double release_first100ms_rms = 0.0;
  double release_late_rms = 0.0;
  std::optional<std::uint64_t> silent_by;
  bool silent_after = false;
  float peak = 0.0f;
  std::uint64_t clipped = 0;
};

// The pass rule; a failure gives the case's message.
std::expected<void, std::string> check_case(const PhysicalCase& c);
json::Value case_json(const PhysicalCase& c);

// Renders and measures one case on a fresh model.
std::expected<PhysicalCase, std::string> measure_case(std::uint32_t rate, std::uint8_t midi,
                                                      const StringContact& contact, std::uint32_t k);

// All 81 cases as the `physical-guitar-pcm.json` receipt.
std::expected<json::Value, std::string> run_receipt();

}  // namespace engine::acceptance::physical_evidence
