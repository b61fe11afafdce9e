#pragma once
// Admission of synthesis memory: the budget of a pool, an amount of storage,
// and the failure of an admission. Every owner of storage sizes what it will
// allocate as a StorageSize, with the overflow-checked sums below, reserves
// exactly that and only then allocates.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace dsp {

struct ResourceLimits {
  std::uint64_t maximum_bytes = 0;
  std::uint64_t maximum_allocations = 0;

  friend constexpr bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

enum class StorageLayoutError : std::uint8_t {
  InvalidShape,
  CapacityOverflow,
};

struct StorageSize {
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;

  friend constexpr bool operator==(const StorageSize&, const StorageSize&) = default;

  constexpr bool is_zero() const noexcept { return bytes == 0 && allocations == 0; }

  // Field-wise sum; CapacityOverflow when either field passes 2^64 - 1.
  constexpr std::expected<StorageSize, StorageLayoutError> checked_add(StorageSize other) const noexcept {
    StorageSize sum;
    if (__builtin_add_overflow(bytes, other.bytes, &sum.bytes) ||
        __builtin_add_overflow(allocations, other.allocations, &sum.allocations)) {
      return std::unexpected(StorageLayoutError::CapacityOverflow);
    }
    return sum;
  }

  // `count` copies of this storage (one per voice, say).
  constexpr std::expected<StorageSize, StorageLayoutError> checked_scale(std::uint64_t count) const noexcept {
    StorageSize product;
    if (__builtin_mul_overflow(bytes, count, &product.bytes) ||
        __builtin_mul_overflow(allocations, count, &product.allocations)) {
      return std::unexpected(StorageLayoutError::CapacityOverflow);
    }
    return product;
  }

  static constexpr std::expected<StorageSize, StorageLayoutError> checked_total4(
      StorageSize a, StorageSize b, StorageSize c, StorageSize d) noexcept {
    return checked_total({a, b, c, d});
  }
  static constexpr std::expected<StorageSize, StorageLayoutError> checked_total5(
      StorageSize a, StorageSize b, StorageSize c, StorageSize d, StorageSize e) noexcept {
    return checked_total({a, b, c, d, e});
  }
  static constexpr std::expected<StorageSize, StorageLayoutError> checked_total6(
      StorageSize a, StorageSize b, StorageSize c, StorageSize d, StorageSize e, StorageSize f) noexcept {
    return checked_total({a, b, c, d, e, f});
  }
  static constexpr std::expected<StorageSize, StorageLayoutError> checked_total8(
      StorageSize a, StorageSize b, StorageSize c, StorageSize d, StorageSize e, StorageSize f,
      StorageSize g, StorageSize h) noexcept {
    return checked_total({a, b, c, d, e, f, g, h});
  }

 private:
  template <std::size_t N>
  static constexpr std::expected<StorageSize, StorageLayoutError> checked_total(
      const StorageSize (&parts)[N]) noexcept {
    StorageSize total;
    for (const StorageSize& part : parts) {
      auto next = total.checked_add(part);
      if (!next) return next;
      total = *next;
    }
    return total;
  }
};

// The failure of an admission to a resource pool.
struct AdmissionError {
  // The storage could not be described or moved.
  struct Layout {
    StorageLayoutError error;
    friend constexpr bool operator==(const Layout&, const Layout&) = default;
  };
  // Granting `required` would take the pool past `limits`; `retained` is what
  // the pool held before the request.
  struct LimitExceeded {
    StorageSize required;
    StorageSize retained;
    ResourceLimits limits;
    friend constexpr bool operator==(const LimitExceeded&, const LimitExceeded&) = default;
  };
  using Kind = std::variant<Layout, LimitExceeded>;

  Kind kind;

  template <typename V>
    requires std::is_constructible_v<Kind, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, AdmissionError>)
  constexpr AdmissionError(V&& value) : kind(std::forward<V>(value)) {}

  constexpr AdmissionError(StorageLayoutError error) : kind(Layout{error}) {}

  template <typename V>
  constexpr bool is() const noexcept {
    return std::holds_alternative<V>(kind);
  }
  template <typename V>
  constexpr const V* get() const noexcept {
    return std::get_if<V>(&kind);
  }

  friend constexpr bool operator==(const AdmissionError&, const AdmissionError&) = default;
};

// The user-facing message; it carries none of the numbers.
std::string_view display_text(const AdmissionError& error) noexcept;
std::string_view display_text(StorageLayoutError error) noexcept;

// "ResourceLimits { maximum_bytes: 1000, maximum_allocations: 2 }"
std::string debug_text(const ResourceLimits& limits);
// "StorageSize { bytes: 600, allocations: 1 }"
std::string debug_text(const StorageSize& size);
// "InvalidShape", "CapacityOverflow"
std::string_view debug_text(StorageLayoutError error) noexcept;
// "Layout(CapacityOverflow)", "LimitExceeded { required: StorageSize { .. }, retained: .., limits: .. }"
std::string debug_text(const AdmissionError& error);

namespace detail {
struct ResourceAccount;
} // namespace detail

class ResourcePool;

// One admitted reservation. It gives its size back to its pool when dropped;
// it is never copied and may move between threads.
class ResourceReservation {
 public:
  ResourceReservation(ResourceReservation&& other) noexcept
      : account_(std::exchange(other.account_, nullptr)), size_(std::exchange(other.size_, StorageSize{})) {}
  ResourceReservation& operator=(ResourceReservation&& other) noexcept;
  ResourceReservation(const ResourceReservation&) = delete;
  ResourceReservation& operator=(const ResourceReservation&) = delete;
  ~ResourceReservation() { release(); }

  StorageSize size() const noexcept { return size_; }

 private:
  friend class ResourcePool;
  ResourceReservation(detail::ResourceAccount* account, StorageSize size) noexcept : account_(account), size_(size) {}
  void release() noexcept;

  detail::ResourceAccount* account_;
  StorageSize size_;
};

// A handle on one shared account of synthesis storage. The account counts
// only; it never allocates. It lives as long as its pool handles and
// reservations together.
class ResourcePool {
 public:
  // Creates an account with `limits` and nothing retained.
  explicit ResourcePool(ResourceLimits limits);
  ResourcePool(const ResourcePool& other) noexcept;
  ResourcePool(ResourcePool&& other) noexcept : account_(std::exchange(other.account_, nullptr)) {}
  ResourcePool& operator=(const ResourcePool& other) noexcept;
  ResourcePool& operator=(ResourcePool&& other) noexcept;
  ~ResourcePool();

  // Admits `required` or refuses it, leaving the account unchanged. A
  // request that lands exactly on a limit is granted.
  std::expected<ResourceReservation, AdmissionError> try_reserve(StorageSize required) const noexcept;

  // Moves `amount` from one live reservation to another of the same pool;
  // the account is unchanged. The caller has exclusive use of both.
  static std::expected<void, AdmissionError> transfer(ResourceReservation& from, ResourceReservation& to,
                                                      StorageSize amount) noexcept;

  // Takes exactly `amount` off `from` as a reservation of its own on the same
  // account; the account is unchanged. Without a reservation (a build without
  // a pool) it returns none and checks nothing. Asking for more than is left
  // is a broken invariant: "consumed resource layout split".
  static std::optional<ResourceReservation> split(std::optional<ResourceReservation>& from,
                                                  StorageSize amount) noexcept;

  // True when `reservation` is a live reservation of this account.
  bool holds(const ResourceReservation& reservation) const noexcept {
    return account_ != nullptr && reservation.account_ == account_;
  }

  ResourceLimits limits() const noexcept;
  // The sum of all live reservations.
  StorageSize retained() const noexcept;
  // The account's identity: non-zero, never shared by two accounts of one
  // process. Assets admitted to the account carry it.
  std::uint64_t identity() const noexcept;
  // How many pool handles and reservations keep the account alive.
  std::uint64_t references() const noexcept;

 private:
  detail::ResourceAccount* account_;
};

// What every builder calls: with no pool, or for a zero size, nothing is
// admitted and no reservation is kept.
std::expected<std::optional<ResourceReservation>, AdmissionError> reserve_if_pooled(const ResourcePool* pool,
                                                                                    StorageSize required) noexcept;

} // namespace dsp
