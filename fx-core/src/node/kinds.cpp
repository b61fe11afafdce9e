/*
 * Maps effect kinds and parameter keys to text names and back, and decides whether two node kinds
 * count as state-compatible. An enumerator's numeric value is its index in the matching name
 * table, so both directions read one table and a name converts back to the enumerator it came
 * from. The echo kind also carries its longest delay as raw float bits in word, which the
 * compatibility test compares directly. The tables are constant, so the lookups share no mutable
 * state.
 */
#include "fx/node/kinds.hpp"

#include <array>
#include <bit>

namespace fx {
namespace {

// Position n must name the enumerator whose value is n, since the lookups cast between the two
// with only a bounds check. "equalizer" at index 3 is therefore the name for value 3, and a name
// inserted mid-table without the same change in EffectKind shifts those after it. Too many names
// fail to compile, but too few leave empty views at the end.
constexpr std::array<std::string_view, kEffectKindCount> kKindNames = {
    "input",
    "gain",
    "mixer",
    "equalizer",
    "echo",
    "reverb",
    "stereo_width",
    "linked_bus_dynamics",
    "compressor",
    "soft_clipper",
    "chorus",
    "phaser",
    "stereo_delay",
    "room_reverb",
    "de_esser",
    "transient_shaper",
    "stereo_tremolo",
    "auto_pan",
    "flanger",
    "saturation",
    "stereo_chorus",
    "true_peak_limiter",
    "dynamic_equalizer",
    "multiband_compressor",
    "expander",
    "rotary_speaker",
    "stereo_phaser",
    "acoustic_room",
    "pattern_delay",
    "harmonic_drive",
    "resonance_suppressor",
    "octave_synth",
    "stereo_detune",
    "harmonic_tremolo",
    "envelope_filter",
};

// Follows the same ordering rule, against EffectParameterKey. Place a new name at the position of
// its enumerator, not beside related names: mid_trim_db sits near the end, far from the other mid_
// entries.
constexpr std::array<std::string_view, kEffectParameterKeyCount> kKeyNames = {
    "level",
    "pan",
    "frequency",
    "gain_db",
    "q",
    "delay_ms",
    "feedback",
    "mix",
    "damping_hz",
    "slew_ms",
    "ping_pong",
    "decay",
    "damping",
    "predelay_ms",
    "width",
    "compressor_enabled",
    "threshold_db",
    "ratio",
    "attack_ms",
    "release_ms",
    "knee_db",
    "makeup_db",
    "ceiling",
    "peak_release_ms",
    "drive_db",
    "lfo_rate_hz",
    "depth",
    "spread",
    "voices",
    "base_delay_ms",
    "max_depth_ms",
    "left_delay_ms",
    "right_delay_ms",
    "crossfeed",
    "low_cut_hz",
    "high_cut_hz",
    "mod_depth_ms",
    "stereo_phase",
    "duck_db",
    "duck_release_ms",
    "decay_seconds",
    "room_size",
    "diffusion",
    "late_mix",
    "high_decay_ratio",
    "range_db",
    "detector_ms",
    "stereo_link",
    "listen_key",
    "split_mix",
    "attack_gain_db",
    "sustain_gain_db",
    "wave_shape",
    "pulse_width",
    "invert_wet",
    "bias",
    "saturation_shape",
    "drive_compensation",
    "left_beats",
    "right_beats",
    "cycle_beats",
    "stereo_offset_ms",
    "tank_diffusion",
    "rms_blend",
    "hold_ms",
    "program_release",
    "tap_spread_ms",
    "drift",
    "input_trim_db",
    "ceiling_dbtp",
    "release_link",
    "gain_contour",
    "low_crossover_hz",
    "high_crossover_hz",
    "listen_band",
    "low_threshold_db",
    "low_ratio",
    "low_attack_ms",
    "low_release_ms",
    "low_knee_db",
    "low_range_db",
    "low_makeup_db",
    "low_rms_blend",
    "low_detector_ms",
    "mid_threshold_db",
    "mid_ratio",
    "mid_attack_ms",
    "mid_release_ms",
    "mid_knee_db",
    "mid_range_db",
    "mid_makeup_db",
    "mid_rms_blend",
    "mid_detector_ms",
    "high_threshold_db",
    "high_ratio",
    "high_attack_ms",
    "high_release_ms",
    "high_knee_db",
    "high_range_db",
    "high_makeup_db",
    "high_rms_blend",
    "high_detector_ms",
    "hysteresis_db",
    "rotary_mode",
    "rotor_balance",
    "rotary_doppler",
    "horn_slow_hz",
    "horn_fast_hz",
    "horn_acceleration_ms",
    "horn_deceleration_ms",
    "drum_slow_hz",
    "drum_fast_hz",
    "drum_acceleration_ms",
    "drum_deceleration_ms",
    "mic_distance_m",
    "mic_angle_degrees",
    "rotary_directivity",
    "phaser_stages",
    "phaser_spread",
    "phaser_stereo_offset",
    "phaser_envelope",
    "early_width",
    "low_decay_ratio",
    "pattern_division",
    "pattern_feedback_tap",
    "pattern_feedback_low_hz",
    "tap_a_time",
    "tap_a_level",
    "tap_a_pan",
    "tap_b_time",
    "tap_b_level",
    "tap_b_pan",
    "tap_c_time",
    "tap_c_level",
    "tap_c_pan",
    "tap_d_time",
    "tap_d_level",
    "tap_d_pan",
    "tap_e_time",
    "tap_e_level",
    "tap_e_pan",
    "tap_f_time",
    "tap_f_level",
    "tap_f_pan",
    "tap_g_time",
    "tap_g_level",
    "tap_g_pan",
    "tap_h_time",
    "tap_h_level",
    "tap_h_pan",
    "drive_monitor",
    "low_drive_db",
    "low_drive_curve",
    "low_drive_mix",
    "low_drive_level_db",
    "low_transient_protect",
    "mid_drive_db",
    "mid_drive_curve",
    "mid_drive_mix",
    "mid_drive_level_db",
    "mid_transient_protect",
    "high_drive_db",
    "high_drive_curve",
    "high_drive_mix",
    "high_drive_level_db",
    "high_transient_protect",
    "resonance_low_hz",
    "resonance_high_hz",
    "resonance_prominence_db",
    "resonance_persistence_ms",
    "resonance_difference",
    "octave_dry",
    "octave_down_one",
    "octave_down_two",
    "octave_up",
    "octave_sub_color",
    "octave_upper_color",
    "octave_sub_cut_hz",
    "octave_wet_cutoff_hz",
    "tracking_low_hz",
    "tracking_high_hz",
    "tracking_confidence",
    "tracking_floor_db",
    "octave_glide_ms",
    "detune_dry",
    "detune_wet",
    "voice_a_detune",
    "voice_b_detune",
    "voice_a_delay_ms",
    "voice_a_level",
    "voice_a_pan",
    "voice_b_delay_ms",
    "voice_b_level",
    "voice_b_pan",
    "detune_drift_cents",
    "detune_protection",
    "detune_source",
    "tremolo_low_depth",
    "tremolo_high_depth",
    "tremolo_division",
    "tremolo_lamp_ms",
    "tremolo_band_phase",
    "tremolo_low_trim_db",
    "tremolo_high_trim_db",
    "tremolo_protection",
    "envelope_span",
    "envelope_morph",
    "envelope_direction",
    "envelope_body_hz",
    "envelope_contour",
    "image_bass_hz",
    "image_bass_slope",
    "mid_trim_db",
    "side_shelf_hz",
    "side_shelf_db",
    "image_monitor",
};

} // namespace

// Stores the bit pattern instead of a converted integer, so no precision is lost: 500.0f is kept
// as 0x43FA0000 and reads back as exactly 500.0f. The value is stored as given, without a range or
// NaN check.
EffectNodeKind EffectNodeKind::echo(float maximum_delay_ms) noexcept {
  return {EffectKind::echo, 0, std::bit_cast<std::uint32_t>(maximum_delay_ms)};
}

// Undoes the bit cast of echo() without looking at tag, so the result is a delay only when the
// kind is an echo.
float EffectNodeKind::maximum_delay_ms() const noexcept { return std::bit_cast<float>(word); }

// Different tags are never compatible; equal tags may also need an equal payload or word. Swapping
// a and b does not change the answer.
bool EffectNodeKind::state_compatible(EffectNodeKind a, EffectNodeKind b) noexcept {
  // Compares bits, not float values: 0.0 and -0.0 differ, while two NaNs with the same bits match.
  if (a.tag == EffectKind::echo && b.tag == EffectKind::echo) return a.word == b.word;
  if (a.tag != b.tag) return false;
  const auto n = a.number();
  // Tags already match here, so kinds numbered outside 3 to 24 are compatible whatever else they
  // hold. A kind beyond that range that needs a field compared must be handled before this return,
  // because its case in the switch would not be reached.
  if (n < 3 || n > 24) return true;
  switch (a.tag) {
    case EffectKind::equalizer:
    case EffectKind::soft_clipper:
    case EffectKind::expander:
      // Only payload decides for these three; the phaser below is decided by word instead.
      return a.payload == b.payload;
    case EffectKind::phaser:
      return a.word == b.word;
    default:
      return true;
  }
}

std::string_view kind_name(EffectKind kind) noexcept {
  const auto n = static_cast<std::size_t>(kind);
  // A value past the table gives an empty view instead of an out-of-bounds read. Valid names view
  // string literals, so they stay usable for the whole run.
  return n < kKindNames.size() ? kKindNames[n] : std::string_view{};
}

// Scans in order with an exact, case-sensitive comparison and casts the matching index back to the
// enumerator: "gain" gives value 1, "Gain" gives nullopt.
std::optional<EffectKind> kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<EffectKind>(i);
  }
  return std::nullopt;
}

std::string_view key_name(EffectParameterKey key) noexcept {
  const auto n = static_cast<std::size_t>(key);
  return n < kKeyNames.size() ? kKeyNames[n] : std::string_view{};
}

// Inverse of key_name by linear scan; an unknown name is compared with every entry before nullopt
// is returned.
std::optional<EffectParameterKey> key_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    if (kKeyNames[i] == name) return static_cast<EffectParameterKey>(i);
  }
  return std::nullopt;
}

} // namespace fx
