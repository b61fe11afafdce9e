/*
 * Names the four waveforms for display and for JSON, and turns a frequency in Hz into the
 * per-sample step and leak factor of an oscillator.
 */
#include "synth/instruments/oscillator/oscillator.hpp"

#include <array>
#include <cmath>

#include "json/writer.hpp"

namespace synth::waveform {

namespace {
constexpr std::array<std::string_view, 4> kVariantNames{"Sine", "Saw", "Pulse", "Triangle"};
constexpr std::array<std::string_view, 4> kSerializedNames{"sine", "saw", "pulse", "triangle"};

// A value outside the enum falls back to 0, so both tables answer with their first name.
std::size_t index_of(Waveform kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < 4 ? i : 0;
}
}  // namespace

std::string_view variant_name(Waveform kind) noexcept { return kVariantNames[index_of(kind)]; }

std::string_view serialized_name(Waveform kind) noexcept { return kSerializedNames[index_of(kind)]; }

const std::optional<std::string>& serialize_kind(Waveform kind, json::Writer& writer) {
  writer.string(serialized_name(kind));
  return writer.error();
}

WaveformOscillator make(float rate) noexcept {
  WaveformOscillator osc;
  osc.rate = rate;
  set_frequency(osc, 440.0f);
  return osc;
}

void set_frequency(WaveformOscillator& osc, float frequency) noexcept {
  const float f = std::isfinite(frequency) ? frequency : 440.0f;
  // The step is in turns per sample, capped at 0.45: 440 Hz at 48000 gives about 0.00917.
  osc.increment = base::fmin(0.45f * osc.rate, base::fmax(0.0f, f)) / osc.rate;
  // The 1 / (0.15 * rate) term wins below about 26.7 Hz, so leak stays under 1 at 0 Hz.
  osc.leak = 1.0f - base::fmax(1.0f / (0.15f * osc.rate), 0.25f * osc.increment);
}

float sine_turns(float p) noexcept { return std::sin(6.2831855f * p); }

}  // namespace synth::waveform
