#pragma once
// What every pooled model shares: its rate, settings, voice pool, output gain
// smoother and render scratch, and the queries answered from the pool.
#include <cstdint>
#include <utility>

#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/models/pooled.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

template <class Voice, class Settings>
class PooledModel : public InstrumentContract {
 public:
  bool is_silent() const noexcept override { return pool_.active_voice_count() == 0; }
  std::uint64_t active_voice_count() const noexcept override { return pool_.active_voice_count(); }
  bool is_key_sounding(std::uint8_t key) const noexcept override { return pool_.is_key_sounding(key); }

  float rate() const noexcept { return rate_; }
  const Settings& settings() const noexcept { return settings_; }
  const VoicePool<Voice>& pool() const noexcept { return pool_; }
  const StringSmoother& gain() const noexcept { return gain_; }

 protected:
  // The output gain starts at rest on the settings' gain.
  PooledModel(float rate, const Settings& settings, VoicePool<Voice> pool)
      : rate_(rate), settings_(settings), pool_(std::move(pool)) {
    gain_.q = pooled::gain_coefficient(rate_);
    gain_.current = gain_.target = settings_.gain;
  }

  float rate_;
  Settings settings_;
  VoicePool<Voice> pool_;
  StringSmoother gain_{};
  pooled::Scratch scratch_{};
};

}  // namespace synth
