#pragma once
// The pitch a modular voice plays at: the note's frequency shifted by the
// note's detune and, per frame, by pitch modulation, and in monophonic play
// glided from the previous note. The binary64 graph takes one frequency per
// frame from `PitchDelivery::advance`, which sums the semitone terms with
// error-free two-sums and caches the exponential; the binary32 graph of a
// monophonic voice takes the glided pitch (semitones relative to 440 Hz)
// from `MonoGlide::sample`. Nothing here allocates.
#include <cstdint>
#include <optional>

#include "synth/modular/laws/glide.hpp"
#include "synth/modular/nodes/adapters/slew.hpp"
#include "synth/modular/patch/voice_mode.hpp"

namespace synth {

namespace glide_rule {
// Rise and fall of the glide slew under the off law, in semitones per
// second.
inline constexpr float kOffRise = 24.0f;
inline constexpr float kOffFall = 36.0f;

// A slew step jumps straight to its target when the law is off, or when
// the glide applies only to overlapping notes and this note did not
// overlap.
bool jumps(const MonoConfig& config, bool overlap) noexcept;
}  // namespace glide_rule

// The glide of a wide monophonic voice, measured in semitones from `base`.
struct PitchGlide {
  MonoConfig config{};
  SlewState slew{};
  // The frequency the glide is measured from, in Hz.
  double base = 440.0;
  // Semitones relative to `base`.
  double current_offset = 0.0;
  double target_offset = 0.0;
  // The current note overlapped the previous one.
  bool overlap = false;
  // A note has started since construction.
  bool started = false;
  // The glide has arrived (or never left).
  bool settled = true;

  // `config` must be valid; the slew starts at 0.
  static PitchGlide create(double rate, const MonoConfig& config) noexcept;
};

// The per-frame frequency of a binary64 voice.
struct PitchDelivery {
  // The note's frequency in Hz and detune in semitones.
  double frequency = 440.0;
  double detune = 0.0;
  // Key plus detune, in semitones.
  double pitch = 69.0;
  // The inputs (base frequency, semitone sum) of the last computed output,
  // compared bit for bit; all bits set matches no input.
  std::uint64_t cache_frequency_bits = ~std::uint64_t{0};
  std::uint64_t cache_exponent_bits = ~std::uint64_t{0};
  double cache_output = 0.0;
  // Present only when the voice plays monophonic.
  std::optional<PitchGlide> glide;

  // A monophonic play mode gets a glide; its configuration is validated
  // and replaced by the fallback configuration when invalid.
  static PitchDelivery create(double rate, const PlayMode& mode) noexcept;

  bool has_glide() const noexcept { return glide.has_value(); }

  // This frame's frequency in Hz. `modulation` and `expression` are
  // semitone offsets (non-finite counts as 0). A glide steps once; while it
  // moves the frequency is base x 2^((modulation + offset + expression) / 12),
  // otherwise frequency x 2^((modulation + detune + expression) / 12), the
  // three terms summed with their rounding errors and rounded once, the
  // result clamped to [1e-6, 1e6]. The exponential is recomputed only when
  // the base or the sum differ bit for bit from the last ones.
  double advance(double modulation, double expression) noexcept;

  // False (nothing changes) when `config` fails validation; otherwise the
  // glide's slew takes the law's rates and the configuration is stored. A
  // delivery without a glide changes nothing and answers the validation.
  bool set_law(const MonoConfig& config) noexcept;

  // Frequency 440 Hz, detune 0, pitch 69, the cache empty; a glide stands
  // at its initial value with base 440, offsets 0, no note started,
  // settled, and keeps its configuration.
  void reset() noexcept;

  // Copies the note, the cache and, when both have one, every field of the
  // glide. A delivery with a glide and one without is a broken invariant.
  static void copy_from_checkpoint(PitchDelivery& target, const PitchDelivery& source) noexcept;
};

// The glide of a binary32 monophonic voice, in semitones relative to
// 440 Hz.
struct MonoGlide {
  MonoConfig config{};
  SlewState slew{};
  double target = 0.0;
  bool started = false;
  bool overlap = false;

  // An invalid `config` is replaced in place by the fallback configuration
  // (the caller's copy changes too). Target 0, no note started.
  static MonoGlide create(double rate, MonoConfig& config) noexcept;

  // False (nothing changes) unless `frequency_hz` is finite in [1e-6, 1e6]
  // and `detune` finite in [-96, 96]. Target = detune +
  // 12 log2(frequency / 440). The slew jumps to it for the first note,
  // under the off law, and for a detached note when the glide applies only
  // to overlapping notes; otherwise it glides from where it stands.
  bool start_note(double frequency_hz, double detune, bool overlap) noexcept;

  // One slew step toward the target under the jump rule; the pitch in
  // semitones relative to 440 Hz.
  double sample() noexcept;

  // As `PitchDelivery::set_law`.
  bool set_law(const MonoConfig& config) noexcept;

  // Back to the state of construction; the configuration stays.
  void reset() noexcept;
};

}  // namespace synth
