#pragma once
// The changing arrays of a voice's nodes (controls, their binary64 source,
// smoother records, pending words) and the node states that are plain
// records live in one block per voice, allocated once when the voice is
// built and laid out node after node. A voice copy then moves that block in
// one linear pass instead of visiting a few small allocations per node.
//
// `BlockRun<T>` is one such array: a run of values either placed in a
// voice's block or, for a record built on its own, held in an allocation of
// its own. It reads like a fixed-length vector.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>

namespace synth {

class BlockCursor;

template <typename T>
class BlockRun {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  BlockRun() noexcept = default;

  // `count` zero values in an allocation of their own (allocates; none for
  // zero).
  static BlockRun owned(std::size_t count) {
    BlockRun r;
    if (count != 0) {
      r.own_.reset(new T[count]());
      r.data_ = r.own_.get();
      r.size_ = count;
    }
    return r;
  }
  // `count` values at `at`, whose storage the caller keeps alive.
  static BlockRun placed(T* at, std::size_t count) noexcept {
    BlockRun r;
    r.data_ = count != 0 ? at : nullptr;
    r.size_ = count;
    return r;
  }

  // A copy of `values` in an allocation of its own.
  template <std::ranges::contiguous_range R>
    requires(!std::is_same_v<std::remove_cvref_t<R>, BlockRun> &&
             std::is_same_v<std::remove_cvref_t<std::ranges::range_value_t<R>>, T>)
  BlockRun(const R& values) : BlockRun(owned(std::ranges::size(values))) {
    if (size_ != 0) std::memcpy(data_, std::ranges::data(values), size_ * sizeof(T));
  }
  BlockRun(std::initializer_list<T> values) : BlockRun(owned(values.size())) {
    if (size_ != 0) std::memcpy(data_, values.begin(), size_ * sizeof(T));
  }

  // A copy holds its values in an allocation of its own. An assignment to a
  // placed run of the same length writes the values in place, so the run
  // stays in its voice's block.
  BlockRun(const BlockRun& other) : BlockRun(owned(other.size_)) { copy_values(other); }
  BlockRun& operator=(const BlockRun& other) {
    if (this == &other) return *this;
    if (size_ != other.size_) *this = owned(other.size_);
    copy_values(other);
    return *this;
  }
  BlockRun(BlockRun&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), own_(std::move(other.own_)) {}
  BlockRun& operator=(BlockRun&& other) noexcept {
    if (this == &other) return *this;
    if (own_ == nullptr && size_ != 0 && size_ == other.size_) {
      copy_values(other);
      return *this;
    }
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    own_ = std::move(other.own_);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // True when the values live in a voice's block (an empty run counts).
  bool is_placed() const noexcept { return own_ == nullptr; }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& front() noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& front() const noexcept { return data_[0]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

 private:
  void copy_values(const BlockRun& other) noexcept {
    if (size_ != 0) std::memcpy(data_, other.data_, size_ * sizeof(T));
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<T[]> own_;
};

// Hands out consecutive runs of a voice's block, each aligned to 8 bytes.
class BlockCursor {
 public:
  static constexpr std::size_t kAlignment = 8;

  explicit BlockCursor(std::span<std::byte> block) noexcept : next_(block.data()), left_(block.size()) {}

  // The bytes a run of `count` values takes.
  template <typename T>
  static constexpr std::size_t bytes_for(std::size_t count) noexcept {
    return (count * sizeof(T) + kAlignment - 1) / kAlignment * kAlignment;
  }

  // The next `count` values; more than the block has left is a broken
  // invariant.
  template <typename T>
  BlockRun<T> take(std::size_t count) noexcept {
    static_assert(alignof(T) <= kAlignment);
    const std::size_t bytes = bytes_for<T>(count);
    if (bytes > left_) overflow();
    T* at = reinterpret_cast<T*>(next_);
    next_ += bytes;
    left_ -= bytes;
    return BlockRun<T>::placed(at, count);
  }
  std::size_t left() const noexcept { return left_; }

 private:
  [[noreturn]] static void overflow() noexcept;

  std::byte* next_;
  std::size_t left_;
};

// A run from the cursor when there is one, else in an allocation of its
// own.
template <typename T>
BlockRun<T> block_run(BlockCursor* place, std::size_t count) {
  return place != nullptr ? place->take<T>(count) : BlockRun<T>::owned(count);
}

// The block of one voice: zero-filled bytes, allocated once.
class VoiceBlock {
 public:
  VoiceBlock() noexcept = default;
  // Allocates (the preparing thread); none for zero bytes.
  static VoiceBlock create(std::size_t bytes);

  std::size_t size() const noexcept { return size_; }
  std::span<std::byte> bytes() noexcept { return {bytes_.get(), size_}; }
  std::span<const std::byte> bytes() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace synth
