#pragma once
// The 32:1 cascade written as plain convolutions over whole input streams, in
// any number type (exact rationals, long double): each half-band output P is
// sum_n h[n] u[2P - 31 + n], the final output sum_n g[n] v[2P - 63 + n], with
// silence before the first input.
#include <array>
#include <vector>

#include "synth/phase_reconstruction/tables.hpp"

namespace synth_test {

template <class T>
class CascadeReference {
 public:
  explicit CascadeReference(const synth::DecimatorCoefficients& c) {
    h_.assign(63, T(0));
    h_[31] = T(0.5);
    for (int k = 0; k < 16; ++k) {
      h_[std::size_t(31 + (31 - 2 * k))] = T(c.halfband[std::size_t(k)]);
      h_[std::size_t(31 - (31 - 2 * k))] = T(c.halfband[std::size_t(k)]);
    }
    g_.assign(129, T(0));
    for (int k = 0; k <= 64; ++k) {
      g_[std::size_t(64 + (64 - k))] = T(c.final_taps[std::size_t(k)]);
      g_[std::size_t(64 - (64 - k))] = T(c.final_taps[std::size_t(k)]);
    }
  }

  // One call: 32 inputs, oldest first, give one output.
  T step(const std::array<T, 32>& input) {
    streams_[0].insert(streams_[0].end(), input.begin(), input.end());
    for (int s = 0; s < 4; ++s) {
      std::vector<T>& u = streams_[std::size_t(s)];
      std::vector<T>& out = streams_[std::size_t(s + 1)];
      const long produced_before = long(out.size());
      const long count = long(u.size()) / 2;
      for (long p = produced_before; p < count; ++p) {
        T sum(0);
        for (int n = -31; n <= 31; ++n) {
          const long at = 2 * p - 31 + n;
          if (at >= 0 && h_[std::size_t(n + 31)] != T(0)) sum += h_[std::size_t(n + 31)] * u[std::size_t(at)];
        }
        out.push_back(sum);
      }
    }
    const std::vector<T>& v = streams_[4];
    const long p = long(v.size()) / 2 - 1;
    T sum(0);
    for (int n = -64; n <= 64; ++n) {
      const long at = 2 * p + 1 - 64 + n;
      if (at >= 0) sum += g_[std::size_t(n + 64)] * v[std::size_t(at)];
    }
    return sum;
  }

 private:
  std::vector<T> h_, g_;
  std::array<std::vector<T>, 5> streams_;
};

}  // namespace synth_test
