/*
 * Turns tick counts and source transport errors into text, once as sentences for display and once
 * as bare kind names for debugging. Both error functions format the ticks through the first
 * debug_text, and only for FractionalTransport, the one kind whose text uses them.
 */
#include "synth/modular/patch/source_transport.hpp"

#include "synth/diagnostic.hpp"

namespace synth {

std::string debug_text(InternalPhaseTicks ticks) {
  return diagnostic::wrapped("InternalPhaseTicks", std::to_string(ticks.value));
}

std::string display_text(const SourceTransportError& error) {
  switch (error.kind) {
    case SourceTransportError::Kind::TickOverflow: return "source transport tick arithmetic overflow";
    case SourceTransportError::Kind::EpochPrecedesAlignedInput: return "source transport epoch precedes an aligned input";
    case SourceTransportError::Kind::FractionalTransport:
      return "fractional source transport " + debug_text(error.ticks) + " is unsupported by the whole-frame runtime";
    case SourceTransportError::Kind::CapacityExceeded: return "source transport exceeds the whole-frame runtime capacity";
  }
  // Reached only if kind holds a value outside the listed ones, which is then reported as an
  // overflow. With no default label, compilers can warn when a new kind is left out of the switch.
  return "source transport tick arithmetic overflow";
}

std::string debug_text(const SourceTransportError& error) {
  switch (error.kind) {
    case SourceTransportError::Kind::TickOverflow: return "TickOverflow";
    case SourceTransportError::Kind::EpochPrecedesAlignedInput: return "EpochPrecedesAlignedInput";
    case SourceTransportError::Kind::FractionalTransport: return "FractionalTransport(" + debug_text(error.ticks) + ")";
    case SourceTransportError::Kind::CapacityExceeded: return "CapacityExceeded";
  }
  return "TickOverflow";
}

}  // namespace synth
