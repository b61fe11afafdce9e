/*
 * Splits one input sample into fourteen band outputs and keeps the tuning in step with a parameter
 * array. bank_new builds the sections and forces a full tune; later parameter sets go through
 * bank_prepare, which sanitises them and lets bank_tune redo just the affected bands. The
 * parameters stored in the bank are the reference for what changed, so bank_tune expects sanitised
 * values and stores them last. bank_process feeds the same limited input to each band, and filter
 * states survive retuning until bank_reset.
 */
#include "filter/bank.hpp"

#include <cmath>

#include "base/num.hpp"

namespace filter {
namespace {

constexpr int kShift = 12;
constexpr int kQ = 13;
constexpr int kSpread = 14;
constexpr int kLowpass = 15;
constexpr int kHighpass = 16;
// √(√2 − 1): two equal sections in series then have the bandwidth of Q.
constexpr float kSectionQ = 0.64359426f;
// Fourth-order Butterworth from two sections.
constexpr float kButterworthQ1 = 0.5411961f;
constexpr float kButterworthQ2 = 1.306563f;
constexpr float kBankLimit = 1e6f;

// Puts the tuning frequencies in band order, so centre i of the parameters belongs to band i + 1.
std::array<float, kBankBands> targets(const FilterBankParameters& p) noexcept {
  std::array<float, kBankBands> t;
  t[0] = p[kLowpass];
  for (int i = 0; i < 12; ++i) t[i + 1] = p[i];
  t[13] = p[kHighpass];
  return t;
}

float clean(float v) noexcept {
  if (!std::isfinite(v)) return 0.0f;
  return base::fclamp(v, -kBankLimit, kBankLimit);
}

float tap(const SvfOutput<float>& o, BandMode mode, float gain) noexcept {
  switch (mode) {
    case BandMode::Lowpass: return o.low;
    case BandMode::Highpass: return o.high;
    case BandMode::Bandpass:
    default: return o.band * gain;
  }
}

}  // namespace

FilterBankParameters bank_sanitize(const FilterBankParameters& p, float rate) noexcept {
  const float top = 0.45f * rate;
  struct Range {
    float lo, hi;
  };
  FilterBankParameters out;
  for (int i = 0; i < 17; ++i) {
    Range r{20.0f, top};
    if (i == kShift) r = {-192.0f, 192.0f};
    if (i == kQ) r = {0.5f, 32.0f};
    if (i == kSpread) r = {0.25f, 4.0f};
    const float v = std::isfinite(p[i]) ? p[i] : kFilterBankDefaults[i];
    out[i] = base::fclamp(v, r.lo, r.hi);
  }
  return out;
}

void bank_tune(FilterBank& bank, const FilterBankParameters& p, bool force) noexcept {
  const std::array<float, kBankBands> next = targets(p);
  const std::array<float, kBankBands> previous = targets(bank.parameters);
  // Shift and spread enter every band's frequency, the lowpass and highpass included; Q enters the
  // bandpasses alone and leaves the frequencies as they are.
  const bool all = force || !(p[kShift] == bank.parameters[kShift]) || !(p[kSpread] == bank.parameters[kSpread]);
  const bool q_changed = !(p[kQ] == bank.parameters[kQ]);
  const float ratio = std::exp2(p[kShift] / 12.0f);
  const float qs = kSectionQ * p[kQ];
  const float top = 0.45f * bank.sample_rate;
  for (int i = 0; i < kBankBands; ++i) {
    const bool target_changed = !(next[i] == previous[i]);
    if (all || target_changed) {
      float m = next[i];
      // The spread scales distances from 1000 Hz on a log axis: with exponent 2, 500 Hz becomes
      // 250 and 2000 becomes 4000, and a shift of 12 then doubles both.
      if (p[kSpread] != 1.0f) m = 1000.0f * std::pow(m / 1000.0f, p[kSpread]);
      bank.frequencies[i] = base::fclamp(m * ratio, 20.0f, top);
    }
    FilterBankBand& band = bank.bands[i];
    const bool bandpass = band.mode == BandMode::Bandpass;
    if (!(all || target_changed || (bandpass && q_changed))) continue;
    const float f = bank.frequencies[i];
    if (bandpass) {
      // A section's band output peaks at its Q, so 1/qs brings each section to unity at the
      // centre; Q 7 gives qs about 4.51 and gain about 0.222. Q within 0.5 … 32 keeps qs inside
      // the clamp of svf_prewarp_checked, so gain and tuning agree.
      band.gain = 1.0f / qs;
      svf_prewarp_checked(band.first, f, qs);
      svf_prewarp_checked(band.second, f, qs);
    } else {
      band.gain = 1.0f;
      svf_prewarp_checked(band.first, f, kButterworthQ1);
      svf_prewarp_checked(band.second, f, kButterworthQ2);
    }
  }
  bank.parameters = p;
}

FilterBank bank_new(float sample_rate) noexcept {
  FilterBank bank;
  const float r = std::isfinite(sample_rate) ? sample_rate : 48000.0f;
  bank.sample_rate = base::fclamp(r, 8000.0f, 1536000.0f);
  for (int i = 0; i < kBankBands; ++i) {
    FilterBankBand& band = bank.bands[i];
    band.gain = 1.0f;
    band.first = one_pole_prewarp(bank.sample_rate);
    band.second = one_pole_prewarp(bank.sample_rate);
    band.mode = i == 0 ? BandMode::Lowpass : (i == kBankBands - 1 ? BandMode::Highpass : BandMode::Bandpass);
  }
  const FilterBankParameters p = bank_sanitize(kFilterBankDefaults, bank.sample_rate);
  bank.parameters = p;
  bank_tune(bank, p, true);
  return bank;
}

void bank_prepare(FilterBank& bank, const FilterBankParameters& parameters) noexcept {
  if (parameters == bank.parameters) return;
  const FilterBankParameters p = bank_sanitize(parameters, bank.sample_rate);
  // A raw set with out-of-range or NaN entries never equals the stored one, so it is compared
  // again after sanitising; sending it repeatedly then costs no retune.
  if (p == bank.parameters) return;
  bank_tune(bank, p, false);
}

std::array<float, kBankBands> bank_process(FilterBank& bank, float x) noexcept {
  const float in = std::isfinite(x) ? base::fclamp(x, -kBankLimit, kBankLimit) : 0.0f;
  std::array<float, kBankBands> out;
  for (int i = 0; i < kBankBands; ++i) {
    FilterBankBand& band = bank.bands[i];
    const float mid = tap(svf_process(band.first, in), band.mode, band.gain);
    out[i] = clean(tap(svf_process(band.second, mid), band.mode, band.gain));
  }
  return out;
}

void bank_reset(FilterBank& bank) noexcept {
  for (FilterBankBand& band : bank.bands) {
    band.first.state1 = band.first.state2 = 0.0f;
    band.second.state1 = band.second.state2 = 0.0f;
  }
}

void bank_copy_from(FilterBank& bank, const FilterBank& source) noexcept { bank = source; }

}  // namespace filter
