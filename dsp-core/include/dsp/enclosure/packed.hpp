#pragma once
// Element-wise loops over arrays of intervals, with a portable path and a
// four-lane AVX2 path that gives bit-for-bit the same results. The vector
// path only keeps groups whose inputs and results are finite and ordered;
// every other group is redone by the portable path.
#include <span>

#include "dsp/enclosure/interval.hpp"

namespace dsp::packed {

// One term of a fused sum of scaled runs.
struct ScaledRun {
  Interval scale;
  std::span<const Interval> input;
};

// output[i] <- output[i] + runs[k].scale * runs[k].input[i] for k = 0, 1, ...
// in turn: the same bits as one accumulate_scaled per run, in order. The
// vector path keeps each group of four outputs in registers across all runs.
// Every run's input must be at least as long as the output.
void accumulate_runs(bool use_avx2, std::span<const ScaledRun> runs, std::span<Interval> output);
void accumulate_runs_portable(std::span<const ScaledRun> runs, std::span<Interval> output) noexcept;
void accumulate_runs_avx2(std::span<const ScaledRun> runs, std::span<Interval> output) noexcept;

// One term of a fused sum of symmetric tap pairs.
struct SymmetricRun {
  double weight;
  std::span<const Interval> u;
  std::span<const Interval> v;
};

// output[i] <- output[i] + runs[k].weight * (runs[k].u[i] + runs[k].v[i]) for
// k = 0, 1, ... in turn: the same bits as one symmetric_dispatch per run, in
// order (a zero weight does nothing). Every u and v must be at least as long
// as the output.
void symmetric_runs(bool use_avx2, std::span<const SymmetricRun> runs, std::span<Interval> output);
void symmetric_runs_portable(std::span<const SymmetricRun> runs, std::span<Interval> output) noexcept;
void symmetric_runs_avx2(std::span<const SymmetricRun> runs, std::span<Interval> output) noexcept;

// output[i] <- Interval::add_or_identity(input[i], e), then mid[i] and rad[i]
// <- Interval::midpoint_radius(output[i]); all five slices of equal length.
void widen_centre(bool use_avx2, Interval e, std::span<const Interval> input, std::span<Interval> output,
                  std::span<double> mid, std::span<double> rad);
void widen_centre_portable(Interval e, std::span<const Interval> input, std::span<Interval> output,
                           std::span<double> mid, std::span<double> rad) noexcept;
void widen_centre_avx2(Interval e, std::span<const Interval> input, std::span<Interval> output,
                       std::span<double> mid, std::span<double> rad) noexcept;

// One term of weighted_rows_widen: a weight and a row of eight intervals.
struct WeightedRow {
  Interval weight;
  const Interval* row = nullptr;
};

// sum[k] <- the sum over rows, in order and from exact zeros, of weight *
// row[k] (the bits of one accumulate_scaled per row), then out[k] <-
// Interval::add_or_identity(sum[k], e) with mid[k] and rad[k] <-
// Interval::midpoint_radius(out[k]), as widen_centre. Returns whether every
// end of every sum is finite; the outputs are then those values, and are
// unspecified otherwise.
bool weighted_rows_widen(bool use_avx2, std::span<const WeightedRow> rows, Interval e, std::span<Interval, 8> out,
                         std::span<double, 8> mid, std::span<double, 8> rad);
bool weighted_rows_widen_portable(std::span<const WeightedRow> rows, Interval e, std::span<Interval, 8> out,
                                  std::span<double, 8> mid, std::span<double, 8> rad) noexcept;
bool weighted_rows_widen_avx2(std::span<const WeightedRow> rows, Interval e, std::span<Interval, 8> out,
                              std::span<double, 8> mid, std::span<double, 8> rad) noexcept;

// output[i] <- output[i] + x * input[i]; the slices must have equal length.
void accumulate_scaled(bool use_avx2, Interval x, std::span<const Interval> input,
                       std::span<Interval> output);
void accumulate_scaled_portable(Interval x, std::span<const Interval> input,
                                std::span<Interval> output) noexcept;
void accumulate_scaled_avx2(Interval x, std::span<const Interval> input,
                            std::span<Interval> output) noexcept;

// One Horner step acc[i] <- acc[i] * x + coefficients[i]; equal lengths required.
void evaluate_checked(bool use_avx2, Interval x, std::span<const Interval> coefficients,
                      std::span<Interval> acc);
// The same over min(lengths), without the length check.
void horner_step(bool use_avx2, Interval x, std::span<const Interval> coefficients,
                 std::span<Interval> acc) noexcept;
void horner_step_portable(Interval x, std::span<const Interval> coefficients,
                          std::span<Interval> acc) noexcept;
void horner_step_x86(Interval x, std::span<const Interval> coefficients,
                     std::span<Interval> acc) noexcept;

// Horner step with its own x per element: acc[i] <- acc[i] * xs[i] + coefficients[i].
// xs and coefficients must be at least as long as acc.
void horner_lanes_x86(std::span<const Interval> xs, std::span<const Interval> coefficients,
                      std::span<Interval> acc);
void horner_lanes_portable(std::span<const Interval> xs, std::span<const Interval> coefficients,
                           std::span<Interval> acc);

// output[i] <- output[i] + w * (u[i] + v[i]); nothing happens for w = 0.
void symmetric_dispatch(bool use_avx2, double w, std::span<const Interval> u,
                        std::span<const Interval> v, std::span<Interval> output);
void symmetric_portable(double w, std::span<const Interval> u, std::span<const Interval> v,
                        std::span<Interval> output) noexcept;
// u and v must cover every group of four of output.
void symmetric_x86(double w, std::span<const Interval> u, std::span<const Interval> v,
                   std::span<Interval> output);

}  // namespace dsp::packed
