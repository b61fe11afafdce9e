#pragma once
// How a modular instrument plays: polyphonically, or monophonically with a
// configuration that says which held note sounds, whether a new note
// retriggers, how velocity follows and how the pitch glides. Plain values
// with their validation; nothing here allocates.
#include <cstdint>
#include <optional>

#include "synth/modular/laws/glide.hpp"

namespace synth {

// Constant pitch speeds upward and downward.
struct LinearGlideRates {
  float rise_semitones_per_second = 0.0f;
  float fall_semitones_per_second = 0.0f;
  friend constexpr bool operator==(const LinearGlideRates&, const LinearGlideRates&) = default;
};

// Time constants upward and downward.
struct ExponentialGlideTimes {
  float rise_ms = 0.0f;
  float fall_ms = 0.0f;
  friend constexpr bool operator==(const ExponentialGlideTimes&, const ExponentialGlideTimes&) = default;
};

enum class NotePriority : std::uint8_t { Last = 0, HighestKey = 1, LowestKey = 2 };
enum class VelocityMode : std::uint8_t { KeepInitial = 0, FollowNote = 1 };
enum class GlideApplication : std::uint8_t { Always = 0, OverlapOnly = 1 };

struct MonoConfig {
  GlideLaw glide{};
  bool legato = false;
  VelocityMode velocity = VelocityMode::KeepInitial;
  GlideApplication glide_application = GlideApplication::Always;
  NotePriority priority = NotePriority::Last;

  friend constexpr bool operator==(const MonoConfig&, const MonoConfig&) = default;
};

// What a voice plays with when the configuration it is given has a glide
// law that fails validation.
inline constexpr MonoConfig kFallbackMonoConfig{GlideLaw{}, true, VelocityMode::KeepInitial,
                                                GlideApplication::OverlapOnly, NotePriority::Last};

// Polyphonic without a configuration, monophonic with one.
struct PlayMode {
  std::optional<MonoConfig> monophonic;

  static PlayMode polyphonic() noexcept { return {}; }
  static PlayMode mono(const MonoConfig& config) noexcept { return {config}; }
  bool is_monophonic() const noexcept { return monophonic.has_value(); }

  friend constexpr bool operator==(const PlayMode&, const PlayMode&) = default;
};

// Settings a patch keeps while they are not in force, so that switching a
// glide law, the play mode or the reference override back restores them.
struct ControlMemory {
  std::optional<MonoConfig> mono;
  std::optional<LinearGlideRates> linear_glide;
  std::optional<ExponentialGlideTimes> exponential_glide;
  std::optional<double> reference_hz;
};

namespace glide_law {
GlideLaw linear(LinearGlideRates rates) noexcept;
GlideLaw exponential(ExponentialGlideTimes times) noexcept;
// The optional remembered glide values of a patch's control memory, tested
// as laws of their kind.
bool validate(const LinearGlideRates& rates) noexcept;
bool validate(const ExponentialGlideTimes& times) noexcept;
}  // namespace glide_law

namespace voice_mode {
// What a voice does when it takes a configuration: one whose glide law
// fails validation is replaced in place by the fallback configuration.
// True when it was replaced.
bool take(MonoConfig& config) noexcept;
}  // namespace voice_mode

}  // namespace synth
