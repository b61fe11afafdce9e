/*
 * Gives every effect node kind and every effect parameter a fixed small number, and packs a kind
 * together with its build-time choice into one small comparable value. The factories write an enum
 * choice into the payload byte or a count into the word, and the accessors cast the same bits
 * back, so a kind can be copied and compared without knowing which effect it names. The tag alone
 * says how payload and word are to be read, and the accessors do not check it. Two pairs of
 * lookups translate kinds and parameter keys to and from text.
 */
#pragma once
// The vocabulary of effect graphs: the node kinds with their payloads and the
// parameter keys (kEffectKindCount and kEffectParameterKeyCount of them). Kind
// and key names are the names of the saved document.
#include <cstdint>
#include <optional>
#include <string_view>

namespace fx {

// The numbers run from 0 to 34 without a gap, which lets kEffectKindCount serve as the exclusive
// upper bound of a valid number. A new kind takes the next number, and the count moves with it.
enum class EffectKind : std::uint8_t {
  input = 0,
  gain = 1,
  mixer = 2,
  equalizer = 3,
  echo = 4,
  reverb = 5,
  stereo_width = 6,
  linked_bus_dynamics = 7,
  compressor = 8,
  soft_clipper = 9,
  chorus = 10,
  phaser = 11,
  stereo_delay = 12,
  room_reverb = 13,
  de_esser = 14,
  transient_shaper = 15,
  stereo_tremolo = 16,
  auto_pan = 17,
  flanger = 18,
  saturation = 19,
  stereo_chorus = 20,
  true_peak_limiter = 21,
  dynamic_equalizer = 22,
  multiband_compressor = 23,
  expander = 24,
  rotary_speaker = 25,
  stereo_phaser = 26,
  acoustic_room = 27,
  pattern_delay = 28,
  harmonic_drive = 29,
  resonance_suppressor = 30,
  octave_synth = 31,
  stereo_detune = 32,
  harmonic_tremolo = 33,
  envelope_filter = 34,
};

// One more than the last kind: envelope_filter is 34, so the count is 35.
inline constexpr std::uint8_t kEffectKindCount = 35;

// The order matters, because the position of a mode is the payload byte: peak is 0 and highpass 4.
// Inserting a mode in the middle would change what an existing payload means.
enum class EqualizerMode : std::uint8_t { peak, low_shelf, high_shelf, lowpass, highpass };
enum class ClipperCurve : std::uint8_t { cubic, tanh, hard, asymmetric };
// The trailing underscores are needed because short and long are C++ keywords.
enum class ExpanderLookahead : std::uint8_t { off, short_, medium, long_ };

// A node kind as one value: the kind number, a payload byte (equalizer mode,
// clipper curve, expander lookahead) and a payload word (echo capacity as the
// bits of a float, phaser stage count).
struct EffectNodeKind {
  // A default-constructed kind is therefore an input node with nothing in payload or word.
  EffectKind tag = EffectKind::input;
  std::uint8_t payload = 0;
  std::uint32_t word = 0;

  // Leaves payload and word at 0, which for the kinds that carry a choice still means something:
  // an equalizer made this way is a peak, a soft clipper is cubic, an expander has its lookahead
  // off and a phaser has 0 stages. Use the dedicated factories to choose otherwise.
  static constexpr EffectNodeKind of(EffectKind tag) noexcept { return {tag, 0, 0}; }
  // For example, lowpass is the fourth mode, so the result is tag 3, payload 3, word 0.
  static constexpr EffectNodeKind equalizer(EqualizerMode mode) noexcept {
    return {EffectKind::equalizer, static_cast<std::uint8_t>(mode), 0};
  }
  static EffectNodeKind echo(float maximum_delay_ms) noexcept;
  static constexpr EffectNodeKind soft_clipper(ClipperCurve curve) noexcept {
    return {EffectKind::soft_clipper, static_cast<std::uint8_t>(curve), 0};
  }
  // The count goes into the word as given, with no range check, and stages() returns it unchanged.
  static constexpr EffectNodeKind phaser(std::uint32_t stages) noexcept { return {EffectKind::phaser, 0, stages}; }
  static constexpr EffectNodeKind expander(ExpanderLookahead lookahead) noexcept {
    return {EffectKind::expander, static_cast<std::uint8_t>(lookahead), 0};
  }

  constexpr std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(tag); }
  // Meaningful only while the tag is equalizer. On a soft clipper the same byte holds a curve, so
  // payload 1 would read as low_shelf here and as tanh through curve().
  constexpr EqualizerMode mode() const noexcept { return static_cast<EqualizerMode>(payload); }
  constexpr ClipperCurve curve() const noexcept { return static_cast<ClipperCurve>(payload); }
  constexpr ExpanderLookahead lookahead() const noexcept { return static_cast<ExpanderLookahead>(payload); }
  float maximum_delay_ms() const noexcept;
  // Valid for a phaser only; on an echo the word holds float bits, which would come out as a huge
  // count.
  constexpr std::uint32_t stages() const noexcept { return word; }

  // Whether a processor state built for `a` may be carried into a node of
  // kind `b`.
  static bool state_compatible(EffectNodeKind a, EffectNodeKind b) noexcept;

  // Compares tag, payload and word as integers, so kinds of the same effect with different choices
  // are unequal. Echo capacities are equal only when their float bits match.
  friend constexpr bool operator==(const EffectNodeKind&, const EffectNodeKind&) = default;
};

// The kind's name in the saved document; empty for a number from
// kEffectKindCount on.
std::string_view kind_name(EffectKind kind) noexcept;
// The optional keeps a failed lookup apart from input, whose number is 0.
std::optional<EffectKind> kind_from_name(std::string_view name) noexcept;

// One flat numbering for the parameters of all effects, gap-free from 0 to 215. Numeric order is
// not the order in which a processor takes its values: OctaveSynth expects attack and release
// between its note floor and its glide, while here tracking_floor_db (182) is followed directly by
// octave_glide_ms (183).
enum class EffectParameterKey : std::uint8_t {
  level = 0,
  pan = 1,
  frequency = 2,
  gain_db = 3,
  q = 4,
  delay_ms = 5,
  feedback = 6,
  mix = 7,
  damping_hz = 8,
  slew_ms = 9,
  ping_pong = 10,
  decay = 11,
  damping = 12,
  predelay_ms = 13,
  width = 14,
  compressor_enabled = 15,
  threshold_db = 16,
  ratio = 17,
  attack_ms = 18,
  release_ms = 19,
  knee_db = 20,
  makeup_db = 21,
  ceiling = 22,
  peak_release_ms = 23,
  drive_db = 24,
  lfo_rate_hz = 25,
  depth = 26,
  spread = 27,
  voices = 28,
  base_delay_ms = 29,
  max_depth_ms = 30,
  left_delay_ms = 31,
  right_delay_ms = 32,
  crossfeed = 33,
  low_cut_hz = 34,
  high_cut_hz = 35,
  mod_depth_ms = 36,
  stereo_phase = 37,
  duck_db = 38,
  duck_release_ms = 39,
  decay_seconds = 40,
  room_size = 41,
  diffusion = 42,
  late_mix = 43,
  high_decay_ratio = 44,
  range_db = 45,
  detector_ms = 46,
  stereo_link = 47,
  listen_key = 48,
  split_mix = 49,
  attack_gain_db = 50,
  sustain_gain_db = 51,
  wave_shape = 52,
  pulse_width = 53,
  invert_wet = 54,
  bias = 55,
  saturation_shape = 56,
  drive_compensation = 57,
  left_beats = 58,
  right_beats = 59,
  cycle_beats = 60,
  stereo_offset_ms = 61,
  tank_diffusion = 62,
  rms_blend = 63,
  hold_ms = 64,
  program_release = 65,
  tap_spread_ms = 66,
  drift = 67,
  input_trim_db = 68,
  ceiling_dbtp = 69,
  release_link = 70,
  gain_contour = 71,
  low_crossover_hz = 72,
  high_crossover_hz = 73,
  listen_band = 74,
  // Three runs of nine keys start here, low, mid and high, each in the field order of
  // BandSettings. The same setting of the next band lies 9 further on: low_ratio 76, mid_ratio 85,
  // high_ratio 94.
  low_threshold_db = 75,
  low_ratio = 76,
  low_attack_ms = 77,
  low_release_ms = 78,
  low_knee_db = 79,
  low_range_db = 80,
  low_makeup_db = 81,
  low_rms_blend = 82,
  low_detector_ms = 83,
  mid_threshold_db = 84,
  mid_ratio = 85,
  mid_attack_ms = 86,
  mid_release_ms = 87,
  mid_knee_db = 88,
  mid_range_db = 89,
  mid_makeup_db = 90,
  mid_rms_blend = 91,
  mid_detector_ms = 92,
  high_threshold_db = 93,
  high_ratio = 94,
  high_attack_ms = 95,
  high_release_ms = 96,
  high_knee_db = 97,
  high_range_db = 98,
  high_makeup_db = 99,
  high_rms_blend = 100,
  high_detector_ms = 101,
  hysteresis_db = 102,
  rotary_mode = 103,
  rotor_balance = 104,
  rotary_doppler = 105,
  horn_slow_hz = 106,
  horn_fast_hz = 107,
  horn_acceleration_ms = 108,
  horn_deceleration_ms = 109,
  drum_slow_hz = 110,
  drum_fast_hz = 111,
  drum_acceleration_ms = 112,
  drum_deceleration_ms = 113,
  mic_distance_m = 114,
  mic_angle_degrees = 115,
  rotary_directivity = 116,
  phaser_stages = 117,
  phaser_spread = 118,
  phaser_stereo_offset = 119,
  phaser_envelope = 120,
  early_width = 121,
  low_decay_ratio = 122,
  pattern_division = 123,
  pattern_feedback_tap = 124,
  pattern_feedback_low_hz = 125,
  // Eight taps of three keys each, time, level and pan, so tap number t counted from 0 starts at
  // 126 + 3t; tap_h is t = 7 and starts at 147.
  tap_a_time = 126,
  tap_a_level = 127,
  tap_a_pan = 128,
  tap_b_time = 129,
  tap_b_level = 130,
  tap_b_pan = 131,
  tap_c_time = 132,
  tap_c_level = 133,
  tap_c_pan = 134,
  tap_d_time = 135,
  tap_d_level = 136,
  tap_d_pan = 137,
  tap_e_time = 138,
  tap_e_level = 139,
  tap_e_pan = 140,
  tap_f_time = 141,
  tap_f_level = 142,
  tap_f_pan = 143,
  tap_g_time = 144,
  tap_g_level = 145,
  tap_g_pan = 146,
  tap_h_time = 147,
  tap_h_level = 148,
  tap_h_pan = 149,
  drive_monitor = 150,
  // Five keys per band, in the per-band order HarmonicDrive::set_parameters takes; the mid band
  // starts at 156 and the high band at 161.
  low_drive_db = 151,
  low_drive_curve = 152,
  low_drive_mix = 153,
  low_drive_level_db = 154,
  low_transient_protect = 155,
  mid_drive_db = 156,
  mid_drive_curve = 157,
  mid_drive_mix = 158,
  mid_drive_level_db = 159,
  mid_transient_protect = 160,
  high_drive_db = 161,
  high_drive_curve = 162,
  high_drive_mix = 163,
  high_drive_level_db = 164,
  high_transient_protect = 165,
  resonance_low_hz = 166,
  resonance_high_hz = 167,
  resonance_prominence_db = 168,
  resonance_persistence_ms = 169,
  resonance_difference = 170,
  octave_dry = 171,
  octave_down_one = 172,
  octave_down_two = 173,
  octave_up = 174,
  octave_sub_color = 175,
  octave_upper_color = 176,
  octave_sub_cut_hz = 177,
  octave_wet_cutoff_hz = 178,
  tracking_low_hz = 179,
  tracking_high_hz = 180,
  tracking_confidence = 181,
  tracking_floor_db = 182,
  octave_glide_ms = 183,
  detune_dry = 184,
  detune_wet = 185,
  // The two detunes stand together ahead of the per-voice runs, so the spacing of 3 between voice
  // a and voice b holds only for delay, level and pan.
  voice_a_detune = 186,
  voice_b_detune = 187,
  voice_a_delay_ms = 188,
  voice_a_level = 189,
  voice_a_pan = 190,
  voice_b_delay_ms = 191,
  voice_b_level = 192,
  voice_b_pan = 193,
  detune_drift_cents = 194,
  detune_protection = 195,
  detune_source = 196,
  tremolo_low_depth = 197,
  tremolo_high_depth = 198,
  tremolo_division = 199,
  tremolo_lamp_ms = 200,
  tremolo_band_phase = 201,
  tremolo_low_trim_db = 202,
  tremolo_high_trim_db = 203,
  tremolo_protection = 204,
  envelope_span = 205,
  envelope_morph = 206,
  envelope_direction = 207,
  envelope_body_hz = 208,
  envelope_contour = 209,
  image_bass_hz = 210,
  image_bass_slope = 211,
  mid_trim_db = 212,
  side_shelf_hz = 213,
  side_shelf_db = 214,
  image_monitor = 215,
};

// One more than image_monitor (215). The keys are stored in one byte, so numbers up to 255 fit
// before the underlying type must grow.
inline constexpr unsigned kEffectParameterKeyCount = 216;

std::string_view key_name(EffectParameterKey key) noexcept;
std::optional<EffectParameterKey> key_from_name(std::string_view name) noexcept;

} // namespace fx
