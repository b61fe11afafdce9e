/*
 * Keeps a fixed array and a count of the slots in use; every access works on that array, and only
 * the first size_ slots belong to the list. Going over capacity aborts, whereas reads are
 * unchecked and rely on the caller.
 */
#pragma once
// A list of at most N trivially copyable values stored inline, so the voicing
// search can build candidates without touching the heap.
#include <array>
#include <cstddef>
#include <initializer_list>

#include "base/invariant.hpp"

namespace fret {

template <typename T, std::size_t N>
class SmallList {
public:
  constexpr SmallList() noexcept = default;
  // Goes through push_back, so too many initial values abort as well.
  constexpr SmallList(std::initializer_list<T> values) {
    for (const T& v : values) push_back(v);
  }

  constexpr void push_back(const T& value) {
    if (size_ == N) base::invariant_failure_abort("SmallList capacity exceeded");
    items_[size_++] = value;
  }
  // Old values stay in their slots and are overwritten by later pushes.
  constexpr void clear() noexcept { size_ = 0; }

  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T& operator[](std::size_t i) noexcept { return items_[i]; }
  constexpr const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  constexpr const T& front() const noexcept { return items_[0]; }
  // Needs a non-empty list: at size 0 the index wraps around to the largest size_t.
  constexpr const T& back() const noexcept { return items_[size_ - 1]; }
  constexpr T* begin() noexcept { return items_.data(); }
  constexpr T* end() noexcept { return items_.data() + size_; }
  constexpr const T* begin() const noexcept { return items_.data(); }
  constexpr const T* end() const noexcept { return items_.data() + size_; }

  constexpr bool contains(const T& value) const noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      if (items_[i] == value) return true;
    }
    return false;
  }

  // Compares used slots only, so leftovers from before a clear cannot make equal lists differ.
  friend constexpr bool operator==(const SmallList& a, const SmallList& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

} // namespace fret
