/*
 * Turns the project document and its parts into JSON and back. serialize streams text through a
 * json::Writer, serialize_value builds a json::Value tree with the same keys, and read fills
 * domain objects from a json::Node. The sides agree only by convention, so a new field has to be
 * added to its field table, both output functions and the reader. Readers fill a local object and
 * hand it over only while the shared json::Reader is still ok, so a failure deep in a nested part
 * also keeps the enclosing objects from being replaced.
 */
#include "engine/project_file/format.hpp"

#include <cmath>

#include "json/enum_names.hpp"
#include "layout_readers.hpp"
#include "read_util.hpp"

namespace engine::project_file {

// The position in this list is the enum value, so the order must follow domain::StringAction. The
// words themselves are stored in project files; changing one would make performances saved with
// the old word unreadable.
const std::array<std::string_view, 3> kStringActionNames = {"repluck", "tie", "choke"};

namespace {

using json::Rule;

// The position of an entry here is what f->index reports in read. The case labels look names up in
// the same table, so entries can be reordered without touching the switch. With Defaulted
// throughout, a field left out of the file keeps the value of a fresh VoicingIntent.
constexpr json::FieldDef kIntentFields[] = {
    {"fixed", Rule::Defaulted},          {"top", Rule::Defaulted},         {"top_midi", Rule::Defaulted},
    {"bass", Rule::Defaulted},           {"omitted_intervals", Rule::Defaulted}, {"material", Rule::Defaulted},
    {"min_strings", Rule::Defaulted},    {"allow_inner_mutes", Rule::Defaulted}, {"keep_shape", Rule::Defaulted},
    {"author_fingering", Rule::Defaulted},
};
constexpr json::RecordDef kIntentRecord{"VoicingIntent", kIntentFields};
// Optional marks the two fields whose unset state is written as null. authored_fingering is
// Defaulted instead, because the writers leave out its key when there is nothing to store.
constexpr json::FieldDef kShapeFields[] = {
    {"chord", Rule::Optional}, {"frets", Rule::Optional}, {"authored_fingering", Rule::Defaulted}};
constexpr json::RecordDef kShapeRecord{"Shape", kShapeFields};
constexpr json::FieldDef kStepFields[] = {
    {"shape"}, {"beats"}, {"intent", Rule::Defaulted}, {"performance", Rule::Defaulted}};
constexpr json::RecordDef kStepRecord{"Step", kStepFields};
// An entry keeps its own tuning, custom tuning and capo, apart from those of the document that
// holds the library.
constexpr json::FieldDef kSavedShapeFields[] = {{"id"},     {"name"},   {"shape"}, {"intent"},
                                                {"tuning"}, {"custom_tuning", Rule::Optional}, {"capo"}};
constexpr json::RecordDef kSavedShapeRecord{"SavedShape", kSavedShapeFields};
// Lists the fields in the order in which serialize writes them. Schemas 1 and 2 have top-level
// tables of their own in legacy.cpp, so an entry added here does not change which fields those
// layouts accept.
constexpr json::FieldDef kDocumentFields[] = {
    {"schema"},
    {"key"},
    {"tuning"},
    {"custom_tuning", Rule::Optional},
    {"capo"},
    {"bpm"},
    {"draft"},
    {"draft_intent", Rule::Defaulted},
    {"draft_performance", Rule::Defaulted},
    {"wrap_ties", Rule::Defaulted},
    {"library", Rule::Defaulted},
    {"steps"},
    {"cursor", Rule::Optional},
};
constexpr json::RecordDef kDocumentRecord{"Document", kDocumentFields};

// T selects the serialize overload, which lets this serve the string states in fixed as well as
// the pitch classes in top and bass. An empty optional becomes null and not a missing element, so
// the six slots of fixed keep their positions.
template <typename T>
void write_optional(json::Writer& w, const std::optional<T>& value) {
  if (value) serialize(w, *value);
  else w.null();
}

// Null stands for no custom tuning. Otherwise the pitches become plain numbers in array order, for
// example [40, 45, 50, 55, 59, 64], which is the form that read_pitches takes back.
void write_pitches(json::Writer& w, const std::optional<fret::OpenPitches>& pitches) {
  if (!pitches) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto p : *pitches) w.uint(p);
  w.end_array();
}

void write_performance(json::Writer& w, const domain::Performance& performance) {
  w.begin_array();
  for (const auto action : performance) serialize(w, action);
  w.end_array();
}

// Widens the argument to 64 bits at the call, so unsigned fields of different widths, down to a
// uint8_t pitch, reach the same json::Value constructor.
json::Value uint_value(std::uint64_t v) { return json::Value(v); }

// Tree counterpart of write_optional: a default-built json::Value takes the place of w.null().
template <typename T>
json::Value optional_value(const std::optional<T>& value) {
  return value ? serialize_value(*value) : json::Value();
}

json::Value pitches_value(const std::optional<fret::OpenPitches>& pitches) {
  if (!pitches) return json::Value();
  json::Value out = json::Value::array();
  for (const auto p : *pitches) out.push_back(uint_value(p));
  return out;
}

json::Value performance_value(const domain::Performance& performance) {
  json::Value out = json::Value::array();
  for (const auto action : performance) out.push_back(serialize_value(action));
  return out;
}

// read is an overloaded name and cannot be passed as a callable by itself. The lambda fixes T, so
// the matching overload is picked at instantiation and the result can be handed to read_six,
// read_list or read_optional.
template <typename T>
auto reader_of() {
  return [](json::Node n, T& v) { read(n, v); };
}

// Expects six action names, such as ["repluck", "tie", "repluck", "repluck", "choke", "repluck"],
// and stores them by position.
void read_performance(json::Node node, domain::Performance& out) {
  detail::read_six(node, out, reader_of<domain::StringAction>());
}

} // namespace

// Works in two layers: read_optional clears the result on null and passes anything else to
// read_six, which reads the six numbers. The schema 2 migration uses this as well, so a change
// here also alters how those documents are read.
void detail::read_pitches(json::Node node, std::optional<fret::OpenPitches>& out) {
  read_optional(node, out, [](json::Node n, fret::OpenPitches& v) { read_six(n, v, reader_of<std::uint8_t>()); });
}

// An element is "Mute", "Open" or an object such as {"Fret": 3}. Null for the whole field means
// that no frets are given, which is not the same as six muted strings.
void detail::read_frets(json::Node node, std::optional<fret::Frets>& out) {
  read_optional(node, out, [](json::Node n, fret::Frets& v) { read_six(n, v, reader_of<fret::StringFret>()); });
}

// Reads into a fixed 64-bit type first and converts to std::size_t on assignment, since the width
// of std::size_t depends on the platform.
void detail::read_cursor(json::Node node, std::optional<std::size_t>& out) {
  std::optional<std::uint64_t> cursor;
  node.read(cursor);
  if (node.reader()->ok()) out = cursor;
}

void serialize(json::Writer& w, domain::StringAction value) { w.string(json::enum_name(kStringActionNames, value)); }

// Writes all ten fields, including those still at their defaults. Text is produced as the calls
// are made, so each key must be followed by exactly one value and each begin call needs its
// matching end call.
void serialize(json::Writer& w, const domain::VoicingIntent& value) {
  w.begin_object();
  w.key("fixed");
  w.begin_array();
  for (const auto& f : value.fixed) write_optional(w, f);
  w.end_array();
  w.key("top");
  write_optional(w, value.top);
  w.key("top_midi");
  // Tests the optional and not the number, so a stored 0 is written as 0 and only an unset value
  // becomes null.
  if (value.top_midi) w.uint(*value.top_midi);
  else w.null();
  w.key("bass");
  write_optional(w, value.bass);
  w.key("omitted_intervals");
  w.begin_array();
  for (const auto interval : value.omitted_intervals) w.uint(interval);
  w.end_array();
  w.key("material");
  w.begin_array();
  for (const auto pc : value.material) serialize(w, pc);
  w.end_array();
  w.key("min_strings");
  w.uint(value.min_strings);
  w.key("allow_inner_mutes");
  w.boolean(value.allow_inner_mutes);
  w.key("keep_shape");
  w.boolean(value.keep_shape);
  w.key("author_fingering");
  w.boolean(value.author_fingering);
  w.end_object();
}

void serialize(json::Writer& w, const domain::Shape& value) {
  w.begin_object();
  w.key("chord");
  if (value.chord) w.string(*value.chord);
  else w.null();
  w.key("frets");
  if (value.frets) {
    w.begin_array();
    for (const auto f : *value.frets) serialize(w, f);
    w.end_array();
  } else {
    w.null();
  }
  // Unlike chord and frets, an unset fingering leaves no key at all, not even a null one.
  // serialize_value has to follow the same choice or the two outputs would differ.
  if (value.authored_fingering) {
    w.key("authored_fingering");
    serialize(w, *value.authored_fingering);
  }
  w.end_object();
}

void serialize(json::Writer& w, const domain::Step& value) {
  w.begin_object();
  w.key("shape");
  serialize(w, value.shape);
  w.key("beats");
  w.uint(value.beats);
  w.key("intent");
  serialize(w, value.intent);
  w.key("performance");
  write_performance(w, value.performance);
  w.end_object();
}

// The shape and intent go through the same functions as those of a step, so library entries and
// steps share these nested layouts.
void serialize(json::Writer& w, const domain::SavedShape& value) {
  w.begin_object();
  w.key("id");
  w.uint(value.id);
  w.key("name");
  w.string(value.name);
  w.key("shape");
  serialize(w, value.shape);
  w.key("intent");
  serialize(w, value.intent);
  w.key("tuning");
  w.string(value.tuning);
  w.key("custom_tuning");
  write_pitches(w, value.custom_tuning);
  w.key("capo");
  w.uint(value.capo);
  w.end_object();
}

// The order of these calls is the order of the keys in the saved text. It does not matter for
// reading, which matches fields by name.
void serialize(json::Writer& w, const domain::Document& value) {
  w.begin_object();
  w.key("schema");
  // Written as held in the document. On loading, decode_document chooses the reader by this
  // number, so it must name the layout that this function writes; the migrations set it for that
  // reason.
  w.uint(value.schema);
  w.key("key");
  serialize(w, value.key);
  w.key("tuning");
  w.string(value.tuning);
  w.key("custom_tuning");
  write_pitches(w, value.custom_tuning);
  w.key("capo");
  w.uint(value.capo);
  w.key("bpm");
  w.uint(value.bpm);
  w.key("draft");
  serialize(w, value.draft);
  w.key("draft_intent");
  serialize(w, value.draft_intent);
  w.key("draft_performance");
  write_performance(w, value.draft_performance);
  w.key("wrap_ties");
  w.begin_array();
  for (const bool tie : value.wrap_ties) w.boolean(tie);
  w.end_array();
  w.key("library");
  w.begin_array();
  for (const auto& entry : value.library) serialize(w, entry);
  w.end_array();
  w.key("steps");
  w.begin_array();
  for (const auto& step : value.steps) serialize(w, step);
  w.end_array();
  w.key("cursor");
  // Index 0 is a real position: a cursor on the first step is written as 0, and only an unset
  // cursor becomes null.
  if (value.cursor) w.uint(*value.cursor);
  else w.null();
  w.end_object();
}

json::Value serialize_value(domain::StringAction value) {
  return json::Value(json::enum_name(kStringActionNames, value));
}

// Follows the streaming overload key for key, but works from the inside out: an array is filled
// first and then moved into the object, which avoids copying its elements.
json::Value serialize_value(const domain::VoicingIntent& value) {
  json::Value out = json::Value::object();
  json::Value fixed = json::Value::array();
  for (const auto& f : value.fixed) fixed.push_back(optional_value(f));
  out["fixed"] = std::move(fixed);
  out["top"] = optional_value(value.top);
  out["top_midi"] = value.top_midi ? uint_value(*value.top_midi) : json::Value();
  out["bass"] = optional_value(value.bass);
  json::Value omitted = json::Value::array();
  for (const auto interval : value.omitted_intervals) omitted.push_back(uint_value(interval));
  out["omitted_intervals"] = std::move(omitted);
  json::Value material = json::Value::array();
  for (const auto pc : value.material) material.push_back(serialize_value(pc));
  out["material"] = std::move(material);
  out["min_strings"] = uint_value(value.min_strings);
  out["allow_inner_mutes"] = json::Value(value.allow_inner_mutes);
  out["keep_shape"] = json::Value(value.keep_shape);
  out["author_fingering"] = json::Value(value.author_fingering);
  return out;
}

json::Value serialize_value(const domain::Shape& value) {
  json::Value out = json::Value::object();
  out["chord"] = value.chord ? json::Value(*value.chord) : json::Value();
  if (value.frets) {
    json::Value frets = json::Value::array();
    for (const auto f : *value.frets) frets.push_back(serialize_value(f));
    out["frets"] = std::move(frets);
  } else {
    out["frets"] = json::Value();
  }
  // Creates the key only when there is a fingering, because assigning an empty value would add a
  // null that the streaming overload does not write.
  if (value.authored_fingering) out["authored_fingering"] = serialize_value(*value.authored_fingering);
  return out;
}

json::Value serialize_value(const domain::Step& value) {
  json::Value out = json::Value::object();
  out["shape"] = serialize_value(value.shape);
  out["beats"] = uint_value(value.beats);
  out["intent"] = serialize_value(value.intent);
  out["performance"] = performance_value(value.performance);
  return out;
}

json::Value serialize_value(const domain::SavedShape& value) {
  json::Value out = json::Value::object();
  out["id"] = uint_value(value.id);
  out["name"] = json::Value(value.name);
  out["shape"] = serialize_value(value.shape);
  out["intent"] = serialize_value(value.intent);
  out["tuning"] = json::Value(value.tuning);
  out["custom_tuning"] = pitches_value(value.custom_tuning);
  out["capo"] = uint_value(value.capo);
  return out;
}

// Only converts. It neither validates the document nor applies the size limit, both of which
// encode does; encode_value is the route to a json::Value that includes those checks.
json::Value serialize_value(const domain::Document& value) {
  json::Value out = json::Value::object();
  out["schema"] = uint_value(value.schema);
  out["key"] = serialize_value(value.key);
  out["tuning"] = json::Value(value.tuning);
  out["custom_tuning"] = pitches_value(value.custom_tuning);
  out["capo"] = uint_value(value.capo);
  out["bpm"] = uint_value(value.bpm);
  out["draft"] = serialize_value(value.draft);
  out["draft_intent"] = serialize_value(value.draft_intent);
  out["draft_performance"] = performance_value(value.draft_performance);
  json::Value ties = json::Value::array();
  for (const bool tie : value.wrap_ties) ties.push_back(json::Value(tie));
  out["wrap_ties"] = std::move(ties);
  json::Value library = json::Value::array();
  for (const auto& entry : value.library) library.push_back(serialize_value(entry));
  out["library"] = std::move(library);
  json::Value steps = json::Value::array();
  for (const auto& step : value.steps) steps.push_back(serialize_value(step));
  out["steps"] = std::move(steps);
  out["cursor"] = value.cursor ? uint_value(*value.cursor) : json::Value();
  return out;
}

void read(json::Node node, domain::StringAction& out) { json::read_enum(node, kStringActionNames, out); }

// Also reads the intents of schema 2 documents, both in steps and in the draft, so a change to
// this layout affects that migration too.
void read(json::Node node, domain::VoicingIntent& out) {
  // Resolved at compile time, which is what allows field names to be used as case labels.
  constexpr json::FieldIndex at(kIntentFields);
  domain::VoicingIntent value;
  auto rec = node.record(kIntentRecord);
  while (auto f = rec.next()) {
    const json::Node v = f->value;
    switch (f->index) {
    // Null is allowed for single slots as well. For example, [null, null, {"Fret": 2}, "Open",
    // null, "Mute"] sets slots 2, 3 and 5 and clears the other three.
    case at("fixed"):
      detail::read_six(v, value.fixed, [](json::Node n, std::optional<fret::StringFret>& s) {
        detail::read_optional(n, s, reader_of<fret::StringFret>());
      });
      break;
    // Pitch classes are stored by name and need their own reader inside read_optional, whereas
    // top_midi is a plain number that the node can read into the optional directly.
    case at("top"): detail::read_optional(v, value.top, reader_of<harmony::PitchClass>()); break;
    case at("top_midi"): v.read(value.top_midi); break;
    case at("bass"): detail::read_optional(v, value.bass, reader_of<harmony::PitchClass>()); break;
    case at("omitted_intervals"): detail::read_list(v, value.omitted_intervals, reader_of<std::uint8_t>()); break;
    case at("material"): detail::read_list(v, value.material, reader_of<harmony::PitchClass>()); break;
    case at("min_strings"): v.read(value.min_strings); break;
    case at("allow_inner_mutes"): v.read(value.allow_inner_mutes); break;
    case at("keep_shape"): v.read(value.keep_shape); break;
    case at("author_fingering"): v.read(value.author_fingering); break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

void read(json::Node node, domain::Shape& out) {
  constexpr json::FieldIndex at(kShapeFields);
  domain::Shape value;
  auto rec = node.record(kShapeRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("chord"): f->value.read(value.chord); break;
    case at("frets"): detail::read_frets(f->value, value.frets); break;
    // Accepts an explicit null as well as a missing key, though the writers here produce only the
    // second.
    case at("authored_fingering"):
      detail::read_optional(f->value, value.authored_fingering, reader_of<fret::AuthoredFingering>());
      break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

void read(json::Node node, domain::Step& out) {
  constexpr json::FieldIndex at(kStepFields);
  domain::Step value;
  auto rec = node.record(kStepRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("shape"): read(f->value, value.shape); break;
    case at("beats"): f->value.read(value.beats); break;
    case at("intent"): read(f->value, value.intent); break;
    case at("performance"): read_performance(f->value, value.performance); break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

// Schema 2 libraries are read with this function too. A change to the entry layout would therefore
// need a separate reader for migrate_schema2.
void read(json::Node node, domain::SavedShape& out) {
  constexpr json::FieldIndex at(kSavedShapeFields);
  domain::SavedShape value;
  auto rec = node.record(kSavedShapeRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("id"): f->value.read(value.id); break;
    case at("name"): f->value.read(value.name); break;
    case at("shape"): read(f->value, value.shape); break;
    case at("intent"): read(f->value, value.intent); break;
    case at("tuning"): f->value.read(value.tuning); break;
    case at("custom_tuning"): detail::read_pitches(f->value, value.custom_tuning); break;
    case at("capo"): f->value.read(value.capo); break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

void read(json::Node node, domain::Document& out) {
  constexpr json::FieldIndex at(kDocumentFields);
  domain::Document value;
  auto rec = node.record(kDocumentRecord);
  while (auto f = rec.next()) {
    const json::Node v = f->value;
    switch (f->index) {
    // Stored without being compared with anything. decode_document has already used the number to
    // choose this reader and validates the document afterwards.
    case at("schema"): v.read(value.schema); break;
    case at("key"): read(v, value.key); break;
    case at("tuning"): v.read(value.tuning); break;
    case at("custom_tuning"): detail::read_pitches(v, value.custom_tuning); break;
    case at("capo"): v.read(value.capo); break;
    case at("bpm"): v.read(value.bpm); break;
    case at("draft"): read(v, value.draft); break;
    case at("draft_intent"): read(v, value.draft_intent); break;
    case at("draft_performance"): read_performance(v, value.draft_performance); break;
    // Takes six booleans in the same positional way as a performance; both go through read_six.
    case at("wrap_ties"): detail::read_six(v, value.wrap_ties, reader_of<bool>()); break;
    case at("library"): detail::read_list(v, value.library, reader_of<domain::SavedShape>()); break;
    // Steps are appended in file order, which has to be kept because the cursor refers to a step
    // by its index.
    case at("steps"): detail::read_list(v, value.steps, reader_of<domain::Step>()); break;
    case at("cursor"): detail::read_cursor(v, value.cursor); break;
    }
  }
  if (node.reader()->ok()) out = std::move(value);
}

// Handles the current layout only and checks its form, not whether the values make sense together;
// that is left to validate in decode_document. The reader must stay alive for the whole read call,
// because the nodes refer back to it.
std::expected<domain::Document, std::string> read_document(std::string_view text) {
  json::Reader reader(text);
  domain::Document document;
  read(reader.root(), document);
  if (!reader.ok()) return std::unexpected(reader.error_text());
  return document;
}

json::Value serialize_value(const SoundSettings& value) {
  // JSON has no notation for NaN or infinity, so such a setting becomes null. A finite value such
  // as -6.0 is passed on as it is.
  auto number = [](float v) { return std::isfinite(v) ? json::Value(v) : json::Value(); };
  json::Value out = json::Value::object();
  out["body"] = number(value.body);
  out["brightness"] = number(value.brightness);
  out["damping"] = number(value.damping);
  out["decay_s"] = number(value.decay_s);
  out["level_db"] = number(value.level_db);
  out["pick_position"] = number(value.pick_position);
  out["release_ms"] = number(value.release_ms);
  out["stereo_width"] = number(value.stereo_width);
  return out;
}

} // namespace engine::project_file
