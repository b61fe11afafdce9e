/*
 * Synthesises a struck piano string one sample at a time as a sum of stretched partials, each made
 * of two slightly detuned phasors and two amplitudes that fade at different speeds. new_state sets
 * the coefficients that depend on the rate alone; strike then stores the note, has
 * prepare_partials derive pitches and decays, and adds the hammer's energy. render_sample advances
 * the partials, adds a short burst of hammer noise, filters, pans, and clears the state once it
 * has died away. They share one ModalPianoState, so strike must write key, bend and velocity
 * before prepare_partials reads them.
 */
#include "synth/instruments/piano/modal.hpp"

#include <cmath>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"

namespace synth {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

void reset_phasors(ModalPianoState& s) noexcept {
  for (std::size_t k = 0; k < ModalPianoState::kPartials; ++k) {
    // Pairs hold {sine, cosine}, so {0, 1} is phase 0 and the output starts from zero.
    s.oscillator1[k] = {0.0, 1.0};
    s.oscillator2[k] = {0.0, 1.0};
  }
}

void clear_amplitudes(ModalPianoState& s) noexcept {
  s.smoothed.fill(0.0f);
  s.amplitude_a.fill(0.0f);
  s.amplitude_b.fill(0.0f);
}

float key_position(const ModalPianoState& s) noexcept {
  return base::fmin(static_cast<float>(s.key) / 127.0f, 1.0f);
}

// Pitch in Hz, with 100 cents of bend or tuning to a semitone: key 69 gives 440 and key 60 about
// 261.6. The clamp keeps exp2 in a finite, non-zero range.
float fundamental(const ModalPianoState& s) noexcept {
  float n = static_cast<float>(s.key) + s.bend / 100.0f + s.settings.tuning_cents / 100.0f;
  if (!std::isfinite(n)) n = 69.0f;
  return 440.0f * std::exp2((base::fclamp(n, -150.0f, 150.0f) - 69.0f) / 12.0f);
}

// 100 dB in T seconds.
float decay_factor(float seconds, float rate) noexcept {
  // 11.512925 is the natural log of 100000, so after seconds * rate steps the amplitude is down to
  // 0.00001 of its start. The floor of 1 ms keeps a zero time out of the divisor.
  return std::exp(-11.512925f / (base::fmax(seconds, 0.001f) * rate));
}

}  // namespace

namespace piano {

PianoSettings sanitize_settings(const PianoSettings& settings) noexcept {
  PianoSettings out;
  out.brightness = base::fsanitize<float>(settings.brightness, 0.62f, 0.0f, 1.0f);
  out.hammer_hardness = base::fsanitize<float>(settings.hammer_hardness, 0.52f, 0.0f, 1.0f);
  out.sustain = base::fsanitize<float>(settings.sustain, 0.68f, 0.0f, 1.0f);
  out.stereo_width = base::fsanitize<float>(settings.stereo_width, 0.72f, 0.0f, 1.0f);
  out.release_ms = base::fsanitize<float>(settings.release_ms, 650.0f, 20.0f, 5000.0f);
  out.tuning_cents = base::fsanitize<float>(settings.tuning_cents, 0.0f, -100.0f, 100.0f);
  out.gain = base::fsanitize<float>(settings.gain, 0.9f, 0.0f, 4.0f);
  out.voices = settings.voices;
  return out;
}

// The order of the fields is the encoded layout, so a reader has to take them in the same order;
// voices is not written. A failed put ends the loop without taking back the fields before it.
SceneAppend encode_settings(const PianoSettings& settings, SceneBuffer& buffer) noexcept {
  const float fields[] = {settings.brightness,  settings.hammer_hardness, settings.sustain, settings.stereo_width,
                          settings.release_ms,  settings.tuning_cents,    settings.gain};
  SceneAppend result{};
  for (const float f : fields) {
    result = scene_codec::put_f32(f, buffer);
    if (!result) return result;
  }
  return result;
}

}  // namespace piano

namespace piano_modal {

ModalPianoState new_state(float rate, const PianoSettings& settings) noexcept {
  ModalPianoState s;
  s.rate = rate;
  s.settings = settings;
  reset_phasors(s);
  for (std::size_t k = 0; k < ModalPianoState::kPartials; ++k) {
    s.rotation1[k] = {0.0, 1.0};
    s.rotation2[k] = {0.0, 1.0};
  }
  s.contact_coefficient = 1.0f - std::exp(-1.0f / (0.0014f * rate));
  s.noise_coefficient_420 = 1.0f - std::exp(-kTwoPi * 420.0f / rate);
  s.noise_coefficient_75 = 1.0f - std::exp(-kTwoPi * 75.0f / rate);
  return s;
}

// Derives pan, filter, pitches and decay factors from the note and settings in the state. The
// phasors, and the amplitudes of the partials it keeps, are left alone, so it can run on a
// sounding string without restarting it.
void prepare_partials(ModalPianoState& s) noexcept {
  const float x = key_position(s);
  const float v = s.velocity;
  const float rate = s.rate;
  const PianoSettings& set = s.settings;
  // p moves high keys right and low keys left. The squares of the two gains add up to 2: key 126
  // at full width gives 0.8 and about 1.17.
  const float p = (static_cast<float>(s.key) - 62.0f) / 64.0f * 0.36f * set.stereo_width;
  s.gain_left = std::sqrt(base::fmax(1.0f - p, 0.1f));
  s.gain_right = std::sqrt(base::fmax(1.0f + p, 0.1f));
  const float cutoff = base::fmin((0.55f * v + 0.45f) * (set.brightness * 9200.0f) + 3400.0f, 0.42f * rate);
  s.brightness_coefficient = 1.0f - std::exp(-kTwoPi * cutoff / rate);
  // Inharmonicity, which pushes upper partials sharp: at key 60 it is about 0.00013, which puts
  // partial 10 near 2633 Hz instead of 2616.
  const float b = 0.000042f + 0.00046f * std::pow(x, 2.2f);
  const float d = 1.18f * set.sustain + 0.45f;
  // t1 is the fast decay and t2 the slow one; key 60 at sustain 0.68 gives about 1.15 s and 7.8 s
  // for the first partial.
  const float t1 = (0.45f * d + 0.65f) * base::fmax(1.35f - 0.85f * x, 0.28f);
  const float t2 = base::fmax(9.2f - 6.3f * x, 1.4f) * d;
  const float g = 1.3f - 0.42f * x;
  const float f0 = fundamental(s);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ModalPianoState::kPartials; ++i) {
    const float k = static_cast<float>(i + 1);
    const float fk = f0 * k * std::sqrt(1.0f + b * k * k);
    // Written as a negation so that NaN stops the loop too. Pitches rise with k, so the partials
    // from here up are silenced together, and one that comes back into range later starts from
    // zero amplitude.
    if (!(fk < 0.45f * rate)) {
      for (std::size_t j = i; j < ModalPianoState::kPartials; ++j) {
        s.rotation1[j] = {0.0, 1.0};
        s.rotation2[j] = {0.0, 1.0};
        s.smoothed[j] = s.amplitude_a[j] = s.amplitude_b[j] = 0.0f;
      }
      break;
    }
    // Detune in cents: for key 60 at width 0.72, partial 1 has one phasor about 0.29 lower and the
    // other about 0.33 higher, a beat of roughly 0.1 Hz. Width 0 puts both on one pitch.
    float j = (0.032f * k + 0.24f + 0.28f * x) * set.stereo_width;
    if (!std::isfinite(j)) j = 0.0f;
    const double d1 = base::fclamp(-static_cast<double>(j), -9600.0, 9600.0);
    const double d2 = base::fclamp(1.15 * static_cast<double>(j), -9600.0, 9600.0);
    const double w = 2.0 * std::numbers::pi / static_cast<double>(rate);
    const double a1 = static_cast<double>(fk) * std::exp2(d1 / 1200.0) * w;
    const double a2 = static_cast<double>(fk) * std::exp2(d2 / 1200.0) * w;
    s.rotation1[i] = {std::sin(a1), std::cos(a1)};
    s.rotation2[i] = {std::sin(a2), std::cos(a2)};
    const float ta = t1 / base::fmax(std::pow(k, 0.68f), 1.0f);
    const float tb = t2 / base::fmax(std::pow(k, 0.46f), 1.0f);
    const float td = (set.release_ms / 1000.0f) * g / (1.0f + 0.06f * (k - 1.0f));
    s.decay_a[i] = decay_factor(ta, rate);
    s.decay_b[i] = decay_factor(tb, rate);
    s.damper[i] = decay_factor(td, rate);
    kept = i + 1;
  }
  s.partial_count = kept;
}

// Starts or restarts the string. An idle state begins from phase zero and silence, while a
// sounding one keeps its phases and adds the new energy to what still rings. A non-finite velocity
// counts as 0.
void strike(ModalPianoState& s, std::uint8_t key, float bend_cents, float velocity) noexcept {
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  // Tests the square, since that scales the strike: a velocity of 1e-30 squares to 0 in float and
  // damps the string as a plain 0 does.
  if (v * v == 0.0f) {
    if (s.active) s.damped = true;
    return;
  }
  if (!s.active) {
    reset_phasors(s);
    clear_amplitudes(s);
    s.smoothed_left = s.smoothed_right = 0.0f;
  }
  s.key = key < 127 ? key : 127;
  s.bend = std::isfinite(bend_cents) ? base::fclamp(bend_cents, -1200.0f, 1200.0f) : 0.0f;
  s.velocity = v;
  s.velocity_squared = v * v;
  s.active = true;
  s.damped = false;
  prepare_partials(s);
  const PianoSettings& set = s.settings;
  const float t = base::fclamp(0.52f * set.hammer_hardness + 0.48f * v, 0.0f, 1.0f);
  // Contact runs from 3.4 ms at t = 0 down to 0.8 ms at t = 1, so a hard or fast hammer lets the
  // amplitudes rise sooner.
  const float contact = base::fclamp(0.0034f - 0.0026f * t, 0.00065f, 0.004f);
  s.contact_coefficient = 1.0f - std::exp(-1.0f / (contact * s.rate));
  if (s.partial_count > 0) {
    const float x = key_position(s);
    const float f0 = fundamental(s);
    const float c = base::fclamp((0.58f * v + 0.42f) * set.brightness, 0.0f, 1.0f);
    const float e = base::fmax((0.55f * t + 0.45f) * (12.5f * c) + 3.2f, 2.0f);
    const float m = 1.48f - 0.52f * c;
    // h is the striking point as a fraction of the string, and partials with a node near it come
    // out weak. At key 60 it is about 0.119, so partial 8 gets a factor near 0.35 and partial 4
    // almost 1.
    const float h = 0.13157895f - 0.026f * x;
    const float ga = 0.16f * v + 0.5f;
    const float gb = 1.0f - ga;
    for (std::size_t i = 0; i < s.partial_count; ++i) {
      const float k = static_cast<float>(i + 1);
      float w = 1.0f;
      if (i == 0 && f0 < 135.0f) w = 0.44f * f0 / 135.0f + 0.56f;
      if ((i == 1 || i == 2) && f0 < 185.0f) w = 1.18f;
      const float r = (k - 1.0f) / e;
      float xk = (std::fabs(std::sin(std::numbers::pi_v<float> * k * h)) * 0.76f + 0.24f) * s.velocity_squared *
                 std::exp(-0.52f * r * r) * w;
      if (i > 0) xk /= std::pow(k, m);
      // Ceiling for repeated strikes, as energy adds up on a ringing string.
      const float cap = 1.3f / std::pow(k, 1.02f);
      const float cap_a = 0.68f * cap;
      const float cap_b = 0.52f * cap;
      const float a = s.amplitude_a[i] + ga * xk;
      const float bb = s.amplitude_b[i] + gb * xk;
      // a != a holds for NaN alone, and the cap then takes its place.
      s.amplitude_a[i] = a != a ? cap_a : base::fmin(a, cap_a);
      s.amplitude_b[i] = bb != bb ? cap_b : base::fmin(bb, cap_b);
    }
  }
  s.strike_count += 1;
  // Seeding from the strike count and key varies the noise between strikes but repeats it for the
  // same count and key.
  s.noise_generator = (s.strike_count * 0xC2B2AE35u) ^ (static_cast<std::uint32_t>(s.key) * 0x85EBCA6Bu) ^ 0x9E3779B9u;
  s.noise_position = 0;
  // The burst lasts 13 ms at t = 0 down to 8.5 ms at t = 1, or 624 to 408 samples at 48000. It is
  // at least 1 sample, since render_sample divides by the length.
  const float samples = std::round(((1.0f - t) * 0.0045f + 0.0085f) * s.rate);
  s.noise_length = samples >= 4294967295.0f ? 4294967295u
                                            : base::saturating_cast<std::uint32_t>(base::fmax(samples, 1.0f));
  s.na = s.nb = s.nc = 0.0f;
}

namespace {

using Terms = std::array<double, ModalPianoState::kPartials>;

// What one sample of the partials needs besides the state: the decay in
// force (the damper after a release) and where the two shares go.
struct PartialPass {
  const float* decay_a;
  const float* decay_b;
  float contact;
  Terms& left;
  Terms& right;
};

// One rotation step of a phasor, renormalised to unit length.
inline void rotate(std::array<double, 2>& osc, const std::array<double, 2>& rot) noexcept {
  const double x = osc[0], y = osc[1];
  const double sn = rot[0], cs = rot[1];
  const double xr = x * cs + y * sn;
  const double yr = y * cs - x * sn;
  // One Newton step towards 1 / length, without a square root: a squared length of 1.0002 gives
  // 0.9999. It works for lengths already near 1.
  const double scale = (3.0 - (xr * xr + yr * yr)) / 2.0;
  osc[0] = xr * scale;
  osc[1] = yr * scale;
}

// Partials [from, to): both amplitude components decay, the applied
// amplitude follows their sum, both phasors turn, and each partial's share
// of the two output sums is taken from the phasors before the turn. Answers
// the largest amplitude seen, starting from `peak`.
float partials_scalar(ModalPianoState& s, std::size_t from, std::size_t to, const PartialPass& pass,
                      float peak) noexcept {
  for (std::size_t i = from; i < to; ++i) {
    const float a = s.amplitude_a[i] * pass.decay_a[i];
    const float b = s.amplitude_b[i] * pass.decay_b[i];
    s.amplitude_a[i] = a;
    s.amplitude_b[i] = b;
    const float sum = a + b;
    const float smoothed = s.smoothed[i] + (sum - s.smoothed[i]) * pass.contact;
    s.smoothed[i] = smoothed;
    peak = base::fmax(peak, base::fmax(std::fabs(sum), std::fabs(smoothed)));
    const double x1 = s.oscillator1[i][0], x2 = s.oscillator2[i][0];
    rotate(s.oscillator1[i], s.rotation1[i]);
    rotate(s.oscillator2[i], s.rotation2[i]);
    const double amp = smoothed;
    pass.left[i] = (0.64 * x1 + 0.36 * x2) * amp;
    pass.right[i] = (0.36 * x1 + 0.64 * x2) * amp;
  }
  return peak;
}

#if defined(__x86_64__)
// Four (x, y) pairs from two registers of two pairs each into (x0..x3) and
// (y0..y3), and back.
__attribute__((target("avx"))) inline void split4(const double* pairs, __m256d& x, __m256d& y) noexcept {
  const __m256d a = _mm256_loadu_pd(pairs), b = _mm256_loadu_pd(pairs + 4);
  // lo holds x0 y0 x2 y2 and hi x1 y1 x3 y3; unpacking within each half then puts the lanes in
  // order 0 to 3.
  const __m256d lo = _mm256_permute2f128_pd(a, b, 0x20), hi = _mm256_permute2f128_pd(a, b, 0x31);
  x = _mm256_unpacklo_pd(lo, hi);
  y = _mm256_unpackhi_pd(lo, hi);
}

__attribute__((target("avx"))) inline void join4(double* pairs, __m256d x, __m256d y) noexcept {
  const __m256d lo = _mm256_unpacklo_pd(x, y), hi = _mm256_unpackhi_pd(x, y);
  _mm256_storeu_pd(pairs, _mm256_permute2f128_pd(lo, hi, 0x20));
  _mm256_storeu_pd(pairs + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

// The rotation of `rotate`, four phasors at once; answers their x before
// the turn.
__attribute__((target("avx"))) inline __m256d rotate4(double* osc, const double* rot) noexcept {
  __m256d x, y, sn, cs;
  split4(osc, x, y);
  split4(rot, sn, cs);
  const __m256d xr = _mm256_add_pd(_mm256_mul_pd(x, cs), _mm256_mul_pd(y, sn));
  const __m256d yr = _mm256_sub_pd(_mm256_mul_pd(y, cs), _mm256_mul_pd(x, sn));
  const __m256d norm = _mm256_add_pd(_mm256_mul_pd(xr, xr), _mm256_mul_pd(yr, yr));
  // Halving by 0.5 rounds exactly as the division by 2 does.
  const __m256d scale = _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(3.0), norm), _mm256_set1_pd(0.5));
  join4(osc, _mm256_mul_pd(xr, scale), _mm256_mul_pd(yr, scale));
  return x;
}

// |v| with NaN lanes as 0: the largest of non-negative values is the same
// in any order, and a NaN never wins base::fmax against a number.
__attribute__((target("avx"))) inline __m128 magnitude(__m128 v) noexcept {
  const __m128 abs = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
  return _mm_and_ps(abs, _mm_cmpord_ps(v, v));
}

// partials_scalar four partials at a time, the rest one by one; the same
// operations on each partial, so the same bits.
__attribute__((target("avx"))) float partials_avx(ModalPianoState& s, std::size_t count, const PartialPass& pass,
                                                  float peak) noexcept {
  const __m256d near = _mm256_set1_pd(0.64), far = _mm256_set1_pd(0.36);
  const __m128 contact = _mm_set1_ps(pass.contact);
  __m128 peaks = _mm_set1_ps(peak);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 a = _mm_mul_ps(_mm_loadu_ps(s.amplitude_a.data() + i), _mm_loadu_ps(pass.decay_a + i));
    const __m128 b = _mm_mul_ps(_mm_loadu_ps(s.amplitude_b.data() + i), _mm_loadu_ps(pass.decay_b + i));
    _mm_storeu_ps(s.amplitude_a.data() + i, a);
    _mm_storeu_ps(s.amplitude_b.data() + i, b);
    const __m128 sum = _mm_add_ps(a, b);
    const __m128 old = _mm_loadu_ps(s.smoothed.data() + i);
    const __m128 smoothed = _mm_add_ps(old, _mm_mul_ps(_mm_sub_ps(sum, old), contact));
    _mm_storeu_ps(s.smoothed.data() + i, smoothed);
    peaks = _mm_max_ps(peaks, _mm_max_ps(magnitude(sum), magnitude(smoothed)));
    const __m256d x1 = rotate4(s.oscillator1[i].data(), s.rotation1[i].data());
    const __m256d x2 = rotate4(s.oscillator2[i].data(), s.rotation2[i].data());
    const __m256d amp = _mm256_cvtps_pd(smoothed);
    const __m256d l = _mm256_add_pd(_mm256_mul_pd(near, x1), _mm256_mul_pd(far, x2));
    const __m256d r = _mm256_add_pd(_mm256_mul_pd(far, x1), _mm256_mul_pd(near, x2));
    _mm256_storeu_pd(pass.left.data() + i, _mm256_mul_pd(l, amp));
    _mm256_storeu_pd(pass.right.data() + i, _mm256_mul_pd(r, amp));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, peaks);
  // The compiler leaves the upper halves dirty across a tail call, which
  // would slow every later non-VEX instruction; clear them here.
  _mm256_zeroupper();
  for (const float lane : lanes) peak = base::fmax(peak, lane);
  // Takes what is left over: with count 10 the loop above stops at i = 8, and indices 8 and 9 go
  // here.
  return partials_scalar(s, i, count, pass, peak);
}
#endif

}  // namespace

std::array<float, 2> render_sample(ModalPianoState& s) noexcept {
  if (!s.active) return {0.0f, 0.0f};
  // The partials first, then the two sums in partial order, so the long
  // additions do not hold up the independent partials.
  const std::size_t count = s.partial_count;
  Terms terms_left, terms_right;
  const PartialPass pass{s.damped ? s.damper.data() : s.decay_a.data(),
                         s.damped ? s.damper.data() : s.decay_b.data(), s.contact_coefficient, terms_left,
                         terms_right};
#if defined(__x86_64__)
  const float peak = base::cpu_features().avx ? partials_avx(s, count, pass, 0.0f)
                                              : partials_scalar(s, 0, count, pass, 0.0f);
#else
  const float peak = partials_scalar(s, 0, count, pass, 0.0f);
#endif
  double left = 0.0, right = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    left += terms_left[i];
    right += terms_right[i];
  }
  float noise = 0.0f;
  if (s.noise_position < s.noise_length) {
    s.noise_generator = s.noise_generator * 1664525u + 1013904223u;
    const float w = static_cast<float>(s.noise_generator >> 8) / 8388607.5f - 1.0f;
    // Two low-passes at 420 Hz, then one at 75 Hz; nb - nc below keeps roughly the band between
    // them.
    s.na += (w - s.na) * s.noise_coefficient_420;
    s.nb += (s.na - s.nb) * s.noise_coefficient_420;
    s.nc += (s.nb - s.nc) * s.noise_coefficient_75;
    // The half-sample offset keeps the phase strictly between 0 and pi, and the window swells and
    // fades without a jump.
    const float phase = std::numbers::pi_v<float> * (static_cast<float>(s.noise_position) + 0.5f) /
                        static_cast<float>(s.noise_length);
    const float window = std::pow(base::fmax(std::sin(phase), 0.0f), 1.6f);
    noise = (0.16f * s.settings.hammer_hardness + 0.14f) * window * (s.nb - s.nc) * s.velocity_squared;
    s.noise_position += 1;
  }
  s.smoothed_left += (static_cast<float>(left) - s.smoothed_left) * s.brightness_coefficient;
  s.smoothed_right += (static_cast<float>(right) - s.smoothed_right) * s.brightness_coefficient;
  // Each part has to be quiet before the state is cleared: the filters can still ring after the
  // partials have faded, and the noise may be running.
  if (peak < 0.00001f && s.noise_position >= s.noise_length && std::fabs(s.smoothed_left) < 0.00001f &&
      std::fabs(s.smoothed_right) < 0.00001f) {
    clear(s);
    return {0.0f, 0.0f};
  }
  return {(0.58f * s.smoothed_left + noise) * s.gain_left, (0.58f * s.smoothed_right + noise) * s.gain_right};
}

// A sounding string takes the new tuning, decay, brightness cutoff and width at once; contact time
// and strike spectrum wait for the next strike. An idle one just stores them, since strike derives
// the rest.
void apply_settings(ModalPianoState& s, const PianoSettings& settings) noexcept {
  s.settings = settings;
  if (s.active) prepare_partials(s);
}

// Silences the state but keeps the phasors, key, bend, rate and settings; the next strike restarts
// the phasors because active is now false.
void clear(ModalPianoState& s) noexcept {
  s.active = false;
  s.damped = false;
  s.partial_count = 0;
  s.velocity = s.velocity_squared = 0.0f;
  s.smoothed_left = s.smoothed_right = 0.0f;
  s.noise_position = s.noise_length = 0;
  s.na = s.nb = s.nc = 0.0f;
  clear_amplitudes(s);
}

// Goes further than clear by fixing the key, bend, phases and noise seed; rate, settings and the
// rate-based coefficients stay.
void reset_state(ModalPianoState& s) noexcept {
  clear(s);
  s.key = 60;
  s.bend = 0.0f;
  reset_phasors(s);
  s.noise_generator = 1;
}

}  // namespace piano_modal

}  // namespace synth
