/*
 * Keeps a shared budget of bytes and allocations, and words the errors raised when a request is
 * refused. Pools and reservations point to one reference-counted account, which lives until the
 * last of them lets go. Reserving raises the account's retained total under its mutex and
 * releasing lowers it; transfer and split move credit between reservations, so the total stays the
 * same.
 */
#include "dsp/memory/resources.hpp"

#include <atomic>
#include <mutex>

#include "base/invariant.hpp"

namespace dsp {

std::string_view display_text(StorageLayoutError error) noexcept {
  switch (error) {
    case StorageLayoutError::InvalidShape:
      return "synthesis storage does not match a valid construction shape";
    case StorageLayoutError::CapacityOverflow:
      return "synthesis storage exceeds an addressable allocation layout";
  }
  // Reached just for a value outside the named enumerators, so that control cannot run off the
  // end.
  return "synthesis storage does not match a valid construction shape";
}

std::string_view display_text(const AdmissionError& error) noexcept {
  if (const auto* layout = error.get<AdmissionError::Layout>()) return display_text(layout->error);
  return "synthesis memory budget exceeded";
}

std::string debug_text(const ResourceLimits& limits) {
  return "ResourceLimits { maximum_bytes: " + std::to_string(limits.maximum_bytes) +
         ", maximum_allocations: " + std::to_string(limits.maximum_allocations) + " }";
}

std::string debug_text(const StorageSize& size) {
  return "StorageSize { bytes: " + std::to_string(size.bytes) +
         ", allocations: " + std::to_string(size.allocations) + " }";
}

std::string_view debug_text(StorageLayoutError error) noexcept {
  switch (error) {
    case StorageLayoutError::InvalidShape: return "InvalidShape";
    case StorageLayoutError::CapacityOverflow: return "CapacityOverflow";
  }
  return "InvalidShape";
}

std::string debug_text(const AdmissionError& error) {
  if (const auto* layout = error.get<AdmissionError::Layout>()) {
    return "Layout(" + std::string(debug_text(layout->error)) + ")";
  }
  // Dereferenced without a test, so this relies on an error that is not Layout being
  // LimitExceeded.
  const auto& over = *error.get<AdmissionError::LimitExceeded>();
  return "LimitExceeded { required: " + debug_text(over.required) + ", retained: " + debug_text(over.retained) +
         ", limits: " + debug_text(over.limits) + " }";
}

} // namespace dsp

namespace dsp {
namespace detail {

// Identities start at 1, because ResourcePool::identity returns 0 for a pool without an account.
// Relaxed order is enough, as the counter guards no other data.
std::atomic<std::uint64_t> g_last_account_identity{0};

// The count starts at 1 for the pool that creates the account. The limits are const and can be
// read without the mutex.
struct ResourceAccount {
  explicit ResourceAccount(ResourceLimits account_limits) noexcept
      : limits(account_limits), identity(g_last_account_identity.fetch_add(1, std::memory_order_relaxed) + 1) {}

  std::mutex mutex;
  const ResourceLimits limits;
  const std::uint64_t identity;
  StorageSize retained;  // guarded by mutex
  std::atomic<std::uint64_t> references{1};
};

namespace {

// Relaxed order suffices because the caller already holds a reference, so the account cannot be
// deleted meanwhile.
ResourceAccount* acquire(ResourceAccount* account) noexcept {
  if (account != nullptr) account->references.fetch_add(1, std::memory_order_relaxed);
  return account;
}

// Acquire-release order makes the other owners' earlier writes visible to the thread that deletes
// the account.
void drop(ResourceAccount* account) noexcept {
  if (account != nullptr && account->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete account;
}

} // namespace
} // namespace detail

// The credit already held is returned before the new one is taken over. Without the self test, a
// self-move would release the reservation.
ResourceReservation& ResourceReservation::operator=(ResourceReservation&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::exchange(other.account_, nullptr);
    size_ = std::exchange(other.size_, StorageSize{});
  }
  return *this;
}

// Clearing account_ first makes a repeated call do nothing. Both totals are compared before either
// is lowered, and a shortfall aborts once the lock is gone.
void ResourceReservation::release() noexcept {
  detail::ResourceAccount* account = std::exchange(account_, nullptr);
  if (account == nullptr) return;
  bool underflow = false;
  {
    const std::lock_guard lock(account->mutex);
    StorageSize& retained = account->retained;
    if (retained.bytes < size_.bytes || retained.allocations < size_.allocations) {
      underflow = true;
    } else {
      retained.bytes -= size_.bytes;
      retained.allocations -= size_.allocations;
    }
  }
  if (underflow) base::invariant_failure_abort("each synthesis reservation is released exactly once");
  size_ = {};
  // Must follow the locked block: this may delete the account, and its mutex with it.
  detail::drop(account);
}

ResourcePool::ResourcePool(ResourceLimits limits) : account_(new detail::ResourceAccount(limits)) {}

ResourcePool::ResourcePool(const ResourcePool& other) noexcept : account_(detail::acquire(other.account_)) {}

// The new reference is taken before the old one is dropped, so in self-assignment a count of 1
// goes to 2 and back, never to 0.
ResourcePool& ResourcePool::operator=(const ResourcePool& other) noexcept {
  detail::ResourceAccount* previous = std::exchange(account_, detail::acquire(other.account_));
  detail::drop(previous);
  return *this;
}

// The moved-from pool has no account: it then refuses reservations with InvalidShape and reports
// an identity of 0.
ResourcePool& ResourcePool::operator=(ResourcePool&& other) noexcept {
  if (this != &other) detail::drop(std::exchange(account_, std::exchange(other.account_, nullptr)));
  return *this;
}

ResourcePool::~ResourcePool() { detail::drop(account_); }

// Check and update share one lock, so two threads cannot both claim the same headroom. The limits
// are inclusive: with 60 of 100 bytes retained, 40 more pass and 41 are refused. A refusal leaves
// the total unchanged.
std::expected<ResourceReservation, AdmissionError> ResourcePool::try_reserve(StorageSize required) const noexcept {
  if (account_ == nullptr) return std::unexpected(StorageLayoutError::InvalidShape);
  {
    const std::lock_guard lock(account_->mutex);
    const StorageSize before = account_->retained;
    const auto after = before.checked_add(required);
    if (!after) return std::unexpected(after.error());
    const ResourceLimits& limits = account_->limits;
    if (after->bytes > limits.maximum_bytes || after->allocations > limits.maximum_allocations) {
      return std::unexpected(AdmissionError::LimitExceeded{required, before, limits});
    }
    account_->retained = *after;
  }
  return ResourceReservation(detail::acquire(account_), required);
}

// Works just between reservations on the same account. All checks come before the first write, so
// a failure leaves both sizes intact. No lock is taken on the reservations, so callers must keep
// other threads away from them.
std::expected<void, AdmissionError> ResourcePool::transfer(ResourceReservation& from, ResourceReservation& to,
                                                           StorageSize amount) noexcept {
  if (from.account_ == nullptr || from.account_ != to.account_) {
    return std::unexpected(StorageLayoutError::InvalidShape);
  }
  if (from.size_.bytes < amount.bytes || from.size_.allocations < amount.allocations) {
    return std::unexpected(StorageLayoutError::InvalidShape);
  }
  const auto grown = to.size_.checked_add(amount);
  if (!grown) return std::unexpected(grown.error());
  // Without this return, a reservation of 10 bytes moving 4 to itself would end at 14.
  if (&from == &to) return {};  // moving credit onto itself changes nothing
  from.size_.bytes -= amount.bytes;
  from.size_.allocations -= amount.allocations;
  to.size_ = *grown;
  return {};
}

ResourceLimits ResourcePool::limits() const noexcept { return account_ ? account_->limits : ResourceLimits{}; }

StorageSize ResourcePool::retained() const noexcept {
  if (account_ == nullptr) return {};
  const std::lock_guard lock(account_->mutex);
  return account_->retained;
}

std::uint64_t ResourcePool::identity() const noexcept { return account_ ? account_->identity : 0; }

// A shortfall aborts here, where transfer returns an error. Splitting 4 bytes off 10 leaves 6 in
// the source, and the new part holds its own reference, so the two can be released in either
// order.
std::optional<ResourceReservation> ResourcePool::split(std::optional<ResourceReservation>& from,
                                                      StorageSize amount) noexcept {
  if (!from) return std::nullopt;
  ResourceReservation& source = *from;
  if (source.account_ == nullptr || source.size_.bytes < amount.bytes ||
      source.size_.allocations < amount.allocations) {
    base::invariant_failure_abort("consumed resource layout split");
  }
  source.size_.bytes -= amount.bytes;
  source.size_.allocations -= amount.allocations;
  return ResourceReservation(detail::acquire(source.account_), amount);
}

// A snapshot: other threads may change the count before the caller uses it.
std::uint64_t ResourcePool::references() const noexcept {
  return account_ ? account_->references.load(std::memory_order_acquire) : 0;
}

// A null pool or zero request succeeds with an empty optional, meaning nothing is accounted for;
// split accepts that and returns an empty optional in turn.
std::expected<std::optional<ResourceReservation>, AdmissionError> reserve_if_pooled(const ResourcePool* pool,
                                                                                    StorageSize required) noexcept {
  if (pool == nullptr || required.is_zero()) return std::optional<ResourceReservation>{};
  auto reservation = pool->try_reserve(required);
  if (!reservation) return std::unexpected(reservation.error());
  return std::optional<ResourceReservation>(std::move(*reservation));
}

} // namespace dsp
