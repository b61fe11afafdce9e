#pragma once
// One voice's grain cloud: launches windowed grains of a prepared sample
// from a scanning position, at a density or on trigger edges, with random
// spreads of timing, length, position, pitch, direction, pan and gain, and
// sums the live grains one frame at a time. Its grain records and window
// cache are fixed when it is made; rendering and spawning never allocate.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "synth/sample/grain.hpp"
#include "synth/sample/prepared.hpp"
#include "synth/sample/region.hpp"

namespace synth::sample {

struct GranularSettings {
  float region_start = 0.0f;           // 0..1
  float region_end = 1.0f;             // 0..1
  float scan_position = 0.5f;          // 0..1, base position of new grains
  float scan_rate = 0.0f;              // -4..4 regions per second
  float density = 40.0f;               // 0..1000 grains per second
  float interval_spread = 0.0f;        // 0..1
  float duration = 100.0f;             // 1..2000 ms
  float duration_spread = 0.0f;        // 0..1
  float position_spread = 0.0f;        // 0..1
  float pitch_spread = 0.0f;           // 0..2400 cents
  float reverse_probability = 0.0f;    // 0..1
  float pan = 0.0f;                    // -1..1 stereo balance
  float pan_spread = 0.0f;             // 0..1
  float gain_spread = 0.0f;            // 0..24 dB
  float window_width = 0.5f;           // 0.05..1
  float window_peak = 0.5f;            // 0.05..0.95
  std::uint32_t seed = 0;
  GrainWindowShape window_shape = GrainWindowShape::Hann;
  std::uint8_t boundary = 0;           // GrainBoundary: 0 clamp, 1 wrap, 2 reflect
  std::uint8_t restart_on_note = 1;
  std::uint8_t freeze = 0;

  // Non-finite values take the default, then every value is clamped to its
  // range; a shape beyond Tukey reads as Tukey and a boundary beyond 2 as
  // reflect.
  GranularSettings sanitized() const noexcept;
  // Every field equal bit for bit (a NaN equals the same NaN).
  bool same_bits(const GranularSettings& other) const noexcept;
};

// The window of a grain of `duration_ms` born at `engine_rate` (already
// clamped) with sanitised settings: max(ceil(duration x rate / 1000), 2)
// frames of the settings' shape, width and peak.
GrainWindow grain_window(const GranularSettings& sanitized, double duration_ms, double engine_rate) noexcept;

// The one window every grain of these sanitised settings is born with at
// `engine_rate` (already clamped): none for a triangle window or any spread
// of the duration, whose grains' windows differ; otherwise the settings'
// duration through `grain_window`.
std::optional<GrainWindow> fixed_birth_window(const GranularSettings& sanitized, double engine_rate) noexcept;

// The fixed storage of one cloud: its grain records and window cache.
struct GrainCloudStorage {
  std::vector<GrainVoice> grains;
  GrainWindowCache cache;

  // Cold: the storage the layout describes, every grain dead.
  static GrainCloudStorage allocate(const GrainStorageLayout& layout, std::optional<BirthBoundTable> table);
};

struct GrainCloudFrame {
  std::uint64_t active = 0;     // live grains after this frame
  double scan_position = 0.0;   // 0..1
  float left = 0.0f;
  float right = 0.0f;
  bool launched = false;        // a grain was born in this frame
};

struct GrainSpawn {
  bool full = false;            // no free slot: the grain was dropped
  double interval_factor = 1.0; // scales the distance to the next launch
};

class GrainCloud {
public:
  // The storage must hold exactly what the layout says, else the process
  // ends with "consumed grain storage layout". The engine rate is clamped to
  // 8000..1536000 Hz (48000 when not finite); `salt` is the voice's base
  // seed, and the random state starts as the salt (1 when it is 0).
  static GrainCloud create(std::shared_ptr<const PreparedSample> sample, double engine_rate,
                           const GrainStorageLayout& layout, std::uint32_t salt, GrainCloudStorage storage) noexcept;

  // One frame at playback `rate` (1 is the sample's own speed); grains are
  // launched while `gate` is high and on each rising edge of `trigger`.
  GrainCloudFrame render(const GranularSettings& settings, double rate, bool gate, bool trigger) noexcept;
  // One birth from sanitised settings: seven random draws, then the first
  // free slot, if any, takes the grain.
  GrainSpawn spawn_grain(const GranularSettings& sanitized) noexcept;

  // The next frame is a restart event.
  void start_note() noexcept { pending_restart_ = true; }
  // Every grain dies, the scheduling and scan start over, counters clear and
  // the random state is seeded again from the salt and the current seed.
  void reset() noexcept;
  // A checkpoint twin's grains, cache and scheduling state; the capacities
  // must be equal.
  void copy_from(const GrainCloud& twin) noexcept;

  std::span<const GrainVoice> grains() const noexcept { return grains_; }
  const GrainWindowCache& cache() const noexcept { return cache_; }
  std::uint64_t active() const noexcept { return counters_.live; }
  std::uint64_t launched() const noexcept { return launched_; }
  std::uint64_t cut_off() const noexcept { return cut_off_; }
  std::uint64_t dropped() const noexcept { return dropped_; }
  std::uint64_t finished() const noexcept { return counters_.finished; }
  std::uint32_t random_state() const noexcept { return random_state_; }
  double engine_rate() const noexcept { return engine_rate_; }
  double step_ratio() const noexcept { return step_ratio_; }
  double threshold() const noexcept { return threshold_; }
  double scan_position() const noexcept { return scan_position_; }

private:
  GrainCloud() = default;
  std::uint32_t draw() noexcept;
  std::uint32_t seeded_state() const noexcept;

  std::vector<GrainVoice> grains_;
  GrainWindowCache cache_;
  std::shared_ptr<const PreparedSample> sample_;
  double engine_rate_ = 48000.0;
  double step_ratio_ = 1.0;
  double accumulator_ = 0.0;
  double compensation_ = 0.0;
  double threshold_ = 1.0;
  double scan_offset_ = 0.0;
  double scan_position_ = 0.0;
  std::uint64_t launched_ = 0;
  std::uint64_t cut_off_ = 0;
  std::uint64_t dropped_ = 0;
  GrainCounters counters_{};
  std::uint32_t base_seed_ = 0;
  std::uint32_t current_seed_ = 0;
  std::uint32_t random_state_ = 1;
  GranularSettings raw_{};
  GranularSettings settings_{};
  bool initialised_ = false;
  bool pending_restart_ = false;
  bool previous_gate_ = false;
  bool previous_trigger_ = false;
};

}  // namespace synth::sample
