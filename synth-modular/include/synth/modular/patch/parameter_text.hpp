#pragma once
// The texts of parameter identifiers: the textual id a saved patch uses
// ("cutoff", "partial_ratio_01"), the developer form ("Cutoff",
// "PartialRatio(0)"), the key's developer form and its JSON object. The id
// texts are built in a fixed buffer, so they may be asked for on the audio
// thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "synth/modular/patch/identities.hpp"

namespace json {
class Writer;
}

namespace synth {

// A short text held in place.
class ParameterName {
 public:
  static constexpr std::size_t kCapacity = 40;

  std::string_view view() const noexcept { return {text_.data(), length_}; }
  void append(std::string_view part) noexcept;

  friend bool operator==(const ParameterName& a, const ParameterName& b) noexcept { return a.view() == b.view(); }

 private:
  std::array<char, kCapacity> text_{};
  std::size_t length_ = 0;
};

// The plain id's text, or the family stem followed by the index plus one
// in at least two digits; empty for a code beyond the last identifier.
ParameterName json_id(ParameterId id) noexcept;
// The enumerator name; an indexed id adds its zero-based index in
// parentheses.
ParameterName debug_name(ParameterId id) noexcept;
std::string debug_text(ParameterId id);
// "ParameterKey { node: NodeId(3), parameter: Cutoff }"
std::string debug_text(const ParameterKey& key);

// The errors of the patch JSON writer: an indexed parameter past its bound,
// or a name that is not valid UTF-8 (the JSON writer's own error).
enum class PatchJsonError : std::uint8_t { IndexedParameterOutOfBound = 0, InvalidUtf8 = 1 };
std::string_view display_text(PatchJsonError error) noexcept;

// True for a plain id, and for an indexed id whose index is below its
// family's bound.
bool parameter_index_in_bound(ParameterId id) noexcept;

// Writes {"node": n, "parameter": "<json id>"}. An indexed id at or above
// its family's bound writes nothing and fails.
std::expected<void, PatchJsonError> write_json(json::Writer& writer, const ParameterKey& key);

}  // namespace synth
