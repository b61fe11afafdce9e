#pragma once
// Bernstein moments of one wavetable cell swept affinely during an output
// interval: a general evaluator in interval arithmetic (8-point Gauss rule,
// or exact precomputed moments over the whole unit interval), its four-lane
// variant, and a fast plain-arithmetic evaluator with one a-priori radius.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "dsp/enclosure/interval.hpp"
#include "dsp/periodic/moment_tree.hpp"

namespace dsp::affine_moments {

// Power-basis coefficients c_0 ... c_7 of the cell polynomial over x in [0, 1].
using Cell = std::span<const double, 8>;

struct AffineMomentRule {
  // moments[k][j] encloses the integral over [0, 1] of s^j * B_k(s).
  Interval moments[8][8];
  // columns[j][k] = moments[k][j], contiguous for the packed kernels.
  Interval columns[8][8];
  Interval nodes[8];
  Interval weights[8];
  Interval reciprocals[15];  // 1/n for n = 1 ... 15
};

AffineMomentRule build_rule();
std::array<Interval, 8> moment_row(std::size_t k);
Interval checked_interval(double lower, double upper);
void load_interval_table(const double (&pairs)[8][2], Interval (&out)[8]);

// Builds the rule on first use; asking again while it is being built is a
// broken invariant. Owned by one reader, not shared between threads.
class RuleCell {
 public:
  const AffineMomentRule& get();

 private:
  enum class State { Empty, Building, Ready };
  State state_ = State::Empty;
  AffineMomentRule rule_{};
};

std::optional<BernsteinMoments> evaluate_cell(const AffineMomentRule& rule, Cell cell, Interval p0,
                                              Interval p1, Interval t0, Interval t1, bool use_avx2);
// The general path with the nodes four lanes at a time; same results.
std::optional<BernsteinMoments> evaluate_cell_x86(const AffineMomentRule& rule, Cell cell,
                                                  Interval p0, Interval p1, Interval t0,
                                                  Interval t1);

// Per-node pieces of the general path (node index at most 7).
Interval source_coordinate(const AffineMomentRule& rule, Interval p0, Interval change, std::size_t i);
Interval time_coordinate(const AffineMomentRule& rule, Interval t0, Interval width, std::size_t i);
Interval complement_coordinate(Interval tau);
// S_k += e * C(7, k) * T_k * U_(7-k) for k = 0 ... 7.
void accumulate_node(Interval (&sums)[8], Interval e, const Interval (&t_powers)[8],
                     const Interval (&u_powers)[8]) noexcept;
// The same for the four indices first ... first + 3.
void accumulate_half_portable(Interval (&sums)[8], Interval e, const Interval (&t_powers)[8],
                              const Interval (&u_powers)[8], std::size_t first) noexcept;
void accumulate_node_x86(Interval (&sums)[8], Interval e, const Interval (&t_powers)[8],
                         const Interval (&u_powers)[8]) noexcept;
// sum_j q_j * M[k][j].
Interval moment_dot(const AffineMomentRule& rule, const Interval (&q)[8], std::size_t k) noexcept;

// Fast evaluator: plain floating point plus one error radius E for all eight
// moments. value_bound bounds |p| and slope_bound |p'| over the cell.
std::optional<BernsteinMoments> evaluate_cell_gauss8(Cell cell, double value_bound,
                                                     double slope_bound, Interval p0, Interval p1,
                                                     Interval t0, Interval t1);
double quadrature_error_bound(double value_bound, double slope_bound, double position_slack,
                              double time_slack, double time_width, double length) noexcept;

// One entry of a frame's prepared cell table: value >= |p(x)| and slope >=
// |p'(x)| for every x in [0, 1].
struct CellBounds {
  double value = 0.0;
  double slope = 0.0;
};

// The prepared table of a frame's cells (c_0 ... c_7 each), rounded upward:
// sum |c_j| and sum j |c_j|.
std::vector<CellBounds> prepare_cell_table(std::span<const std::array<double, 8>> cells);

// The fast evaluator of one cell through its prepared table entry; the AVX2
// path (use_avx2, which the caller sets only on a processor that has AVX2)
// gives the same bits.
std::optional<BernsteinMoments> evaluate_cells(Cell cell, const CellBounds& bounds, Interval p0, Interval p1,
                                               Interval t0, Interval t1, bool use_avx2);

// One cell piece for the batched form: the arguments of the one-cell form.
struct CellPiece {
  Interval p0, p1, t0, t1;
  CellBounds bounds;
  const double* cell = nullptr;  // c_0 ... c_7
};

// evaluate_cells on every piece: given[i] tells whether piece i has moments
// and out[i] holds them if so (out and given at least as long as pieces).
// The AVX2 path takes four pieces at a time, one to a lane, with the same
// bits; a piece it cannot take (refused, all-zero, not finite) goes to the
// one-cell form.
void evaluate_cells(std::span<const CellPiece> pieces, std::span<BernsteinMoments> out, std::span<bool> given,
                    bool use_avx2);

}  // namespace dsp::affine_moments
