/*
 * Sets up five filter sections for a guitar body: the first three follow a table of resonances
 * that a scale factor shifts, and the last two have corners independent of that scale. Rescaling
 * or clearing can happen at any time after creation.
 */
#include "synth/generation/guitar_body.hpp"

#include "base/num.hpp"

namespace synth {

namespace {

struct Resonance {
  float frequency;
  float q;
};

constexpr std::array<Resonance, 3> kResonances{{{110.0f, 6.5f}, {205.0f, 8.5f}, {435.0f, 7.0f}}};

}  // namespace

GuitarBody GuitarBody::create(float rate, float scale) noexcept {
  GuitarBody body;
  for (auto& section : body.sections_) section = filter::svf_init(rate);
  const float section_rate = body.sections_[0].sample_rate;
  body.set_scale(scale);
  filter::svf_prewarp_checked(body.sections_[3], 48.0f, 0.7f);
  filter::svf_prewarp_checked(body.sections_[4], base::fmin(0.32f * section_rate, 8500.0f), 0.7f);
  return body;
}

void GuitarBody::set_scale(float scale) noexcept {
  for (std::size_t i = 0; i < kResonances.size(); ++i) {
    // Dividing makes a larger body resonate lower: scale 2 moves 110 Hz to 55 Hz.
    filter::svf_prewarp_checked(sections_[i], kResonances[i].frequency / scale, kResonances[i].q);
  }
}

void GuitarBody::clear() noexcept {
  for (auto& section : sections_) {
    section.state1 = 0.0f;
    section.state2 = 0.0f;
  }
}

}  // namespace synth
