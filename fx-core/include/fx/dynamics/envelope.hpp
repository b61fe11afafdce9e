#pragma once
// The envelope filter: a peak/RMS follower of a band-limited sidechain
// sweeps a morphing state-variable filter (low-pass, band-pass, high-pass)
// between a base cutoff and a cutoff some octaves higher, with low-end
// protection of the dry signal, dry/wet and sidechain listen.
#include <array>
#include <span>

#include "filter/svf.hpp"
#include "fx/conditioning/cut_filter.hpp"
#include "fx/node/frame.hpp"
#include "fx/smoother.hpp"

namespace fx {

namespace envelope_filter {

struct TimeCoefficients {
  double attack;
  double release;
  double mean_square;
};
// Each binary32-rounded 1 − e^(−1000/(ms·rate)).
TimeCoefficients time_coefficients(double attack_ms, double release_ms, double rms_ms, double rate) noexcept;

} // namespace envelope_filter

// The sweep cutoff in Hz of a channel envelope `e`, the linked envelope,
// link amount, sensitivity level, contour, direction and the cutoff range.
double envelope_cutoff(double e, double linked, double link, double sensitivity, double contour, double direction,
                       double low_hz, double high_hz) noexcept;

class EnvelopeFilterNode {
 public:
  static constexpr std::size_t kParameterCount = 18;
  enum Value : std::size_t {
    base_cutoff, span, q, mix, morph, direction, protection, trim, sensitivity,
    attack, release, contour, link, low_cut, high_cut, blend, detector, listen,
  };

  EnvelopeFilterNode(float sample_rate, std::span<const double> values) noexcept;

  // Does nothing when all values equal the remembered ones.
  void update(const std::array<double, kParameterCount>& values) noexcept;
  StereoFrame process_sample(float left, float right) noexcept;
  void reset() noexcept;
  // The arguments are the targets of the dry/wet, listen and protection
  // slots.
  bool is_silent(double mix_target, double listen_target, double protection_target) const noexcept;

  // The follower step of a channel (0 or 1) on a sidechain sample; returns
  // the channel's new envelope.
  double envelope_follow(std::size_t channel, double sidechain) noexcept;
  // The filter, protection, mix and listen of a channel at `cutoff`.
  float envelope_filter_stage(std::size_t channel, double x, double sidechain, double cutoff, double protection,
                              double listen) noexcept;

  struct Follower {
    double peak = 0.0;
    double mean_square = 0.0;
    double envelope = 0.0;
  };
  const Follower& follower(std::size_t c) const noexcept { return followers_[c]; }
  const filter::TptSection& main_section(std::size_t c) const noexcept { return main_[c]; }
  const filter::TptSection& protection_section(std::size_t c) const noexcept { return protection_[c]; }
  const CutFilterPair& sidechain() const noexcept { return sidechain_; }
  double minimum_cutoff() const noexcept { return minimum_cutoff_; }
  double maximum_cutoff() const noexcept { return maximum_cutoff_; }
  float cutoff(std::size_t c) const noexcept { return cutoffs_[c]; }
  // How much of the wet low end is removed: min(protection Hz / 20, 1).
  double protection_amount() const noexcept;
  float sample_rate() const noexcept { return rate_; }

 private:
  void set_range() noexcept;

  std::array<double, kParameterCount> values_{};
  std::array<filter::TptSection, 2> protection_;
  std::array<filter::TptSection, 2> main_;
  std::array<Follower, 2> followers_{};
  double minimum_cutoff_ = 20.0;
  double maximum_cutoff_ = 20.0;
  CutFilterPair sidechain_;
  double decay_ = 0.0;
  envelope_filter::TimeCoefficients times_{};
  double wet_gain_ = 1.0;
  double threshold_ = 1.0;
  OnePoleSmoother direction_;
  OnePoleSmoother listen_;
  std::array<float, 2> cutoffs_{};
  float rate_;
};

} // namespace fx
