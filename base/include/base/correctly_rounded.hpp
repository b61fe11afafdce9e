#pragma once
// Elementary functions of binary64 that give the exact value rounded to
// nearest (ties to even), so that their results are the same on every
// processor. The platform's math library picks its variants by processor
// (fused multiply-add forms where the CPU has them), and those differ in the
// last bit; these use only additions, multiplications and divisions and
// round once at the end after checking that the rounding is decided. A
// first evaluation, mostly in binary64 with a bound on its error, decides
// nearly every value; one it leaves undecided is evaluated again in
// double-double, to about 2^-98 relative in the end; no value is known to
// come closer than that to a rounding boundary.
// No allocation, no locks, no state: safe on the audio thread.
namespace base::cr {

// e^x.
double exp(double x) noexcept;
// e^x − 1, accurate for small x.
double expm1(double x) noexcept;
// 10^x.
double exp10(double x) noexcept;
// The hyperbolic tangent.
double tanh(double x) noexcept;
// tanh x and e^(−2|x|), from one evaluation where that serves.
struct TanhAndDecay {
  double tanh;
  double decay;
};
TanhAndDecay tanh_and_decay(double x) noexcept;
// The tangent of x radians, for every finite x (the argument is reduced
// exactly, however large).
double tan(double x) noexcept;

}  // namespace base::cr
