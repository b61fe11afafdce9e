/*
 * Turns the error types of this library into text, in a structured debug form and a plain-sentence
 * display form. Variant errors are dispatched with std::visit and enum errors with a switch, while
 * details that come from the dsp layer are handed to that layer's own text functions. Another
 * function converts a dsp admission refusal into this library's own error type, so both kinds can
 * be shown through the same functions. Nothing here keeps state, so calls can come in any order.
 */
#include "synth/errors/texts.hpp"

#include <cstdio>

#include "synth/diagnostic.hpp"
#include "base/overloaded.hpp"

namespace synth {

namespace {

// The text between double quotes, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view text) {
  // The opening quote is placed here and the closing one after the loop, so empty text yields just
  // a pair of quotes.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
        // pass the < 0x20 test and be escaped. With it, bytes from 0x80 up are copied unchanged,
        // so UTF-8 text stays intact.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Carries a refusal over field by field. The result can only be Layout or LimitExceeded; the other
// kinds of AdmissionError do not arise from this conversion.
AdmissionError admission_from_pool(const dsp::AdmissionError& refusal) noexcept {
  if (const auto* layout = refusal.get<dsp::AdmissionError::Layout>()) return AdmissionError::Layout{layout->error};
  // The pointer is dereferenced without a test, which relies on a refusal that is not Layout being
  // LimitExceeded. A further alternative in the dsp type would need its own branch before this
  // line.
  const auto& over = *refusal.get<dsp::AdmissionError::LimitExceeded>();
  return AdmissionError::LimitExceeded{over.required, over.retained, over.limits};
}

std::string debug_text(const AdmissionError& error) {
  // There is one lambda per alternative and no generic fallback, so adding an alternative to the
  // variant stops compilation here until it gets a text. The lambdas must also agree on
  // std::string as return type, hence the explicit constructions for the bare names.
  return std::visit(
      base::Overloaded{
          [](const AdmissionError::Layout& layout) {
            return diagnostic::wrapped("Layout", dsp::debug_text(layout.error));
          },
          [](const AdmissionError::LimitExceeded& over) {
            return diagnostic::Fields("LimitExceeded")
                .field_text("required", dsp::debug_text(over.required))
                .field_text("retained", dsp::debug_text(over.retained))
                .field_text("limits", dsp::debug_text(over.limits))
                .finish();
          },
          [](const AdmissionError::UnsupportedInstrument&) { return std::string("UnsupportedInstrument"); },
          [](const AdmissionError::UnadmittedAssets&) { return std::string("UnadmittedAssets"); },
          [](const AdmissionError::UnadmittedPreparation&) { return std::string("UnadmittedPreparation"); },
          [](const AdmissionError::MissingSample&) { return std::string("MissingSample"); },
      },
      error.kind);
}

// Returns a view rather than a string, so this path builds no text of its own; the literals used
// below live for the whole program.
std::string_view display_text(const AdmissionError& error) noexcept {
  return std::visit(
      base::Overloaded{
          [](const AdmissionError::Layout& layout) { return dsp::display_text(layout.error); },
          [](const AdmissionError::LimitExceeded& over) {
            // The dsp error is rebuilt only to reach that layer's wording. It is destroyed when
            // the lambda returns, so the view must refer to text that outlives it.
            return dsp::display_text(dsp::AdmissionError(dsp::AdmissionError::LimitExceeded{
                over.required, over.retained, over.limits}));
          },
          [](const AdmissionError::UnsupportedInstrument&) -> std::string_view {
            // The trailing return type is needed because the literal alone would deduce const
            // char*, and std::visit requires one common result type.
            return "this instrument has no admitted synthesis storage layout";
          },
          [](const AdmissionError::UnadmittedAssets&) -> std::string_view {
            return "prepared source payloads have not been admitted to this resource pool";
          },
          [](const AdmissionError::UnadmittedPreparation&) -> std::string_view {
            return "compiled patch and document have not been admitted to this resource pool";
          },
          [](const AdmissionError::MissingSample&) -> std::string_view {
            return "sampler program without a recording to play";
          },
      },
      error.kind);
}

// Only UnavailableAddress reads error.address; for the other kinds that field has no influence on
// the text.
std::string display_text(const ProbeError& error) {
  switch (error.kind) {
    case ProbeError::Kind::ProbesUnsupported:
      return "instrument does not support modular probes";
    case ProbeError::Kind::EmptySelection:
      return "select at least one graph signal or parameter";
    case ProbeError::Kind::UnavailableAddress:
      return "graph probe address " + std::to_string(error.address) + " is unavailable";
    case ProbeError::Kind::VoiceNotAudible:
      return "selected voice is not audible";
    case ProbeError::Kind::NoteNotRendered:
      return "selected note has not rendered yet";
    case ProbeError::Kind::ActivationIdentitiesExhausted:
      return "voice activation identities are exhausted";
  }
  // Reached only when kind holds a value outside the enumerators; such a value shares the text of
  // the last case.
  return "voice activation identities are exhausted";
}

std::string display_text(const SpectralFrameError& error) {
  return std::visit(base::Overloaded{
                        [](const SpectralFrameError::FrameShape& shape) {
                          return "invalid spectral frame shape: " + shape.reason;
                        },
                        [](const SpectralFrameError::FrameValue& value) {
                          return "invalid spectral " + value.what + " at frame " + std::to_string(value.frame) +
                                 ", partial " + std::to_string(value.partial);
                        },
                    },
                    error.kind);
}

std::string debug_text(WavetableId id) { return diagnostic::wrapped("WavetableId", std::to_string(id.value)); }

std::string_view debug_text(Incompatible) noexcept { return "Incompatible"; }

// The reason is free text, so it is quoted and escaped first: a"b is passed on as "a\"b", which
// keeps its end recognisable inside the wrapper.
std::string debug_text(const Invalid& invalid) { return diagnostic::wrapped("Invalid", quoted(invalid.reason)); }

}  // namespace synth
