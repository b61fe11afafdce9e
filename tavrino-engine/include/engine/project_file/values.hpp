#pragma once
// The project-file forms of the small records and enumerations that the
// document is built from: writers that append one value to a JSON writer,
// builders of the same value as a generic JSON value, and strict readers that
// report their first failure to the node's reader.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>
#include <optional>
#include <span>
#include <string_view>

#include "fret/authored/fingering.hpp"
#include "fret/pitch/class/string_fret.hpp"
#include "harmony/note/pitch_class.hpp"
#include "harmony/tonal/key.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace engine::project_file {

// The names written for each enumeration, in value order.
extern const std::array<std::string_view, 12> kPitchClassNames;
extern const std::array<std::string_view, 4> kKeyModeNames;
extern const std::array<std::string_view, 6> kFingerNames;

void serialize(json::Writer& w, harmony::PitchClass value);
void serialize(json::Writer& w, harmony::KeyMode value);
void serialize(json::Writer& w, fret::Finger value);
void serialize(json::Writer& w, fret::StringFret value);
void serialize(json::Writer& w, const harmony::TonalKey& value);
void serialize(json::Writer& w, const fret::AuthoredBarre& value);
void serialize(json::Writer& w, const fret::AuthoredFingering& value);

json::Value serialize_value(harmony::PitchClass value);
json::Value serialize_value(harmony::KeyMode value);
json::Value serialize_value(fret::Finger value);
json::Value serialize_value(fret::StringFret value);
json::Value serialize_value(const harmony::TonalKey& value);
json::Value serialize_value(const fret::AuthoredBarre& value);
json::Value serialize_value(const fret::AuthoredFingering& value);

// Readers leave `out` unchanged on failure; the error is the reader's.
void read(json::Node node, harmony::PitchClass& out);
void read(json::Node node, harmony::KeyMode& out);
void read(json::Node node, fret::Finger& out);
void read(json::Node node, fret::StringFret& out);
void read(json::Node node, harmony::TonalKey& out);
void read(json::Node node, fret::AuthoredBarre& out);
void read(json::Node node, fret::AuthoredFingering& out);

inline void read(json::Node node, bool& out) { node.read(out); }
inline void read(json::Node node, std::uint8_t& out) { node.read(out); }
inline void read(json::Node node, std::uint16_t& out) { node.read(out); }
inline void read(json::Node node, std::uint32_t& out) { node.read(out); }
inline void read(json::Node node, std::uint64_t& out) { node.read(out); }
inline void read(json::Node node, std::string& out) { node.read(out); }

// The schema number of any project text; every other top-level key is
// skipped, but the whole text must be well-formed JSON. The reader's error
// text on failure.
std::expected<std::uint32_t, std::string> read_header(std::string_view text);

} // namespace engine::project_file
