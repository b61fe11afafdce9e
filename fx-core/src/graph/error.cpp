/*
 * Renders a graph error as text: the kind selects the sentence, and for some kinds the detail
 * variant supplies the wording.
 */
#include "fx/graph/error.hpp"

namespace fx {

std::string EffectGraphError::display_text() const {
  switch (kind) {
    case EffectGraphErrorKind::Storage:
      // get_if yields null when detail holds another type, so a Storage error without its own
      // payload still produces text, that of InvalidShape, instead of throwing.
      if (const auto* e = std::get_if<dsp::StorageLayoutError>(&detail)) return std::string(dsp::display_text(*e));
      return std::string(dsp::display_text(dsp::StorageLayoutError::InvalidShape));
    case EffectGraphErrorKind::Resource:
      if (const auto* e = std::get_if<dsp::AdmissionError>(&detail)) return std::string(dsp::display_text(*e));
      return std::string(dsp::display_text(dsp::StorageLayoutError::InvalidShape));
    case EffectGraphErrorKind::Invalid: {
      const auto* message = std::get_if<std::string>(&detail);
      // Without a string in detail, the prefix stands alone.
      return "invalid effect graph: " + (message ? *message : std::string());
    }
    case EffectGraphErrorKind::LimitExceeded:
      return "effect graph exceeds its document/node/connection/history limit";
    case EffectGraphErrorKind::UnsupportedSchema:
      return "unsupported effect graph schema";
    case EffectGraphErrorKind::SampleRate:
      return "effect graph sample rate must be finite8..=384kHz";
    case EffectGraphErrorKind::UnequalStereoBlock:
      return "effect block has unequal stereo lengths";
  }
  // Reached only when kind matches none of the cases above, since each of them returns.
  return {};
}

std::string display_text(const EffectGraphError& error) { return error.display_text(); }

} // namespace fx
