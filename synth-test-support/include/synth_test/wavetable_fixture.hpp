#pragma once
// Small wavetable templates made from finite harmonic series, with their
// harmonic records, Taylor rows, degree-7 table cells, value grid and bounds
// computed at 160 bits so that every bound truly holds; and the exact
// waveform for reference integrals.
#include <mpfr.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "synth/phase_reconstruction/integration/mixture/records.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"
#include "synth/wavetable/reconstruction/template.hpp"

namespace synth_test {

inline constexpr mpfr_prec_t kReferenceBits = 160;

// An MPFR number that frees itself.
struct Mp {
  mpfr_t v;
  Mp() { mpfr_init2(v, kReferenceBits); mpfr_set_zero(v, 1); }
  explicit Mp(double x) { mpfr_init2(v, kReferenceBits); mpfr_set_d(v, x, MPFR_RNDN); }
  Mp(const Mp& o) { mpfr_init2(v, kReferenceBits); mpfr_set(v, o.v, MPFR_RNDN); }
  Mp& operator=(const Mp& o) { mpfr_set(v, o.v, MPFR_RNDN); return *this; }
  ~Mp() { mpfr_clear(v); }
  double down() const { return mpfr_get_d(v, MPFR_RNDD); }
  double up() const { return mpfr_get_d(v, MPFR_RNDU); }
};

// Harmonic h = index + 1 with coefficient a + i b.
using Harmonics = std::vector<std::pair<double, double>>;

// The accuracy a node-rate step asks of every slice.
inline constexpr double kAccuracy = 3.75e-7;

// The mixture limits of a node-rate step, with the vector paths off.
inline synth::MixtureLimits node_limits() { return {kAccuracy, 0.25, 16384, 81920, 64, 32, false}; }

// The test tones: one sine harmonic, and three mixed harmonics.
inline const Harmonics kSine{{0.0, -0.5}};
inline const Harmonics kThree{{0.3, 0.1}, {0.0, -0.2}, {0.05, 0.05}};

struct TemplateShape {
  std::uint64_t length = 32;     // level 0; each further level halves it
  std::uint64_t levels = 1;      // 1..3
  std::vector<Harmonics> frames; // 1..5 frames
  double extra_margin = 0.0;     // added to each level's extra bound
  bool readers = false;          // give every frame a moment tree
};

struct WavetableFixture {
  std::shared_ptr<const synth::WavetableTemplate> wavetable;
  std::vector<std::vector<Harmonics>> harmonics;  // per level, per frame

  static WavetableFixture build(const TemplateShape& shape);
  // The template's binding at `lookup_rate`, with no lease (the rate must be
  // one the template takes).
  synth::WavetableRateBinding binding_at(double lookup_rate) const;
};

// Harmonics kept at a level of table length n: h <= n / 4.
Harmonics band_limited(const Harmonics& all, std::uint64_t n);

// out = sum_h 2 Re((a_h + i b_h) e^(2 pi i h phi)).
void waveform(mpfr_t out, const Harmonics& harmonics, const mpfr_t phi);

// The harmonic record of a frame (Taylor rows, scale pair, 25 bounds).
synth::FrameHarmonics frame_harmonics(const Harmonics& harmonics);

// The moment tree of a frame's table: for every aligned block of 2^k cells
// (k >= 3), the Bernstein moments of the waveform over the block.
synth::FrameReader frame_reader(const Harmonics& harmonics, std::uint64_t n);

// Abscissas and weights of the n-point Gauss-Legendre rule on [-1, 1].
void gauss_legendre(int n, std::vector<Mp>& nodes, std::vector<Mp>& weights);

}  // namespace synth_test
