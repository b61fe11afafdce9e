/*
 * Turns a parameter key into a node index and a catalog slot, and computes key frequencies and
 * per-voice salts.
 */
#include "synth/modular/program/compiled_patch.hpp"

#include <cmath>

#include "synth/modular/program/parameter_catalog.hpp"

namespace synth {

std::optional<ParameterLocation> ParameterMap::lookup(ParameterKey key) const noexcept {
  if (nodes_.empty()) return std::nullopt;
  // Keep the upper half whenever the key is not below the middle entry,
  // then check the one candidate left.
  std::size_t lo = 0;
  std::size_t size = nodes_.size();
  // nodes_ must be in ascending identity order. With 5 entries half is 2, so 3 entries stay in
  // play, then 2, then 1.
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = lo + half;
    if (!(key.node < nodes_[mid].identity)) lo = mid;
    size -= half;
  }
  if (nodes_[lo].identity != key.node) return std::nullopt;
  const auto slot = ParameterCatalog::slot_of(nodes_[lo].kind.word(), key.parameter);
  if (!slot) return std::nullopt;
  return ParameterLocation{lo, *slot};
}

std::array<double, 128> equal_temperament_keys() noexcept {
  std::array<double, 128> keys{};
  for (std::size_t key = 0; key < keys.size(); ++key) {
    keys[key] = 440.0 * std::exp2((static_cast<double>(key) - 69.0) / 12.0);
  }
  return keys;
}

std::uint32_t node_salt(std::uint32_t stochastic_identity, std::uint64_t voice) noexcept {
  // Only the low 32 bits of voice count. The + 1 gives voice 0 a nonzero term, and the final | 1
  // keeps every salt odd, hence never 0.
  const std::uint32_t v = static_cast<std::uint32_t>(voice) + 1u;
  return ((stochastic_identity * 0x85EBCA6Bu) ^ (v * 0x9E3779B9u)) | 1u;
}

}  // namespace synth
