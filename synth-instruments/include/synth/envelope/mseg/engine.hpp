#pragma once
// The multi-segment function engine: a chain of up to 64 curved segments,
// each moving the level from wherever it is to its own target in a given
// time, with an optional loop range, hold point, release jump and gate,
// trigger, reset and pause inputs. One `step` per sample. Two precisions
// with the same behaviour: `MsegEngine` (binary32 settings and segments,
// binary64 level, compensated progress) and `MsegEngine64` (binary64
// throughout, segments drawn by the exact `CurveSegment`). Nothing here
// allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "synth/envelope/mseg/curve.hpp"

namespace synth {

inline constexpr std::size_t kMsegMaxSegments = 64;

template <typename F>
struct BasicMsegSegment {
  F duration_ms = 100;
  F target = 0;
  F curvature = 0;

  friend constexpr bool operator==(const BasicMsegSegment&, const BasicMsegSegment&) = default;
};

enum class MsegLoopMode : std::uint8_t { Off = 0, WhileGate = 1, Always = 2 };
enum class MsegRestartLevel : std::uint8_t { Current = 0, Initial = 1 };

template <typename F>
struct BasicMsegSettings {
  F initial_value = 0;
  F time_multiplier = 1;
  std::uint8_t first_loop = 0;
  std::uint8_t last_loop = 0;
  std::uint8_t release_segment = 0;
  MsegLoopMode loop_mode = MsegLoopMode::Off;
  std::uint8_t hold_enabled = 0;
  std::uint8_t hold_segment = 0;
  MsegRestartLevel restart_level = MsegRestartLevel::Current;

  friend constexpr bool operator==(const BasicMsegSettings&, const BasicMsegSettings&) = default;
};

using MsegSegment = BasicMsegSegment<float>;
using MsegSegment64 = BasicMsegSegment<double>;
using MsegSettings = BasicMsegSettings<float>;
using MsegSettings64 = BasicMsegSettings<double>;

enum class MsegMode : std::uint8_t { OneShot = 0, Gated = 1 };
enum class MsegState : std::uint8_t { Idle = 0, Running = 1, Holding = 2, Stalled = 3, Finished = 4 };

struct MsegOutput {
  double level = 0.0;
  double progress = 0.0;
  bool segment_valid = false;
  std::uint8_t segment = 0;
  bool active = false;
  bool segment_end = false;
  bool loop_jump = false;
  bool finished = false;
  bool stalled = false;
};

// The binary32 engine's segment curve: progress p advanced by
// p += c1 p + c2 with a compensation term.
struct MsegLinearCurve {
  double start = 0.0;
  double target = 0.0;
  double progress = 0.0;
  double compensation = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;

  friend constexpr bool operator==(const MsegLinearCurve&, const MsegLinearCurve&) = default;
};

// The binary64 engine's segment curve state.
using MsegCurve64 = CurveSegment;

template <typename F, typename Curve>
class BasicMsegEngine {
 public:
  using Segment = BasicMsegSegment<F>;
  using Settings = BasicMsegSettings<F>;

  // n is the number of segments (at most 64; more are ignored).
  static BasicMsegEngine create(float rate, MsegMode mode, std::span<const Segment> segments,
                                const Settings& settings) noexcept;

  static Segment sanitized(const Segment& raw) noexcept;
  Settings sanitized(const Settings& raw) const noexcept;

  void apply_settings(const Settings& raw) noexcept;
  void set_segment(std::size_t index, const Segment& raw) noexcept;
  // The automatic note start; the caller raises the gate flag first.
  void start() noexcept;
  void set_gate(bool high) noexcept { gate_ = high; }
  // The gate fell.
  void release() noexcept;
  MsegOutput step(double gate, double trigger, double reset, double pause) noexcept;
  // The checkpoint twin copy; a twin with another segment count is a broken
  // invariant.
  void copy_from(const BasicMsegEngine& twin);

  double level() const noexcept { return level_; }
  MsegState state() const noexcept { return state_; }
  std::uint8_t current_segment() const noexcept { return current_; }
  std::uint64_t elapsed() const noexcept { return elapsed_; }
  std::uint64_t length() const noexcept { return length_; }
  std::size_t segment_count() const noexcept { return count_; }
  const Segment& segment(std::size_t i) const noexcept { return segments_[i]; }
  const Settings& settings() const noexcept { return settings_; }
  const Curve& curve() const noexcept { return curve_; }
  double rate() const noexcept { return rate_; }
  MsegMode mode() const noexcept { return mode_; }
  bool released() const noexcept { return released_; }

  friend bool operator==(const BasicMsegEngine&, const BasicMsegEngine&) = default;

 private:
  std::uint64_t segment_length(std::size_t s) const noexcept;
  void start_curve(double target, std::uint64_t steps, F curvature) noexcept;
  double curve_next() noexcept;
  void enter(std::size_t s) noexcept;
  void reload() noexcept;
  void advance(std::size_t b) noexcept;
  void settle() noexcept;
  void restart_from_first() noexcept;
  MsegOutput output() const noexcept;

  std::array<Segment, kMsegMaxSegments> segments_{};
  std::size_t count_ = 0;
  double rate_ = 48000.0;
  double level_ = 0.0;
  Settings settings_{};
  MsegState state_ = MsegState::Idle;
  std::uint8_t current_ = 0;
  MsegMode mode_ = MsegMode::OneShot;
  bool gate_ = false;
  bool trigger_ = false;
  bool reset_ = false;
  bool released_ = false;
  std::uint64_t elapsed_ = 0;
  std::uint64_t length_ = 0;
  Curve curve_{};
  // Per step.
  bool segment_end_ = false;
  bool loop_jump_ = false;
};

using MsegEngine = BasicMsegEngine<float, MsegLinearCurve>;
using MsegEngine64 = BasicMsegEngine<double, CurveSegment>;

extern template class BasicMsegEngine<float, MsegLinearCurve>;
extern template class BasicMsegEngine<double, CurveSegment>;

}  // namespace synth
