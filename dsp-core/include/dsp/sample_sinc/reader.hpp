#pragma once
// The windowed-sinc reader of prepared sample levels: a process-wide family
// of coefficient tables (32 speed-ratio tables of 513 phase rows of 64 f32
// taps) and the kernels that interpolate a 64-sample window of two channels
// with them. The reads that address rows and windows are in window.hpp and
// batch.hpp.
#include <array>
#include <cstdint>

namespace dsp::sample_sinc {

inline constexpr int kTaps = 64;
inline constexpr int kPhaseRows = 513;   // phases 0, 1/512, … 1
inline constexpr int kRatioTables = 32;  // ratios 1, 1 + 1/32, … 1 + 31/32
inline constexpr std::int64_t kTableFloats = std::int64_t{kPhaseRows} * kTaps;

using SincPair = std::array<float, 2>;  // channel A, channel B

struct SincTable {
  const float* base = nullptr;  // row (m, l) at base + (m·513 + l)·64

  static constexpr std::uint64_t kFloats = std::uint64_t{kRatioTables} * kPhaseRows * kTaps;
  static constexpr std::uint64_t kBytes = kFloats * sizeof(float);
  static constexpr std::uint64_t kAllocations = 1;
};

// The shared table, built on first use. Cold: it allocates kBytes and takes
// tens of milliseconds, so sample preparation calls it, never the audio path.
const SincTable& sinc_table();

struct SincKernelRow {
  const float* row = nullptr;  // row (m, l)
  double phase_fraction = 0.0;  // towards row l + 1
  double ratio_fraction = 0.0;  // towards table m + 1
};

struct SincWindowPair {
  const float* a = nullptr;  // 64 samples, the position between taps 31 and 32
  const float* b = nullptr;
};

struct SincReadRequest {
  const float* a = nullptr;
  std::uint64_t len_a = 0;
  const float* b = nullptr;
  std::uint64_t len_b = 0;
  double position = 0.0;  // in samples of this level
  double ratio = 1.0;     // source samples per output sample
};

using SincRead1 = SincPair (*)(const SincKernelRow& row, const float* a, const float* b);
using SincRead4 = void (*)(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows);
using SincRead8 = void (*)(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows);
// Optional: fills the rows and window starts of eight requests and returns true.
using SincAddress8 = bool (*)(const SincTable& table, const SincReadRequest* requests, SincKernelRow* rows,
                              std::int64_t* starts);

struct SincReader {
  const SincTable* table = nullptr;
  SincRead1 read1 = nullptr;
  SincRead4 read4 = nullptr;
  SincRead8 read8 = nullptr;
  SincAddress8 address8 = nullptr;
};

// A reader over the shared table with the kernels this processor runs best.
// Cold (see sinc_table).
SincReader make_sinc_reader();

// The kernels themselves, for tests and benchmarks. Every path gives the same
// bits; read4 and read8 equal read1 lane by lane.
SincPair read1_portable(const SincKernelRow& row, const float* a, const float* b);
void read4_portable(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows);
void read8_portable(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows);
SincPair read1_avx2(const SincKernelRow& row, const float* a, const float* b);
void read4_avx2(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows);
void read8_avx2(SincPair* out, const SincKernelRow* rows, const SincWindowPair* windows);

}  // namespace dsp::sample_sinc
