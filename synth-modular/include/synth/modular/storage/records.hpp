#pragma once
// The records an instrument's prepared resources are made of, and the one
// table of their sizes that both the storage recipe counts and the resource
// plan consumes, so that counting and construction cannot drift apart.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "dsp/memory/shared.hpp"
#include "synth/generator_return/plan.hpp"
#include "synth/phase_reconstruction/prefilter/kernel.hpp"
#include "synth/phase_reconstruction/tables.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

// The shared owner cell: the pool the instrument was admitted to (none
// without a pool). Its holder count is the backing's strong count (the
// instrument, each twin and each of their voices).
struct PoolHandleCell {
  std::optional<dsp::ResourcePool> pool;
};

// A granular node's prepared window: the values stored (the first frames of
// the request's length) in a block of their own, and that block's
// reservation, given back with the record.
struct GrainWindowTable {
  std::vector<double> values;
  std::optional<dsp::ResourceReservation> values_reservation;
};

namespace shared_record {

// A record shared by std::shared_ptr in one allocation with its count
// header, holding the reservation that pays for it.
template <class T>
struct Holder {
  T value;
  std::optional<dsp::ResourceReservation> reservation;
};

// The block std::allocate_shared makes for a Holder<T>: its count header
// (the vtable pointer and two 32-bit counts) and the holder.
template <class T>
constexpr std::uint64_t block_bytes() noexcept {
  constexpr std::uint64_t header = sizeof(void*) + 2 * sizeof(int);
  constexpr std::uint64_t align = alignof(Holder<T>) > alignof(void*) ? alignof(Holder<T>) : alignof(void*);
  return (header + align - 1) / align * align + sizeof(Holder<T>);
}

template <class T>
constexpr dsp::StorageSize block_storage() noexcept {
  return {block_bytes<T>(), 1};
}

// The record around `value`; a given reservation must be exactly
// block_storage<T>().
template <class T>
std::shared_ptr<const T> create(std::optional<dsp::ResourceReservation> reservation, T value) {
  if (reservation && reservation->size() != block_storage<T>()) {
    dsp::detail::shared_backing_layout_mismatch(reservation->size(), block_storage<T>());
  }
  auto holder = std::make_shared<Holder<T>>(Holder<T>{std::move(value), std::move(reservation)});
  const T* inner = &holder->value;
  return std::shared_ptr<const T>(std::move(holder), inner);
}

}  // namespace shared_record

// The record sizes, each one allocation.
namespace resource_records {

constexpr dsp::StorageSize owner_cell() noexcept { return dsp::SharedBacking<PoolHandleCell>::block_storage(); }
constexpr dsp::StorageSize reconstruction_tables() noexcept { return ReconstructionTablesRef::block_storage(); }
constexpr dsp::StorageSize generator_return() noexcept {
  return dsp::SharedBacking<GeneratorReturnPlan>::block_storage();
}
constexpr dsp::StorageSize moment_prefilter() noexcept { return shared_record::block_storage<PrefilterKernel>(); }
// The shared header of a wavetable's mixture plan; the plan's rows are a
// block of their own.
constexpr dsp::StorageSize wavetable_header() noexcept {
  return shared_record::block_storage<WavetableRateBinding>();
}
// One mixture-plan row per mip level: four 64-bit words.
inline constexpr std::uint64_t kMixtureRowBytes = 4 * 8;
constexpr dsp::StorageSize grain_window_owner() noexcept { return dsp::SharedBacking<GrainWindowTable>::block_storage(); }
inline constexpr std::uint64_t kGrainWindowValueBytes = sizeof(double);

}  // namespace resource_records
}  // namespace synth
