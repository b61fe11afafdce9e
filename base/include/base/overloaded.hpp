#pragma once
// One visitor from several lambdas, for std::visit over a variant.

namespace base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace base
