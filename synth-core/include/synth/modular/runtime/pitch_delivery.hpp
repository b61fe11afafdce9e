#pragma once
// The pitch a modular voice plays at: the note's reference frequency
// shifted by the note's bend, the voice's pitch bend and the tuning offset
// (all in semitones), and in monophonic play glided from the previous note.
// The binary64 graph takes one frequency per internal sample from
// `advance`, which sums the semitone terms with error-free two-sums and
// caches the exponential; the binary32 graph of a monophonic voice takes
// the glided pitch from `sample`. Nothing here allocates.
#include <cstdint>
#include <optional>

#include "synth/modular/laws/glide.hpp"
#include "synth/modular/program/node_kind.hpp"

namespace synth {

// The slew of a glide, in semitones relative to 440 Hz: it rises by the
// rise coefficient and falls by the fall coefficient per sample (linear:
// semitones per sample; exponential: the fraction of the remaining
// distance). With gliding disabled every step jumps to the target.
struct GlideSlew {
  SlewMode mode = SlewMode::Linear;
  double rise = 0.0;
  double fall = 0.0;
  double value = 0.0;
  double compensation = 0.0;
  bool gliding = false;
};

class PitchDelivery {
 public:
  // Rise and fall of the off law, in semitones per second.
  static constexpr float kOffRise = 24.0f;
  static constexpr float kOffFall = 36.0f;

  // A delivery with a glide built from `law` at `rate` (a law that fails
  // validation becomes the off law), or without a glide when `law` is
  // empty. Frequency 440, bend 0, pitch 69, the cache empty.
  static PitchDelivery create(const std::optional<GlideLaw>& law, double rate) noexcept;

  bool has_glide() const noexcept { return glide_.has_value(); }

  // One glide step; the glided pitch in semitones relative to 440 Hz. A
  // delivery without a glide answers its note's pitch relative to 440 Hz.
  double sample() noexcept;

  // Sets the glide's target to bend + 12 log2(reference / 440): false (and
  // nothing changes) unless the reference is finite in [1e-6, 1e6] and
  // |bend| <= 96. The slew jumps when no note has started yet or the law
  // is off. Marks the delivery started.
  bool retarget(double reference_hz, double bend, bool legato) noexcept;

  // False (nothing changes) when the law fails validation; otherwise the
  // slew takes the law's rates (off: 24 and 36 with gliding disabled). A
  // delivery without a glide ignores the call (and answers the validation).
  bool set_law(const GlideLaw& law) noexcept;

  // A note start: reference 440 unless finite in [1e-6, 1e6], bend clamped
  // to [-96, 96] (non-finite 0), pitch = min(key, 127) + bend. A glide
  // whose law is on glides from the pitch it stands at to the new one once
  // a note has started; otherwise it jumps.
  void start_note(std::uint8_t key, double reference_hz, double bend, bool legato) noexcept;

  // This sample's frequency in Hz: non-finite arguments count as 0; a
  // glide steps once; the semitone sum (the glide's pitch while it moves,
  // else the note's bend, plus `bend`, plus `offset`) is formed with
  // two-sums and rounded once; frequency = reference x 2^(sum / 12)
  // (a non-finite sum gives the reference), clamped to [1e-6, 1e6]. The
  // exponential is recomputed only when the reference or the sum differ
  // bit for bit from the last ones.
  double advance(double bend, double offset) noexcept;

  // Back to the state of construction: 440 Hz, bend 0, pitch 69, the cache
  // empty; a glide stands at 0 with target 0 and no note started, and keeps
  // its law.
  void reset() noexcept;

  double reference_hz() const noexcept { return reference_hz_; }
  double note_bend() const noexcept { return note_bend_; }
  // Key plus bend, in semitones.
  double pitch() const noexcept { return pitch_; }
  double cached_frequency() const noexcept { return cache_output_; }

  struct Glide {
    GlideLaw law{};
    GlideSlew slew{};
    // Semitones relative to 440 Hz.
    double target = 0.0;
    bool started = false;
    bool legato = false;
  };
  const std::optional<Glide>& glide() const noexcept { return glide_; }

 private:
  std::optional<Glide> glide_;
  double rate_ = 48000.0;
  double reference_hz_ = 440.0;
  double note_bend_ = 0.0;
  double pitch_ = 69.0;
  std::uint64_t cache_reference_bits_ = ~std::uint64_t{0};
  std::uint64_t cache_sum_bits_ = ~std::uint64_t{0};
  double cache_output_ = 0.0;
};

}  // namespace synth
