/*
 * Synthesizes one piano note as a bank of partials, each made of two slightly detuned sine
 * oscillators under a fast and a slow decaying amplitude, plus a short burst of filtered hammer
 * noise. The sound lives in one ModalPianoState: new_state sets it up, strike adds energy and
 * calls prepare_partials for the pitch-dependent tables, and render_sample advances it by one
 * sample. The state clears itself once the note has faded, and until the next strike render_sample
 * returns silence.
 */
#include "synth/instruments/piano/modal.hpp"

#include <cmath>
#include <numbers>

#include "base/num.hpp"

namespace synth {

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

float sanitized(float value, float fallback, float lo, float hi) noexcept {
  if (!std::isfinite(value)) value = fallback;
  return base::fclamp(value, lo, hi);
}

void reset_phasors(ModalPianoState& s) noexcept {
  for (std::size_t k = 0; k < ModalPianoState::kPartials; ++k) {
    // The pair is {sine, cosine}, so this is phase zero on the unit circle; used as a rotation it
    // is the identity.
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

float fundamental(const ModalPianoState& s) noexcept {
  float n = static_cast<float>(s.key) + s.bend / 100.0f + s.settings.tuning_cents / 100.0f;
  if (!std::isfinite(n)) n = 69.0f;
  // Key 69 is 440 Hz and twelve semitones double it, so key 81 without bend or tuning gives 880
  // Hz.
  return 440.0f * std::exp2((base::fclamp(n, -150.0f, 150.0f) - 69.0f) / 12.0f);
}

// 100 dB in T seconds.
float decay_factor(float seconds, float rate) noexcept {
  // 11.512925 is 5 ln 10, so the factors over T seconds multiply to 10^-5. The 1 ms floor keeps a
  // zero time from dividing by zero.
  return std::exp(-11.512925f / (base::fmax(seconds, 0.001f) * rate));
}

}  // namespace

namespace piano {

PianoSettings sanitize_settings(const PianoSettings& settings) noexcept {
  PianoSettings out;
  out.brightness = sanitized(settings.brightness, 0.62f, 0.0f, 1.0f);
  out.hammer_hardness = sanitized(settings.hammer_hardness, 0.52f, 0.0f, 1.0f);
  out.sustain = sanitized(settings.sustain, 0.68f, 0.0f, 1.0f);
  out.stereo_width = sanitized(settings.stereo_width, 0.72f, 0.0f, 1.0f);
  out.release_ms = sanitized(settings.release_ms, 650.0f, 20.0f, 5000.0f);
  out.tuning_cents = sanitized(settings.tuning_cents, 0.0f, -100.0f, 100.0f);
  out.gain = sanitized(settings.gain, 0.9f, 0.0f, 4.0f);
  out.voices = settings.voices;
  return out;
}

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

// Leaves oscillator phases and the amplitudes of kept partials alone, so it can run in the middle
// of a note.
void prepare_partials(ModalPianoState& s) noexcept {
  const float x = key_position(s);
  const float v = s.velocity;
  const float rate = s.rate;
  const PianoSettings& set = s.settings;
  // Pans around key 62: key 126 at full width gives p = 0.36, a left gain of 0.8 and a right gain
  // of about 1.17.
  const float p = (static_cast<float>(s.key) - 62.0f) / 64.0f * 0.36f * set.stereo_width;
  s.gain_left = std::sqrt(base::fmax(1.0f - p, 0.1f));
  s.gain_right = std::sqrt(base::fmax(1.0f + p, 0.1f));
  const float cutoff = base::fmin((0.55f * v + 0.45f) * (set.brightness * 9200.0f) + 3400.0f, 0.42f * rate);
  s.brightness_coefficient = 1.0f - std::exp(-kTwoPi * cutoff / rate);
  const float b = 0.000042f + 0.00046f * std::pow(x, 2.2f);
  const float d = 1.18f * set.sustain + 0.45f;
  const float t1 = (0.45f * d + 0.65f) * base::fmax(1.35f - 0.85f * x, 0.28f);
  const float t2 = base::fmax(9.2f - 6.3f * x, 1.4f) * d;
  const float g = 1.3f - 0.42f * x;
  const float f0 = fundamental(s);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ModalPianoState::kPartials; ++i) {
    const float k = static_cast<float>(i + 1);
    const float fk = f0 * k * std::sqrt(1.0f + b * k * k);
    // Frequencies rise with i, so the partials from here on are too high as well; they are
    // silenced to leave no stale amplitude. The negated test also stops on NaN.
    if (!(fk < 0.45f * rate)) {
      for (std::size_t j = i; j < ModalPianoState::kPartials; ++j) {
        s.rotation1[j] = {0.0, 1.0};
        s.rotation2[j] = {0.0, 1.0};
        s.smoothed[j] = s.amplitude_a[j] = s.amplitude_b[j] = 0.0f;
      }
      break;
    }
    float j = (0.032f * k + 0.24f + 0.28f * x) * set.stereo_width;
    if (!std::isfinite(j)) j = 0.0f;
    // Detuning in cents, one oscillator down by j and the other up by 1.15 j, so that the two beat
    // against each other.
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

void strike(ModalPianoState& s, std::uint8_t key, float bend_cents, float velocity) noexcept {
  const float v = std::isfinite(velocity) ? base::fclamp(velocity, 0.0f, 1.0f) : 0.0f;
  // A strike at zero velocity releases the note. Testing the square also catches velocities such
  // as 1e-23, whose square underflows to zero.
  if (v * v == 0.0f) {
    if (s.active) s.damped = true;
    return;
  }
  // A note still sounding keeps its phases and amplitudes, so a repeated strike adds to it without
  // a jump.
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
  // Reads the key, bend and velocity set above, and sets the partial_count the loop below needs.
  prepare_partials(s);
  const PianoSettings& set = s.settings;
  const float t = base::fclamp(0.52f * set.hammer_hardness + 0.48f * v, 0.0f, 1.0f);
  // From 3.4 ms for the softest hammer (t = 0) to 0.8 ms for the hardest (t = 1).
  const float contact = base::fclamp(0.0034f - 0.0026f * t, 0.00065f, 0.004f);
  s.contact_coefficient = 1.0f - std::exp(-1.0f / (contact * s.rate));
  if (s.partial_count > 0) {
    const float x = key_position(s);
    const float f0 = fundamental(s);
    const float c = base::fclamp((0.58f * v + 0.42f) * set.brightness, 0.0f, 1.0f);
    const float e = base::fmax((0.55f * t + 0.45f) * (12.5f * c) + 3.2f, 2.0f);
    const float m = 1.48f - 0.52f * c;
    // The strike point as a fraction of the string: partials with a node near it come out weak,
    // for the lowest keys around k = 7 and 8, but the 0.24 below keeps part of them.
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
      const float cap = 1.3f / std::pow(k, 1.02f);
      const float cap_a = 0.68f * cap;
      const float cap_b = 0.52f * cap;
      // Added to what is left of earlier strikes, then capped so that fast repeats cannot grow
      // without bound; NaN falls to the cap too.
      const float a = s.amplitude_a[i] + ga * xk;
      const float bb = s.amplitude_b[i] + gb * xk;
      s.amplitude_a[i] = a != a ? cap_a : base::fmin(a, cap_a);
      s.amplitude_b[i] = bb != bb ? cap_b : base::fmin(bb, cap_b);
    }
  }
  s.strike_count += 1;
  // Depends on nothing but the strike count and the key, so the same run of strikes gives the same
  // noise.
  s.noise_generator = (s.strike_count * 0xC2B2AE35u) ^ (static_cast<std::uint32_t>(s.key) * 0x85EBCA6Bu) ^ 0x9E3779B9u;
  s.noise_position = 0;
  const float samples = std::round(((1.0f - t) * 0.0045f + 0.0085f) * s.rate);
  s.noise_length = samples >= 4294967295.0f ? 4294967295u
                                            : base::saturating_cast<std::uint32_t>(base::fmax(samples, 1.0f));
  s.na = s.nb = s.nc = 0.0f;
}

std::array<float, 2> render_sample(ModalPianoState& s) noexcept {
  if (!s.active) return {0.0f, 0.0f};
  double left = 0.0, right = 0.0;
  float peak = 0.0f;
  for (std::size_t i = 0; i < s.partial_count; ++i) {
    if (s.damped) {
      s.amplitude_a[i] *= s.damper[i];
      s.amplitude_b[i] *= s.damper[i];
    } else {
      s.amplitude_a[i] *= s.decay_a[i];
      s.amplitude_b[i] *= s.decay_b[i];
    }
    const float sum = s.amplitude_a[i] + s.amplitude_b[i];
    // The smoothed amplitude follows over the contact time, so a strike swells in instead of
    // clicking.
    s.smoothed[i] += (sum - s.smoothed[i]) * s.contact_coefficient;
    // Read before the rotation, so that a fresh note starts from sine zero.
    const double x1 = s.oscillator1[i][0], x2 = s.oscillator2[i][0];
    for (auto [osc, rot] : {std::pair{&s.oscillator1[i], &s.rotation1[i]}, std::pair{&s.oscillator2[i], &s.rotation2[i]}}) {
      const double x = (*osc)[0], y = (*osc)[1];
      const double sn = (*rot)[0], cs = (*rot)[1];
      const double xr = x * cs + y * sn;
      const double yr = y * cs - x * sn;
      // Pulls the pair back to the unit circle, or rounding would slowly change its size: a
      // squared radius of 1.0002 gives 0.9999.
      const double scale = (3.0 - (xr * xr + yr * yr)) / 2.0;
      (*osc)[0] = xr * scale;
      (*osc)[1] = yr * scale;
    }
    // Takes in the unsmoothed sum as well, so a note just struck is not taken for a faded one.
    peak = base::fmax(peak, base::fmax(std::fabs(sum), std::fabs(s.smoothed[i])));
    const double amp = s.smoothed[i];
    left += (0.64 * x1 + 0.36 * x2) * amp;
    right += (0.36 * x1 + 0.64 * x2) * amp;
  }
  float noise = 0.0f;
  if (s.noise_position < s.noise_length) {
    s.noise_generator = s.noise_generator * 1664525u + 1013904223u;
    const float w = static_cast<float>(s.noise_generator >> 8) / 8388607.5f - 1.0f;
    s.na += (w - s.na) * s.noise_coefficient_420;
    s.nb += (s.na - s.nb) * s.noise_coefficient_420;
    // nb passes what lies below about 420 Hz and nc below about 75 Hz; their difference is the
    // band between.
    s.nc += (s.nb - s.nc) * s.noise_coefficient_75;
    const float phase = std::numbers::pi_v<float> * (static_cast<float>(s.noise_position) + 0.5f) /
                        static_cast<float>(s.noise_length);
    // The maximum keeps a slightly negative sine from giving NaN under the fractional power.
    const float window = std::pow(base::fmax(std::sin(phase), 0.0f), 1.6f);
    noise = (0.16f * s.settings.hammer_hardness + 0.14f) * window * (s.nb - s.nc) * s.velocity_squared;
    s.noise_position += 1;
  }
  s.smoothed_left += (static_cast<float>(left) - s.smoothed_left) * s.brightness_coefficient;
  s.smoothed_right += (static_cast<float>(right) - s.smoothed_right) * s.brightness_coefficient;
  if (peak < 0.00001f && s.noise_position >= s.noise_length && std::fabs(s.smoothed_left) < 0.00001f &&
      std::fabs(s.smoothed_right) < 0.00001f) {
    clear(s);
    return {0.0f, 0.0f};
  }
  return {(0.58f * s.smoothed_left + noise) * s.gain_left, (0.58f * s.smoothed_right + noise) * s.gain_right};
}

void apply_settings(ModalPianoState& s, const PianoSettings& settings) noexcept {
  s.settings = settings;
  // An idle state needs nothing, since strike prepares the partials again.
  if (s.active) prepare_partials(s);
}

// Oscillator phases stay as they are; the next strike resets them because active is false.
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

void reset_state(ModalPianoState& s) noexcept {
  clear(s);
  s.key = 60;
  s.bend = 0.0f;
  reset_phasors(s);
  s.noise_generator = 1;
}

}  // namespace piano_modal

}  // namespace synth
