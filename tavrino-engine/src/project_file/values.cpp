/*
 * Converts the small music and fretboard values, such as pitch classes, keys, string states and
 * fingerings, to JSON and back. Simple values are stored as names from the lists below, and
 * composite ones call the functions of their parts, once for streamed text and once for
 * json::Value trees. read_header stands apart: it extracts only the schema number, so that
 * decode_document can choose a layout before reading the rest.
 */
#include "engine/project_file/values.hpp"

#include "json/enum_names.hpp"
#include "read_util.hpp"

namespace engine::project_file {

// The index is the number of semitones above C, and a trailing s means sharp, so "Ds" is at index
// 3. Each pitch class has one spelling; a flat has to be stored as its sharp equivalent.
const std::array<std::string_view, 12> kPitchClassNames = {"C", "Cs", "D", "Ds", "E", "F",
                                                             "Fs", "G", "Gs", "A", "As", "B"};
// The order must follow harmony::KeyMode, since names are matched to enum values by position. The
// same holds for kFingerNames and fret::Finger.
const std::array<std::string_view, 4> kKeyModeNames = {"Major", "NaturalMinor", "Dorian", "Mixolydian"};
const std::array<std::string_view, 6> kFingerNames = {"unknown", "thumb", "index", "middle", "ring", "little"};

namespace {

// The order is shared with the payload flags below and with the case numbers in the StringFret
// reader. The same words also appear as literals in serialize and serialize_value, so a renamed
// state must be changed in all of these places.
constexpr std::string_view kStringStateNames[] = {"Mute", "Open", "Fret"};
constexpr bool kStringStatePayload[] = {false, false, true};
constexpr json::VariantDef kStringStateVariant{kStringStateNames, kStringStatePayload};

constexpr json::FieldDef kTonalKeyFields[] = {{"tonic"}, {"mode"}};
constexpr json::RecordDef kTonalKeyRecord{"TonalKey", kTonalKeyFields, true};
constexpr json::FieldDef kBarreFields[] = {{"fret"}, {"from_string"}, {"to_string"}, {"finger"}};
constexpr json::RecordDef kBarreRecord{"AuthoredBarre", kBarreFields};
constexpr json::FieldDef kFingeringFields[] = {{"fingers", json::Rule::Defaulted}, {"barres", json::Rule::Defaulted}};
constexpr json::RecordDef kFingeringRecord{"AuthoredFingering", kFingeringFields};
// decode_document applies this one-field record to complete documents, so it has to keep accepting
// the other keys next to schema.
constexpr json::FieldDef kHeaderFields[] = {{"schema"}};
constexpr json::RecordDef kHeaderRecord{"Header", kHeaderFields, true};

} // namespace

void serialize(json::Writer& w, harmony::PitchClass value) { w.string(json::enum_name(kPitchClassNames, value.value())); }
void serialize(json::Writer& w, harmony::KeyMode value) { w.string(json::enum_name(kKeyModeNames, value)); }
void serialize(json::Writer& w, fret::Finger value) { w.string(json::enum_name(kFingerNames, value)); }

// There are two JSON forms: a bare string for the states without a number, and an object with one
// key for a fretted string. Fret 5 is written as {"Fret": 5}.
void serialize(json::Writer& w, fret::StringFret value) {
  switch (value.state()) {
  case fret::StringState::Mute: w.string("Mute"); return;
  case fret::StringState::Open: w.string("Open"); return;
  case fret::StringState::Fret: break;
  }
  w.begin_object();
  w.key("Fret");
  w.uint(value.fret());
  w.end_object();
}

void serialize(json::Writer& w, const harmony::TonalKey& value) {
  w.begin_object();
  w.key("tonic");
  serialize(w, value.tonic);
  w.key("mode");
  serialize(w, value.mode);
  w.end_object();
}

void serialize(json::Writer& w, const fret::AuthoredBarre& value) {
  w.begin_object();
  w.key("fret");
  w.uint(value.fret);
  w.key("from_string");
  w.uint(value.from_string);
  w.key("to_string");
  w.uint(value.to_string);
  w.key("finger");
  serialize(w, value.finger);
  w.end_object();
}

// Both keys are written even when there are no barres, in which case barres is an empty array.
void serialize(json::Writer& w, const fret::AuthoredFingering& value) {
  w.begin_object();
  w.key("fingers");
  w.begin_array();
  for (const auto finger : value.fingers) serialize(w, finger);
  w.end_array();
  w.key("barres");
  w.begin_array();
  for (const auto& barre : value.barres) serialize(w, barre);
  w.end_array();
  w.end_object();
}

json::Value serialize_value(harmony::PitchClass value) { return json::Value(json::enum_name(kPitchClassNames, value.value())); }
json::Value serialize_value(harmony::KeyMode value) { return json::Value(json::enum_name(kKeyModeNames, value)); }
json::Value serialize_value(fret::Finger value) { return json::Value(json::enum_name(kFingerNames, value)); }

json::Value serialize_value(fret::StringFret value) {
  switch (value.state()) {
  case fret::StringState::Mute: return json::Value("Mute");
  case fret::StringState::Open: return json::Value("Open");
  case fret::StringState::Fret: break;
  }
  json::Value out = json::Value::object();
  // The braces allow only conversions that cannot lose a value, so the code stops compiling if
  // fret() is changed to return a signed type.
  out["Fret"] = json::Value(std::uint64_t{value.fret()});
  return out;
}

json::Value serialize_value(const harmony::TonalKey& value) {
  json::Value out = json::Value::object();
  out["tonic"] = serialize_value(value.tonic);
  out["mode"] = serialize_value(value.mode);
  return out;
}

json::Value serialize_value(const fret::AuthoredBarre& value) {
  json::Value out = json::Value::object();
  out["fret"] = json::Value(std::uint64_t{value.fret});
  out["from_string"] = json::Value(std::uint64_t{value.from_string});
  out["to_string"] = json::Value(std::uint64_t{value.to_string});
  out["finger"] = serialize_value(value.finger);
  return out;
}

json::Value serialize_value(const fret::AuthoredFingering& value) {
  json::Value out = json::Value::object();
  json::Value fingers = json::Value::array();
  for (const auto finger : value.fingers) fingers.push_back(serialize_value(finger));
  json::Value barres = json::Value::array();
  for (const auto& barre : value.barres) barres.push_back(serialize_value(barre));
  out["fingers"] = std::move(fingers);
  out["barres"] = std::move(barres);
  return out;
}

void read(json::Node node, harmony::PitchClass& out) {
  const std::size_t i = node.unit_variant(kPitchClassNames);
  // unit_variant returns the position of the name, so "Fs" gives 6 and becomes from_semitones(6).
  // An index outside the list means that no name matched, and out keeps its value.
  if (i < kPitchClassNames.size()) out = harmony::PitchClass::from_semitones(static_cast<int>(i));
}

void read(json::Node node, harmony::KeyMode& out) { json::read_enum(node, kKeyModeNames, out); }
void read(json::Node node, fret::Finger& out) { json::read_enum(node, kFingerNames, out); }

void read(json::Node node, fret::StringFret& out) {
  json::Node payload;
  // The case numbers are positions in kStringStateNames. Only Fret has a payload, so the payload
  // node is used in case 2 alone.
  switch (node.variant(kStringStateVariant, &payload)) {
  case 0: out = fret::StringFret::mute(); break;
  case 1: out = fret::StringFret::open(); break;
  case 2: {
    std::uint8_t fret = 0;
    payload.read(fret);
    // The payload belongs to the same reader as the node, so a failed number shows up here.
    // Without the test, the initial 0 would be taken for a fret that was read.
    if (node.reader()->ok()) out = fret::StringFret::at(fret);
    break;
  }
  // No state was recognized, so out stays as it was.
  default: break;
  }
}

void read(json::Node node, harmony::TonalKey& out) {
  constexpr json::FieldIndex at(kTonalKeyFields);
  // Copies the caller's key as a starting point, and the fields found in the file then overwrite
  // it. The barre reader does the same.
  harmony::TonalKey value = out;
  auto rec = node.record(kTonalKeyRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("tonic"): read(f->value, value.tonic); break;
    case at("mode"): read(f->value, value.mode); break;
    }
  }
  if (node.reader()->ok()) out = value;
}

void read(json::Node node, fret::AuthoredBarre& out) {
  constexpr json::FieldIndex at(kBarreFields);
  fret::AuthoredBarre value = out;
  auto rec = node.record(kBarreRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("fret"): f->value.read(value.fret); break;
    case at("from_string"): f->value.read(value.from_string); break;
    case at("to_string"): f->value.read(value.to_string); break;
    case at("finger"): read(f->value, value.finger); break;
    }
  }
  if (node.reader()->ok()) out = value;
}

void read(json::Node node, fret::AuthoredFingering& out) {
  constexpr json::FieldIndex at(kFingeringFields);
  // Starts from a fresh fingering and not from out. Both fields are Defaulted, and a missing one
  // must not pick up the caller's old fingers or barres.
  fret::AuthoredFingering value;
  auto rec = node.record(kFingeringRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("fingers"):
      detail::read_six(f->value, value.fingers, [](json::Node n, fret::Finger& v) { read(n, v); });
      break;
    // The number of barres is open, unlike the fingers, which must fill six places.
    case at("barres"):
      detail::read_list(f->value, value.barres, [](json::Node n, fret::AuthoredBarre& v) { read(n, v); });
      break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

std::expected<std::uint32_t, std::string> read_header(std::string_view text) {
  json::Reader reader(text);
  std::uint32_t schema = 0;
  // The table has a single entry, so the loop needs no switch on the field index.
  auto rec = reader.root().record(kHeaderRecord);
  while (auto f = rec.next()) f->value.read(schema);
  if (!reader.ok()) return std::unexpected(reader.error_text());
  return schema;
}

} // namespace engine::project_file
