#pragma once
// Rigorous enclosures of sin(2*pi*x) and cos(2*pi*x) for a phase x in turns,
// at a point or over a short range, without the platform's sine and cosine.
#include "dsp/enclosure/interval.hpp"

namespace dsp::spectral_proof {

struct TrigBounds {
  bool present = false;
  Interval sine;
  Interval cosine;
};

struct PiEnclosure {
  bool present = false;
  Interval value;  // the f64 just below pi and the next one above
};

// The process-wide enclosure of pi, built once on first use (thread-safe);
// later reads take no lock.
const PiEnclosure& pi_enclosure() noexcept;
PiEnclosure init_pi_enclosure() noexcept;

// [down(2 * pi.lower), up(2 * pi.upper)]; absent when pi is absent.
bool two_pi(Interval& out) noexcept;

// Valid for every x between a and b (a = b for a point).
TrigBounds trig_bounds(double a, double b);

}  // namespace dsp::spectral_proof
