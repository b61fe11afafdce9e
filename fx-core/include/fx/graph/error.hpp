/*
 * Pairs an error kind with an optional payload; the static factories set both together, so an
 * error made through them holds the detail alternative that its kind calls for.
 */
#pragma once
// The error of every effect-graph operation.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "dsp/memory/resources.hpp"

namespace fx {

enum class EffectGraphErrorKind : std::uint8_t {
  Storage,
  Resource,
  Invalid,
  LimitExceeded,
  UnsupportedSchema,
  SampleRate,
  UnequalStereoBlock,
};

struct EffectGraphError {
  // A default-constructed error is `Invalid` with an empty `monostate` detail, not a string, so
  // test the alternative before reading a message.
  EffectGraphErrorKind kind = EffectGraphErrorKind::Invalid;
  // The storage error of `Storage`, the admission error of `Resource`, the
  // message of `Invalid`; nothing for the others.
  using Detail = std::variant<std::monostate, dsp::StorageLayoutError, dsp::AdmissionError, std::string>;
  Detail detail;

  // Naming the alternative picks it outright, without relying on conversion from the argument's
  // type.
  static EffectGraphError storage(dsp::StorageLayoutError error) {
    return {EffectGraphErrorKind::Storage, Detail(std::in_place_type<dsp::StorageLayoutError>, error)};
  }
  static EffectGraphError resource(dsp::AdmissionError error) {
    return {EffectGraphErrorKind::Resource, Detail(std::in_place_type<dsp::AdmissionError>, error)};
  }
  static EffectGraphError invalid(std::string message) {
    return {EffectGraphErrorKind::Invalid, std::move(message)};
  }
  // The empty braces value-initialise the variant to its first alternative, `monostate`, so that
  // one must stay first.
  static EffectGraphError limit_exceeded() { return {EffectGraphErrorKind::LimitExceeded, {}}; }
  static EffectGraphError unsupported_schema() { return {EffectGraphErrorKind::UnsupportedSchema, {}}; }
  static EffectGraphError sample_rate() { return {EffectGraphErrorKind::SampleRate, {}}; }
  static EffectGraphError unequal_stereo_block() { return {EffectGraphErrorKind::UnequalStereoBlock, {}}; }

  std::string display_text() const;

  // Compares the detail too: two `Invalid` errors with different messages are unequal.
  friend bool operator==(const EffectGraphError&, const EffectGraphError&) = default;
};

std::string display_text(const EffectGraphError& error);

} // namespace fx
