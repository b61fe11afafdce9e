#pragma once
// The four expression signals of a modular voice: signal 0 a pitch bend in
// semitones, signals 1..3 unipolar controls. Each is the smoothed sum of a
// global layer and two per-note layers, read in binary32 by the binary32
// graph and in binary64 (with a compensated sum) by the binary64 graph.
#include <array>
#include <cstddef>
#include <optional>

namespace synth {

class PerformanceSignals {
 public:
  using Values = std::array<float, 4>;

  // Smoothers of 5 ms at the voice's internal rate; values 0, flags clear.
  explicit PerformanceSignals(float internal_rate) noexcept;

  // The raw global values take `values`; each finite one becomes the target
  // of its binary32 smoother and of its global layer.
  void set_global(const Values& values) noexcept;
  // Finite values become targets of the note's own layer.
  void set_note(const Values& values) noexcept;
  // The update layer: with `jump` it is active when any value is not zero
  // and finite values are taken at once; without, it becomes active and
  // finite values become targets.
  void set_note_layer(const Values& values, bool jump) noexcept;
  // A note start, with the note's own per-note values if it has any.
  void note_start(bool legato, const std::optional<Values>& per_note) noexcept;
  void reset(bool legato) noexcept;

  // One smoother step of signal `index` and its value: the layered sum for
  // the binary32 graph (used while a note has per-note expression), or the
  // binary64 value. Signals 1..3 are held to [0, 1]. An index above 3 stops
  // the program.
  float value_at(std::size_t index) noexcept;
  double wide_value_at(std::size_t index) noexcept;
  // One step of the binary32 global smoother of signal `index`, which the
  // binary32 graph reads while no note has per-note expression (not held).
  float step_binary32(std::size_t index) noexcept;

  void set_wide(bool wide) noexcept { wide_ = wide; }
  bool wide() const noexcept { return wide_; }
  bool per_note() const noexcept { return per_note_; }
  bool layer2_active() const noexcept { return layer2_active_; }
  const Values& raw_global() const noexcept { return raw_global_; }

  struct Smoother64 {
    double current = 0.0;
    double target = 0.0;
  };
  struct Smoother32 {
    float current = 0.0f;
    float target = 0.0f;
  };
  const Smoother64& layer(std::size_t layer_index, std::size_t signal) const noexcept {
    return layers_[layer_index][signal];
  }
  const Smoother32& binary32_smoother(std::size_t signal) const noexcept { return binary32_[signal]; }
  double coefficient64() const noexcept { return k64_; }
  float coefficient32() const noexcept { return k32_; }

 private:
  std::array<std::array<Smoother64, 4>, 3> layers_{};
  Values raw_global_{};
  std::array<Smoother32, 4> binary32_{};
  double k64_ = 1.0;
  float k32_ = 1.0f;
  bool layer2_active_ = false;
  bool per_note_ = false;
  bool wide_ = false;
};

}  // namespace synth
