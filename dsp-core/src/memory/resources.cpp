#include "dsp/memory/resources.hpp"

namespace dsp {

std::string_view display_text(StorageLayoutError error) noexcept {
  switch (error) {
    case StorageLayoutError::InvalidShape:
      return "synthesis storage does not match a valid construction shape";
    case StorageLayoutError::CapacityOverflow:
      return "synthesis storage exceeds an addressable allocation layout";
  }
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
  const auto& over = *error.get<AdmissionError::LimitExceeded>();
  return "LimitExceeded { required: " + debug_text(over.required) + ", retained: " + debug_text(over.retained) +
         ", limits: " + debug_text(over.limits) + " }";
}

} // namespace dsp
