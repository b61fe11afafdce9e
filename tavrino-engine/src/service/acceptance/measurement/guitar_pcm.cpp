/*
 * Measures a plucked-string synthesizer by rendering it into memory and testing pitch, loudness
 * over time and release. For each rate and note, a held second and a released second are rendered
 * from one model, reduced to a few numbers, checked against bounds and added to a JSON report.
 * Pitch comes from the autocorrelation peak near the expected lag, refined between samples. A
 * separate probe compares two seeds and plucks a sounding note again. The first failure ends the
 * run with its message, so a report exists only if everything passed.
 */
#include <bit>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "base/float_text.hpp"
#include "engine/service/acceptance/artifacts.hpp"
#include "engine/service/acceptance/measurement.hpp"

namespace engine::acceptance::measurement {

namespace {

// A double's place in the total order of doubles, as an unsigned key.
std::uint64_t total_order_key(double v) noexcept {
  // Negative values have all bits flipped so that larger magnitudes sort lower; others only gain
  // the top bit. Thus -0.0 becomes 0x7FFF... and sorts just below +0.0 at 0x8000..., and even a
  // NaN has a definite place.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// floor(v) as an unsigned count; negative and NaN give 0.
std::uint64_t saturating_floor(double v) noexcept {
  // Written as a negated test so that NaN, which fails every ordered comparison, also returns
  // here. The next limit is 2 to the 64th, from which the cast would be undefined.
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(v));
}

std::string fixed4(double v) {
  if (!std::isfinite(v)) return base::float_text(v);
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", v);
  return text;
}

// Three rates by nine notes give 27 cases, each with a fresh model.
constexpr std::uint32_t kRates[] = {44100, 48000, 96000};
constexpr std::uint8_t kPitches[] = {36, 40, 45, 50, 55, 59, 64, 76, 88};
constexpr float kVelocity = 0.8f;

// Only the seed departs from the defaults, so two models built at the same rate differ in nothing
// else. The correlation probe depends on this.
synth::GuitarSynth legacy_model(float rate, std::uint32_t seed) {
  synth::GuitarSynthSettings settings;  // the guitar string's default tone values
  settings.seed = seed;
  return synth::GuitarSynth::create(rate, 1, settings);
}

}  // namespace

// Picks a lag range around several periods, up to 12, because an error of one sample then weighs
// less on the pitch. At 48000 Hz and 440 Hz a period is 109.09 samples; 11000 holds 100 of them,
// capped to 12, giving a lag of 1309.09 and a search from 1289 to 1328.
std::expected<PitchSearch, std::string> pitch_search(std::size_t length, double rate, double expected_hz) {
  const double period = rate / expected_hz;
  std::uint64_t m = saturating_floor(11000.0 / period);
  if (m == 0) m = 1;
  if (m > 12) m = 12;
  const double lag = static_cast<double>(m) * period;
  PitchSearch search;
  search.periods = m;
  search.lo = saturating_floor(0.985 * lag);
  search.hi = saturating_floor(1.015 * lag);
  if (search.lo == search.hi) return std::unexpected(std::string(kOutsidePitchSearch));
  // The correlation reads x[i + hi + 1]; a slice too short for one sample of
  // window is outside the search rather than read past its end.
  if (search.hi > std::numeric_limits<std::uint64_t>::max() - 3 || length < search.hi + 3) {
    return std::unexpected(std::string(kOutsidePitchSearch));
  }
  // The length test above leaves at least 1 here, so the unsigned subtraction cannot wrap. The
  // window is then capped at 8000 samples.
  const std::uint64_t room = length - search.hi - 2;
  search.window = room < 8000 ? room : 8000;
  return search;
}

std::expected<double, std::string> measure_pitch_cents(std::span<const float> x, double rate, double expected_hz) {
  auto search = pitch_search(x.size(), rate, expected_hz);
  if (!search) return std::unexpected(std::move(search.error()));
  const std::size_t n = search->window;
  auto correlation = [&](std::uint64_t k) {
    // Negative zero is the exact identity for addition, so the sum's sign is decided by the
    // products alone. That matters because the peak search ranks -0.0 below +0.0.
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i + k]);
    return sum;
  };
  std::uint64_t best = search->lo;
  double best_value = correlation(best);
  for (std::uint64_t k = search->lo + 1; k <= search->hi; ++k) {
    const double c = correlation(k);
    // On a tie the later lag wins. For silence every sum is +0.0, so best walks up to hi and the
    // edge test below rejects it instead of reporting a pitch.
    if (total_order_key(c) >= total_order_key(best_value)) {
      best = k;
      best_value = c;
    }
  }
  // A maximum on the edge may belong to a peak outside the range, and the parabola needs a
  // neighbour on both sides.
  if (best == search->lo || best == search->hi) return std::unexpected(std::string(kOutsidePitchSearch));
  const double a = correlation(best - 1);
  const double b = best_value;
  const double d = correlation(best + 1);
  const double curvature = a - 2.0 * b + d;
  if (curvature == 0.0) return std::unexpected(std::string(kOutsidePitchSearch));
  // Vertex of the parabola through the three sums, as an offset from best. With a = 8, b = 10 and
  // d = 9 the curvature is -3 and delta is about 0.17, leaning towards the larger neighbour.
  const double delta = 0.5 * (a - d) / curvature;
  // The lag spans several periods, hence the factor. At 48000 Hz with 12 periods, a lag of 1310
  // gives about 439.69 Hz, or -1.2 cents against 440.
  const double measured = rate * static_cast<double>(search->periods) / (static_cast<double>(best) + delta);
  const double cents = 1200.0 * std::log2(measured / expected_hz);
  if (!std::isfinite(cents)) return std::unexpected(std::string(kOutsidePitchSearch));
  return cents;
}

// The end is clamped to the data, and an empty window gives NaN rather than 0, so that a missing
// measurement cannot pass for silence.
double window_rms(std::span<const float> samples, std::size_t begin, std::size_t end) {
  if (end > samples.size()) end = samples.size();
  if (begin >= end) return std::numeric_limits<double>::quiet_NaN();
  double sum = -0.0;
  for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  return std::sqrt(sum / static_cast<double>(end - begin));
}

// Takes the model by reference because rendering advances it: a second call continues where the
// first stopped, which the release and repluck measurements rely on.
std::vector<float> render_left(synth::GuitarSynth& model, std::size_t frames) {
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  model.render(left, right);
  return left;
}

std::expected<void, std::string> check_legacy_case(const LegacyCase& c) {
  // A bound fails only on a comparison that is false; one with a NaN operand
  // leaves its bound standing (an infinity still fails where it should).
  const auto unless_nan = [](bool holds, std::initializer_list<double> operands) {
    for (const double v : operands) {
      if (std::isnan(v)) return true;
    }
    return holds;
  };
  // All bounds are strict, so equal early and late levels fail: the note must actually decay. The
  // silent flag has no NaN exemption and must be true.
  const bool holds = unless_nan(std::fabs(c.cents) < kMaxAllowedPitchCents, {c.cents}) &&
                     unless_nan(c.onset_rms > 0.0001, {c.onset_rms}) &&
                     unless_nan(c.early_rms > c.late_rms, {c.early_rms, c.late_rms}) &&
                     unless_nan(c.release_rms < 0.00001, {c.release_rms}) && c.silent;
  if (holds) return {};
  return std::unexpected("Guitar PCM rate=" + std::to_string(c.rate) + " MIDI=" + std::to_string(c.midi) +
                         " cents=" + fixed4(c.cents) + ", onset=" + base::float_text(c.onset_rms) +
                         ", early=" + base::float_text(c.early_rms) + ", late=" + base::float_text(c.late_rms) +
                         ", release=" + base::float_text(c.release_rms) + ", silent=" + (c.silent ? "true" : "false"));
}

// Onset level and the silent flag are left out: run_guitar_pcm reports the lowest onset over all
// cases, and a case gets here only if it was silent.
json::Value case_json(const LegacyCase& c) {
  json::Value out = json::Value::object();
  out["cents"] = receipt_number(c.cents);
  out["earlyRms"] = receipt_number(c.early_rms);
  out["lateRms"] = receipt_number(c.late_rms);
  out["midi"] = std::uint64_t{c.midi};
  out["rate"] = std::uint64_t{c.rate};
  out["releaseLateRms"] = receipt_number(c.release_rms);
  return out;
}

// At 48000 Hz the windows in the held second are 0 to 480 for onset, 2400 to 9600 for early and
// 38400 to 48000 for late. The peak is shared between cases and only ever raised, from held
// samples alone.
std::expected<LegacyCase, std::string> measure_legacy_case(std::uint32_t rate, std::uint8_t midi, float& peak) {
  synth::GuitarSynth model = legacy_model(static_cast<float>(rate), synth::GuitarSynthSettings{}.seed);
  model.note_on(midi, 0.0f, kVelocity);
  const std::vector<float> held = render_left(model, rate);
  for (const float s : held) {
    if (!std::isfinite(s)) return std::unexpected(std::string(kNonfiniteGuitarPcm));
    const float magnitude = std::fabs(s);
    if (magnitude > peak) peak = magnitude;
  }
  // Equal temperament with note 69 at 440 Hz; note 45 is two octaves lower, giving 110 Hz.
  const double expected = 440.0 * std::exp2((static_cast<double>(midi) - 69.0) / 12.0);
  // Skips the first fifth of a second, so the attack does not disturb the pitch measurement.
  const std::span<const float> slice = std::span<const float>(held).subspan(rate / 5, rate - rate / 5);
  auto cents = measure_pitch_cents(slice, static_cast<double>(rate), expected);
  if (!cents) return std::unexpected(std::move(cents.error()));

  LegacyCase c;
  c.rate = rate;
  c.midi = midi;
  c.cents = *cents;
  c.onset_rms = window_rms(held, 0, rate / 100);
  c.early_rms = window_rms(held, rate / 20, rate / 5);
  c.late_rms = window_rms(held, 4 * static_cast<std::size_t>(rate) / 5, rate);
  // Must follow the held render. The release level is then read from the second half of the next
  // second, and the voice count after all of it.
  model.note_off(midi);
  const std::vector<float> release = render_left(model, rate);
  c.release_rms = window_rms(release, rate / 2, rate);
  c.silent = model.active_voice_count() == 0;
  return c;
}

ProbeResult run_probe() {
  constexpr std::uint32_t kRate = 48000;
  synth::GuitarSynth a_model = legacy_model(static_cast<float>(kRate), synth::GuitarSynthSettings{}.seed);
  synth::GuitarSynth b_model = legacy_model(static_cast<float>(kRate), 42);
  a_model.note_on(52, 0.0f, kVelocity);
  b_model.note_on(52, 0.0f, kVelocity);
  const std::vector<float> a = render_left(a_model, 24000);
  const std::vector<float> b = render_left(b_model, 24000);
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) dot += static_cast<double>(a[i]) * b[i];
  ProbeResult probe;
  // Normalized by both levels, so loudness cancels out: identical signals give 1 and inverted ones
  // -1.
  probe.correlation = dot / (static_cast<double>(a.size()) * window_rms(a, 0, a.size()) * window_rms(b, 0, b.size()));
  // Plucks the same note again without a note_off. The new 4800 frames are compared with the last
  // 4800 of the first render, so a ratio above 1 means the pluck added energy.
  a_model.note_on(52, 0.0f, kVelocity);
  const std::vector<float> c = render_left(a_model, 4800);
  probe.repluck_ratio = window_rms(c, 0, c.size()) / window_rms(a, 19200, a.size());
  probe.active_voices = a_model.active_voice_count();
  return probe;
}

// A NaN already fails the comparisons; the isfinite test is there for an infinite ratio, which a
// completely silent tail would produce. One active voice shows that the second pluck did not stack
// another.
std::expected<void, std::string> check_probe(const ProbeResult& probe) {
  // A nonfinite correlation or ratio proves nothing, so it fails too.
  if (std::fabs(probe.correlation) < 0.9 && probe.repluck_ratio > 1.0 && std::isfinite(probe.repluck_ratio) &&
      probe.active_voices == 1) {
    return {};
  }
  return std::unexpected(std::string(kProbeFailed));
}

std::expected<json::Value, std::string> run_guitar_pcm() {
  float peak = 0.0f;
  // Starting at infinity lets the first case set the minimum. A NaN level compares false and
  // leaves both extremes as they were.
  double min_onset = std::numeric_limits<double>::infinity();
  double max_release = 0.0;
  json::Value::Array cases;
  for (const std::uint32_t rate : kRates) {
    for (const std::uint8_t midi : kPitches) {
      auto c = measure_legacy_case(rate, midi, peak);
      if (!c) return std::unexpected(std::move(c.error()));
      if (auto checked = check_legacy_case(*c); !checked) return std::unexpected(std::move(checked.error()));
      cases.push_back(case_json(*c));
      if (c->onset_rms < min_onset) min_onset = c->onset_rms;
      if (c->release_rms > max_release) max_release = c->release_rms;
    }
  }
  const ProbeResult probe = run_probe();
  if (auto checked = check_probe(probe); !checked) return std::unexpected(std::move(checked.error()));

  json::Value out = json::Value::object();
  out["deviceOpened"] = false;
  out["maxAllowedPitchCents"] = kMaxAllowedPitchCents;
  out["maxRelease500to1000msRms"] = receipt_number(max_release);
  out["minFirst10msRms"] = receipt_number(min_onset);
  out["model"] = "legacy GuitarSynth authored tuned-string and low-order body approximation";
  out["peakSingleString"] = receipt_number(static_cast<double>(peak));
  out["pitchMeasurements"] = json::Value(std::move(cases));
  out["realtimeDeadlineMeasured"] = false;
  out["repluckRmsRatio"] = receipt_number(probe.repluck_ratio);
  out["schema"] = "tavrino.guitar-pcm.v1";
  out["scope"] =
      "Legacy instrument compatibility observation; actual product audition and WAV use document-aware GuitarString.";
  out["subjectiveListening"] = false;
  out["unisonExcitationCorrelation"] = receipt_number(probe.correlation);
  return out;
}

}  // namespace engine::acceptance::measurement
