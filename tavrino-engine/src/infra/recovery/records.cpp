/*
 * Turns recovery records into JSON and back, and paths into a form that JSON can hold. The
 * encoders write field by field and look at the writer's error once at the end. The decoders take
 * fields in whatever order they come, then check the reader's error, and only after that the
 * schema and the session identity the caller expects. The path given to a decoder serves only for
 * the message; no file is opened here.
 */
#include "engine/infra/recovery/records.hpp"

#include <chrono>
#include <limits>

#include "base/utf8.hpp"
#include "infra/recovery/quoted.hpp"
#include "json/enum_names.hpp"

namespace engine::recovery {

namespace {

// name() writes from this table and decode_marker() reads with it, so changing a spelling makes
// existing markers unreadable.
constexpr std::string_view kDispositionNames[] = {"Unsaved", "Saved", "Discarded"};
// The order is part of the format's handling: write_stored_path() indexes this table with the
// variant's index, and the cases 0, 1 and 2 in read_stored_path() follow the same order. All three
// have to change together.
constexpr std::string_view kEncodingNames[] = {"Utf8", "UnixBytes", "WindowsWide"};
constexpr std::string_view kStoredPathType = "adjacently tagged enum StoredPath";

constexpr json::FieldDef kMarkerFields[] = {{"schema"}, {"session_id"}, {"through_revision"}, {"disposition"}};
constexpr json::RecordDef kMarkerRecord{"Marker", kMarkerFields};

// Only source may be absent. encode_envelope() still writes it, as null when there is no source,
// and read_stored_path() takes null as none.
constexpr json::FieldDef kEnvelopeFields[] = {
    {"schema"}, {"session_id"}, {"revision"}, {"saved_at_unix_ms"}, {"source", json::Rule::Optional}, {"document"},
};
constexpr json::RecordDef kEnvelopeRecord{"Envelope", kEnvelopeFields};

constexpr json::FieldDef kSaveRecordFields[] = {{"schema"}, {"session_id"}, {"revision"},
                                                {"path"},   {"bytes"},      {"sha256"}};
constexpr json::RecordDef kSaveRecordRecord{"SaveRecord", kSaveRecordFields};

constexpr json::FieldDef kStoredPathFields[] = {{"encoding"}, {"value"}};
constexpr json::RecordDef kStoredPathRecord{"StoredPath", kStoredPathFields, true};

bool is_identity_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Appends one unit per array element. The unit starts at 0 so that it has a value even if the read
// fails; the caller throws the whole list away when the reader holds an error.
template <typename Unit>
void read_units(const json::Node& node, std::vector<Unit>& out) {
  auto elements = node.elements();
  while (auto e = elements.next()) {
    Unit unit = 0;
    e->read(unit);
    out.push_back(unit);
  }
}

// Null clears the result. Any failure leaves it untouched and the error with the reader, so
// callers check the reader afterwards.
void read_stored_path(const json::Node& node, std::optional<StoredPath>& out) {
  if (node.is_null()) {
    out.reset();
    return;
  }
  if (node.kind() != json::Kind::Object && node.kind() != json::Kind::Array) {
    node.invalid_type(kStoredPathType);
    return;
  }
  constexpr json::FieldIndex at(kStoredPathFields);
  json::Node encoding_node;
  json::Node value_node;
  // Both nodes are collected before either is read, because the encoding decides how the value is
  // read and may come second in the text. The table has just two fields, so whatever is not the
  // encoding is the value.
  auto record = node.record(kStoredPathRecord);
  while (auto f = record.next()) (f->index == at("encoding") ? encoding_node : value_node) = f->value;
  if (!encoding_node.valid() || !value_node.valid()) return; // the record reported the error
  const std::size_t encoding = encoding_node.unit_variant(kEncodingNames);
  StoredPath path;
  switch (encoding) {
  case 0: {
    std::string text;
    value_node.read(text);
    path.value = std::move(text);
    break;
  }
  case 1: {
    std::vector<std::uint8_t> bytes;
    read_units(value_node, bytes);
    path.value = std::move(bytes);
    break;
  }
  case 2: {
    std::vector<std::uint16_t> units;
    read_units(value_node, units);
    path.value = std::move(units);
    break;
  }
  default: return;
  }
  // Handed over only if the reader is still free of errors, so a partly read path never gets out.
  if (node.reader()->ok()) out = std::move(path);
}

// Writes text as a JSON string and the other two forms as arrays of numbers. The bytes 0x2F 0xFF
// have variant index 1 and so become encoding "UnixBytes" with the value [47, 255].
void write_stored_path(json::Writer& w, const StoredPath& path) {
  w.begin_object();
  w.key("encoding");
  w.string(kEncodingNames[path.value.index()]);
  w.key("value");
  if (const auto* text = std::get_if<std::string>(&path.value)) {
    w.string(*text);
  } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&path.value)) {
    w.begin_array();
    for (const auto b : *bytes) w.uint(b);
    w.end_array();
  } else {
    w.begin_array();
    for (const auto u : std::get<std::vector<std::uint16_t>>(path.value)) w.uint(u);
    w.end_array();
  }
  w.end_object();
}

// The refusals of a recovery file (`what`: state, save record, snapshot)
// that does not read, or that belongs to another session or schema.
std::string unreadable(std::string_view what, const std::filesystem::path& path, const json::Reader& reader) {
  return "Unreadable recovery " + std::string(what) + " " + quoted(path) + ": " + reader.error_text() +
         "; file preserved";
}
std::string mismatched(std::string_view what, const std::filesystem::path& path) {
  return "Unsupported or mismatched recovery " + std::string(what) + " " + quoted(path) + "; file preserved";
}

} // namespace

std::string_view name(Disposition d) noexcept { return json::enum_name(kDispositionNames, d); }

// Accepts 8 to 80 bytes, starting with "session-" and made only of ASCII letters, digits, '-' and
// '_'. The prefix is itself 8 bytes, so it passes alone. "session-1a_B" is accepted and
// "session-../x" is not, so an accepted identity holds no dot or path separator.
bool is_valid_identity(std::string_view identity) noexcept {
  if (identity.size() < 8 || identity.size() > 80 || !identity.starts_with("session-")) return false;
  for (const char c : identity) {
    if (!is_identity_byte(c)) return false;
  }
  return true;
}

// Valid UTF-8 is kept as readable text. Other names are kept byte for byte, because a JSON string
// could not carry them unchanged. The UTF-16 form is not produced here, only read back.
StoredPath stored_path(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (base::utf8::is_valid(bytes)) return StoredPath{bytes};
  return StoredPath{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// The way back from stored_path(). Text and bytes always give a path; only the UTF-16 form can
// give none.
std::optional<std::filesystem::path> platform_path(const StoredPath& stored) {
  if (const auto* text = std::get_if<std::string>(&stored.value)) return std::filesystem::path(*text);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&stored.value)) {
    return std::filesystem::path(std::string(bytes->begin(), bytes->end()));
  }
  // UTF-16 units name a path here only when they form valid Unicode.
  const auto& units = std::get<std::vector<std::uint16_t>>(stored.value);
  std::string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate must be followed by a low one, and the two make a single character. For
    // D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate at the end, or
    // before anything else, means no path.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // Steps over the low half, which would otherwise be met on the next round and refused as a
      // lone surrogate.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    base::utf8::append(text, c);
  }
  return std::filesystem::path(text);
}

// Writes the marker on one line. An error met while writing any field is kept by the writer, and
// the unfinished text is then not returned.
std::expected<std::string, std::string> encode_marker(const Marker& marker) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("schema");
  w.uint(marker.schema);
  w.key("session_id");
  w.string(marker.session_id);
  w.key("through_revision");
  w.uint(marker.through_revision);
  w.key("disposition");
  w.string(name(marker.disposition));
  w.end_object();
  if (w.error()) return std::unexpected(*w.error());
  return out;
}

// The path is always written as an object, since decode_save_record() refuses null for it.
std::expected<std::string, std::string> encode_save_record(const SaveRecord& record) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("schema");
  w.uint(record.schema);
  w.key("session_id");
  w.string(record.session_id);
  w.key("revision");
  w.uint(record.revision);
  w.key("path");
  write_stored_path(w, record.path);
  w.key("bytes");
  w.uint(record.bytes);
  w.key("sha256");
  w.string(record.sha256);
  w.end_object();
  if (w.error()) return std::unexpected(*w.error());
  return out;
}

// Unlike the two smaller records, this one is indented and has a size limit.
std::expected<std::string, std::string> encode_envelope(const Envelope& envelope) {
  std::string out;
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("schema");
  w.uint(envelope.schema);
  w.key("session_id");
  w.string(envelope.session_id);
  w.key("revision");
  w.uint(envelope.revision);
  w.key("saved_at_unix_ms");
  w.uint(envelope.saved_at_unix_ms);
  w.key("source");
  if (envelope.source) {
    write_stored_path(w, *envelope.source);
  } else {
    w.null();
  }
  w.key("document");
  json::write(w, envelope.document);
  w.end_object();
  if (w.error()) return std::unexpected(*w.error());
  // Applied to the finished text, so the document, the fields around it and the indentation all
  // count.
  if (out.size() > kSnapshotLimit) return std::unexpected(std::string(kRecordTooLarge));
  return out;
}

// Distinguishes two failures: text that does not read as a marker, and a readable marker of
// another schema or session. The second check catches a file that ended up in the wrong session's
// folder.
std::expected<Marker, std::string> decode_marker(std::string_view text, const std::filesystem::path& path,
                                                 std::string_view expected_identity) {
  constexpr json::FieldIndex at(kMarkerFields);
  json::Reader reader(text);
  Marker marker;
  auto record = reader.root().record(kMarkerRecord);
  while (auto f = record.next()) {
    switch (f->index) {
    case at("schema"): f->value.read(marker.schema); break;
    case at("session_id"): f->value.read(marker.session_id); break;
    case at("through_revision"): f->value.read(marker.through_revision); break;
    case at("disposition"): json::read_enum(f->value, kDispositionNames, marker.disposition); break;
    }
  }
  // Has to come before the comparison below, because after a read error the fields may not hold
  // what the text says.
  if (!reader.ok()) {
    return std::unexpected(unreadable("state", path, reader));
  }
  if (marker.schema != 1 || marker.session_id != expected_identity) {
    return std::unexpected(mismatched("state", path));
  }
  return marker;
}

std::expected<SaveRecord, std::string> decode_save_record(std::string_view text, const std::filesystem::path& path,
                                                          std::string_view expected_identity) {
  constexpr json::FieldIndex at(kSaveRecordFields);
  json::Reader reader(text);
  SaveRecord record;
  // Kept apart from the record so that a path that was never read can be told from one that was.
  std::optional<StoredPath> stored;
  auto fields = reader.root().record(kSaveRecordRecord);
  while (auto f = fields.next()) {
    switch (f->index) {
    case at("schema"): f->value.read(record.schema); break;
    case at("session_id"): f->value.read(record.session_id); break;
    case at("revision"): f->value.read(record.revision); break;
    case at("path"):
      // A path is required: null is no path.
      if (f->value.is_null()) f->value.invalid_type(kStoredPathType);
      else read_stored_path(f->value, stored);
      break;
    case at("bytes"): f->value.read(record.bytes); break;
    case at("sha256"): f->value.read(record.sha256); break;
    }
  }
  if (!reader.ok()) {
    return std::unexpected(unreadable("save record", path, reader));
  }
  // The test of stored also protects the dereference below from an empty optional.
  if (record.schema != 1 || record.session_id != expected_identity || !stored) {
    return std::unexpected(mismatched("save record", path));
  }
  record.path = std::move(*stored);
  return record;
}

// Two schema numbers are involved. The envelope's own must be 1. The document's is only extracted
// and returned, so a document of schema 9 still decodes here, although decode_document() would
// refuse it, and the caller can judge it by document_schema.
std::expected<CheckedEnvelope, std::string> decode_envelope(std::string_view text, const std::filesystem::path& path,
                                                            std::string_view expected_identity) {
  constexpr json::FieldIndex at(kEnvelopeFields);
  json::Reader reader(text);
  CheckedEnvelope checked;
  Envelope& e = checked.envelope;
  auto record = reader.root().record(kEnvelopeRecord);
  while (auto f = record.next()) {
    switch (f->index) {
    case at("schema"): f->value.read(e.schema); break;
    case at("session_id"): f->value.read(e.session_id); break;
    case at("revision"): f->value.read(e.revision); break;
    case at("saved_at_unix_ms"): f->value.read(e.saved_at_unix_ms); break;
    case at("source"): read_stored_path(f->value, e.source); break;
    case at("document"): e.document = json::to_value(f->value); break;
    }
  }
  if (!reader.ok()) {
    return std::unexpected(unreadable("snapshot", path, reader));
  }
  if (e.schema != 1 || e.session_id != expected_identity) {
    return std::unexpected(mismatched("snapshot", path));
  }
  const json::Value* schema = e.document.find("schema");
  // The upper bound keeps the cast below exact: 4294967297 would otherwise wrap round to 1 and
  // pass for an old document.
  if (schema == nullptr || !schema->is_uint() || schema->as_uint() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string(kNoDocumentSchema));
  }
  checked.document_schema = static_cast<std::uint32_t>(schema->as_uint());
  return checked;
}

// A system clock set before 1970 gives a negative count, which is returned as 0 rather than
// wrapping to a huge unsigned number.
std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace engine::recovery
