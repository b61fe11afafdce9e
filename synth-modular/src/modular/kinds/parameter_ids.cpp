/*
 * Looks up the index bound of a parameter code.
 */
#include "synth/modular/kinds/parameter_ids.hpp"

namespace synth {

namespace {

using C = ParameterCode;

}  // namespace

// The tests run in ascending code order, each relying on those before it; codes outside the
// indexed range give 0.
std::uint8_t parameter_index_bound(std::uint8_t code) noexcept {
  if (code < kFirstIndexedParameterCode || code > kLastParameterCode) return 0;
  if (code <= static_cast<std::uint8_t>(C::PartialEnvelopeRetrigger)) return 64;
  if (code <= static_cast<std::uint8_t>(C::UnisonPulseWidth)) return 16;
  if (code <= static_cast<std::uint8_t>(C::SegmentCurve)) return 64;
  if (code == static_cast<std::uint8_t>(C::ChannelGain)) return 16;
  return 32;
}

}  // namespace synth
