#pragma once
// Scratch storage for real-time paths: N objects of T that are written
// before they are read. Declaring a plain array would construct every
// element, which for types with default member initialisers zeroes the
// whole array on every call; the union leaves them unconstructed, and
// assigning to an element starts its lifetime.
#include <cstddef>
#include <type_traits>

namespace base {

template <class T, std::size_t N>
union Scratch {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  Scratch() noexcept {}
  T items[N];
};

}  // namespace base
