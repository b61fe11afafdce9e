#pragma once
// Measurements of raw guitar PCM: an autocorrelation pitch meter near an
// expected frequency, and the compatibility observation of the legacy
// polyphonic guitar (tuning, attack, decay and release over a fixed matrix of
// rates and pitches, plus an independent-string and repeated-pick probe).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "synth/instruments/guitar/guitar_synth.hpp"

namespace engine::acceptance::measurement {

inline constexpr const char* kOutsidePitchSearch = "Guitar fundamental is outside the pitch search";
inline constexpr const char* kNonfiniteGuitarPcm = "Nonfinite guitar PCM";
inline constexpr const char* kProbeFailed = "Independent-string or repeated-pick PCM failed";
inline constexpr double kMaxAllowedPitchCents = 5.0;

// The lag search of the meter: m periods of R / F, searched over +-1.5 %,
// correlated over `window` samples of a slice of `length` samples.
struct PitchSearch {
  std::uint64_t periods = 0;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::uint64_t window = 0;
};
std::expected<PitchSearch, std::string> pitch_search(std::size_t length, double rate, double expected_hz);

// The deviation of the slice's fundamental from `expected_hz`, in cents.
// Never reads past the slice and never returns a nonfinite value.
std::expected<double, std::string> measure_pitch_cents(std::span<const float> samples, double rate,
                                                       double expected_hz);

// The root mean square of [begin, end) (NaN for an empty window).
double window_rms(std::span<const float> samples, std::size_t begin, std::size_t end);

// Renders `frames` frames into zeroed stereo buffers and returns the left one.
std::vector<float> render_left(synth::GuitarSynth& model, std::size_t frames);

// What one case of the matrix measured.
struct LegacyCase {
  std::uint32_t rate = 0;
  std::uint8_t midi = 0;
  double cents = 0.0;
  double onset_rms = 0.0;
  double early_rms = 0.0;
  double late_rms = 0.0;
  double release_rms = 0.0;
  bool silent = false;
};

// The case's failure text when it breaks a bound; a comparison with a NaN
// operand does not fail its bound.
std::expected<void, std::string> check_legacy_case(const LegacyCase& c);
json::Value case_json(const LegacyCase& c);

// Measures one case on a fresh model (held render, release render).
std::expected<LegacyCase, std::string> measure_legacy_case(std::uint32_t rate, std::uint8_t midi, float& peak);

struct ProbeResult {
  double correlation = 0.0;
  double repluck_ratio = 0.0;
  std::uint64_t active_voices = 0;
};
ProbeResult run_probe();
std::expected<void, std::string> check_probe(const ProbeResult& probe);

// The whole observation as the `guitar-pcm.json` receipt.
std::expected<json::Value, std::string> run_guitar_pcm();

}  // namespace engine::acceptance::measurement
