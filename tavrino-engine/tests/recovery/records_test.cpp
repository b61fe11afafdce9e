/*
 * Pins down the text formats of the recovery records: the marker, the save record and the snapshot
 * envelope with its stored source path. Each decoder gets the text, the file path to name in
 * messages and the session it must belong to. Malformed text gives an "Unreadable" error with a
 * position, while well-formed text of another schema or session gives a "mismatched" one. The
 * exact wording is compared, so changing a message or the order of fields breaks these tests.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "engine/infra/recovery/records.hpp"
#include "recovery/fixture.hpp"

namespace {

using namespace engine::recovery;
// A small stand-alone document whose steps depend on the marker: marker 2 gives 20, 21 and 22. The
// keys are added with "tempo" before "steps", which lets the envelope test see that writing sorts
// them.
json::Value record_json(std::uint64_t marker) {
  json::Value d = json::Value::object();
  d["schema"] = std::uint64_t{3};
  d["tempo"] = std::uint64_t{96};
  json::Value steps = json::Value::array();
  for (std::uint64_t i = 0; i < 3; ++i) steps.push_back(json::Value(marker * 10 + i));
  d["steps"] = std::move(steps);
  return d;
}

// Nothing is read from this path. The decoders only quote it in their error texts.
const std::filesystem::path kPath = "/r/session-abc123/state.json";

TEST(RecoveryMarker, CreationMarkerIsCompact) {
  // The marker is written on one line without spaces and in this fixed key order.
  EXPECT_EQ(*encode_marker(Marker{1, "session-Ab3xY9", 0, Disposition::Unsaved}),
            R"({"schema":1,"session_id":"session-Ab3xY9","through_revision":0,"disposition":"Unsaved"})");
}

TEST(RecoveryMarker, ReadsObjectAndArrayForms) {
  const Marker want{1, "session-abc123", 9, Disposition::Saved};
  EXPECT_EQ(*decode_marker(*encode_marker(want), kPath, "session-abc123"), want);
  // The array form has no keys, so its values must stand in the same order as the object's fields.
  EXPECT_EQ(*decode_marker(R"([1,"session-abc123",9,"Saved"])", kPath, "session-abc123"), want);
}

// The save record reads back what was written, whatever the path's bytes,
// and refuses what is not this session's record of schema 1.
TEST(RecoverySaveRecord, RoundTripsAndRefusesOthers) {
  const std::filesystem::path at = "/r/session-abc123/saving.json";
  SaveRecord record;
  record.session_id = "session-abc123";
  record.revision = 12;
  record.bytes = 3;
  // Any text of this length serves here: neither the byte count nor the digest is computed from a
  // real file.
  record.sha256 = std::string(64, 'a');
  // The second path contains the byte 0xff, which is not valid UTF-8, so it cannot be stored as
  // JSON text and has to survive in its byte form.
  for (const std::filesystem::path project : {std::filesystem::path("/songs/song.tavrino"),
                                              std::filesystem::path(std::string("/songs/\xff.tavrino"))}) {
    record.path = stored_path(project);
    const auto back = decode_save_record(*encode_save_record(record), at, "session-abc123");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);
    EXPECT_EQ(platform_path(back->path), project);
  }
  const std::string unreadable = "Unreadable recovery save record '/r/session-abc123/saving.json': ";
  const std::string mismatched =
      "Unsupported or mismatched recovery save record '/r/session-abc123/saving.json'; file preserved";
  // Spliced into the cases below. Its 40 characters count towards the expected columns: in the
  // first case they run from column 63 to 102, and the unknown key "y" ends at column 129.
  const std::string path = R"({"encoding":"Utf8","value":"/s.tavrino"})";
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"schema":1,"session_id":"session-abc123","revision":1,"path":)" + path + R"(,"bytes":1,"sha256":"x","y":1})",
       unreadable + "unknown field `y`, expected one of `schema`, `session_id`, `revision`, `path`, `bytes`, `sha256` "
                    "at line 1 column 129; file preserved"},
      {R"({"schema":1,"session_id":"session-abc123","revision":1,"path":null,"bytes":1,"sha256":"x"})",
       unreadable + "invalid type: null, expected adjacently tagged enum StoredPath at line 1 column 66; file preserved"},
      {R"({"schema":2,"session_id":"session-abc123","revision":1,"path":)" + path + R"(,"bytes":1,"sha256":"x"})",
       mismatched},
      {R"({"schema":1,"session_id":"session-other1","revision":1,"path":)" + path + R"(,"bytes":1,"sha256":"x"})",
       mismatched},
  };
  for (const auto& c : cases) {
    const auto got = decode_save_record(c.text, at, "session-abc123");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.want);
  }
}

// The column is where the reader stopped: after the quoted key for an unknown field (88), at the
// closing brace for a missing one (63), and after the value for an unknown variant (83). The last
// two cases parse without trouble and fail only on the schema or the session.
TEST(RecoveryMarker, RefusalsNameTheFileAndPreserveIt) {
  const std::string unreadable = "Unreadable recovery state '/r/session-abc123/state.json': ";
  const std::string mismatched = "Unsupported or mismatched recovery state '/r/session-abc123/state.json'; file preserved";
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"schema":1,"session_id":"session-abc123","through_revision":1,"disposition":"Saved","x":1})",
       unreadable +
           "unknown field `x`, expected one of `schema`, `session_id`, `through_revision`, `disposition` at line 1 "
           "column 88; file preserved"},
      {R"({"schema":1,"session_id":"session-abc123","through_revision":1})",
       unreadable + "missing field `disposition` at line 1 column 63; file preserved"},
      {R"({"schema":1,"session_id":"session-abc123","through_revision":1,"disposition":"Kept"})",
       unreadable +
           "unknown variant `Kept`, expected one of `Unsaved`, `Saved`, `Discarded` at line 1 column 83; file "
           "preserved"},
      {R"({"schema":2,"session_id":"session-abc123","through_revision":1,"disposition":"Saved"})", mismatched},
      {R"({"schema":1,"session_id":"session-other1","through_revision":1,"disposition":"Saved"})", mismatched},
  };
  for (const auto& c : cases) {
    auto got = decode_marker(c.text, kPath, "session-abc123");
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

// A Saved marker covers revisions up to and including its own, so work from revision 6 stays open
// after a save of 5. An Unsaved marker settles nothing, however high its number.
TEST(RecoveryMarker, SettlesOnlyThroughItsRevision) {
  const Marker saved{1, "session-abc123", 5, Disposition::Saved};
  EXPECT_TRUE(saved.settles(4));
  EXPECT_TRUE(saved.settles(5));
  EXPECT_FALSE(saved.settles(6));
  EXPECT_FALSE((Marker{1, "session-abc123", 99, Disposition::Unsaved}.settles(1)));
}

// An identity is the lowercase prefix "session-" followed by ASCII letters, digits, hyphens or
// underscores. With the 8 characters of the prefix, 72 more reach the longest accepted length of
// 80, and 73 are refused.
TEST(RecoveryIdentity, Rule) {
  EXPECT_TRUE(is_valid_identity("session-a"));
  EXPECT_TRUE(is_valid_identity("session-A_b-9"));
  EXPECT_FALSE(is_valid_identity("session"));
  EXPECT_FALSE(is_valid_identity("Session-abc"));
  EXPECT_FALSE(is_valid_identity("session- x"));
  EXPECT_FALSE(is_valid_identity("session-é"));
  EXPECT_TRUE(is_valid_identity("session-" + std::string(72, 'a')));
  EXPECT_FALSE(is_valid_identity("session-" + std::string(73, 'a')));
}

TEST(RecoveryEnvelope, PrettyWithSortedDocumentAndRoundTrip) {
  Envelope e;
  e.session_id = "session-abc123";
  e.revision = 7;
  e.saved_at_unix_ms = 1234;
  e.source = stored_path("/home/u/song.tavrino");
  e.document = record_json(2);
  const std::string text = *encode_envelope(e);
  // The envelope's own fields keep their declared order, while the document's keys come out
  // sorted: "steps" follows "schema" although "tempo" was added before it.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"session_id\": \"session-abc123\",\n  \"revision\": 7,\n"
                               "  \"saved_at_unix_ms\": 1234,\n  \"source\": {\n    \"encoding\": \"Utf8\",\n"
                               "    \"value\": \"/home/u/song.tavrino\"\n  },\n  \"document\": {\n    \"schema\": 3,\n"
                               "    \"steps\": [\n      20,\n"))
      << text;
  auto back = decode_envelope(text, "/x", "session-abc123");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->envelope.document, e.document);
  EXPECT_EQ(back->envelope.source, e.source);
  // The schema number is lifted out of the document, so a caller can look at it without decoding
  // the document itself. It is separate from the envelope's schema, which is 1.
  EXPECT_EQ(back->document_schema, 3u);
}

// The document is a generic value: any finite double it holds comes back
// equal, and a non-finite one is refused before anything is written.
TEST(RecoveryEnvelope, FloatsInTheDocumentRoundTripAndNonFiniteOnesAreRefused) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(20);
  Envelope e;
  e.session_id = "session-abc123";
  e.document = record_json(1);
  json::Value values = json::Value::array();
  // Values at the edges of the format: negative zero, the smallest subnormal, the largest finite
  // double, and 1e39, which would overflow if it passed through a 32-bit float.
  for (double d : {0.0, -0.0, 5e-324, 1e39, 1.7976931348623157e308, -2.5e-308, 0.1}) values.push_back(json::Value(d));
  while (values.as_array().size() < 400) {
    double d = 0;
    // Random bits rather than random numbers reach the whole range of exponents. Patterns that
    // happen to be infinite or NaN are skipped, and drawing goes on until there are 400 values,
    // 393 of them random.
    const std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) values.push_back(json::Value(d));
  }
  e.document["levels"] = values;
  const auto text = encode_envelope(e);
  ASSERT_TRUE(text) << text.error();
  const auto back = decode_envelope(*text, "/x", "session-abc123");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->envelope.document, e.document);

  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    // Starts a fresh array, so the one bad value is the only possible reason for the refusal.
    e.document["levels"] = json::Value::array();
    e.document["levels"].push_back(json::Value(bad));
    const auto refused = encode_envelope(e);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error(), "a non-finite float (NaN or infinity) cannot be written as JSON");
  }
}

TEST(RecoveryStoredPath, NonUtf8PathIsStoredAsBytesAndReadsBack) {
  const std::filesystem::path odd(std::string("/tmp/bad\xff\xfe-name.tavrino"));
  const StoredPath stored = stored_path(odd);
  // The variant alternative decides the encoding that is written: a byte vector becomes
  // "UnixBytes", as the text search below confirms.
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(stored.value));
  Envelope e;
  e.session_id = "session-abc123";
  e.source = stored;
  e.document = record_json(1);
  const std::string text = *encode_envelope(e);
  EXPECT_NE(text.find("\"encoding\": \"UnixBytes\""), std::string::npos);
  auto back = decode_envelope(text, "/x", "session-abc123");
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_TRUE(back->envelope.source.has_value());
  EXPECT_EQ(platform_path(*back->envelope.source), odd);
}

TEST(RecoveryStoredPath, ReaderForms) {
  // Splices one source value into an otherwise valid envelope, so the outcome depends on that
  // value alone.
  auto source_of = [](const std::string& source) {
    const std::string text = R"({"schema":1,"session_id":"session-abc123","revision":1,"saved_at_unix_ms":2,)"
                             R"("source":)" + source + R"(,"document":{"schema":3}})";
    return decode_envelope(text, "/x", "session-abc123");
  };
  const std::optional<std::filesystem::path> song = std::filesystem::path("/a/song");
  // The reader accepts the two keys in either order, ignores an unknown key and takes a
  // two-element array. The numbers spell /a/song, once as bytes and once as 16-bit units, which
  // are equal for ASCII.
  for (const char* ok : {R"({"encoding":"Utf8","value":"/a/song"})", R"({"value":"/a/song","encoding":"Utf8"})",
                         R"({"encoding":"Utf8","extra":[1,2],"value":"/a/song"})", R"(["Utf8","/a/song"])",
                         R"({"encoding":"UnixBytes","value":[47,97,47,115,111,110,103]})",
                         R"({"encoding":"WindowsWide","value":[47,97,47,115,111,110,103]})"}) {
    auto got = source_of(ok);
    ASSERT_TRUE(got.has_value()) << ok << ": " << got.error();
    EXPECT_EQ(platform_path(*got->envelope.source), song) << ok;
  }
  // Refused in turn: a missing value, a repeated one, an unknown encoding, 256 as a byte, a list
  // where text is due, and a bare string without an encoding.
  for (const char* bad : {R"({"encoding":"Utf8"})", R"({"encoding":"Utf8","value":"a","value":"b"})",
                          R"({"encoding":"Ebcdic","value":"a"})", R"({"encoding":"UnixBytes","value":[256]})",
                          R"({"encoding":"Utf8","value":[1]})", R"("/a/song")"}) {
    auto got = source_of(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().starts_with("Unreadable recovery snapshot '/x': ")) << got.error();
  }
  // No source key and a null source both mean no source.
  auto none = decode_envelope(
      R"({"schema":1,"session_id":"session-abc123","revision":1,"saved_at_unix_ms":2,"document":{"schema":3}})", "/x",
      "session-abc123");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->envelope.source.has_value());
  // The null source is accepted here, unlike the save record, where a null path is an error.
  EXPECT_FALSE(source_of("null")->envelope.source.has_value());
  // An unpaired surrogate names no path here.
  EXPECT_FALSE(platform_path(StoredPath{std::vector<std::uint16_t>{0x61, 0xD800, 0x62}}).has_value());
}

TEST(RecoveryEnvelope, DocumentSchemaMustBeAnUnsigned32BitInteger) {
  auto with_document = [](const std::string& doc) {
    return decode_envelope(R"({"schema":1,"session_id":"session-abc123","revision":1,"saved_at_unix_ms":2,)"
                           R"("source":null,"document":)" + doc + "}",
                           "/x", "session-abc123");
  };
  // A float, a string, a negative number and 2^32 are refused even where the value looks close,
  // and so are a missing key and a document that is not an object. All of them give the same fixed
  // text.
  for (const char* bad : {R"({"schema":3.0})", R"({"schema":"3"})", R"({"schema":-1})", R"({"schema":4294967296})",
                          R"({})", "[3]"}) {
    auto got = with_document(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), kNoDocumentSchema) << bad;
  }
  // The largest 32-bit value, 2^32 - 1, is still accepted.
  EXPECT_EQ(with_document(R"({"schema":4294967295})")->document_schema, 4294967295u);
  auto other = decode_envelope(
      R"({"schema":1,"session_id":"session-zzz999","revision":1,"saved_at_unix_ms":2,"document":{"schema":3}})", "/x",
      "session-abc123");
  // A valid document does not help when the envelope names another session: the identity is
  // checked as well.
  EXPECT_EQ(other.error(), "Unsupported or mismatched recovery snapshot '/x'; file preserved");
}

TEST(RecoveryEnvelope, SizeBoundIsExact) {
  Envelope e;
  e.session_id = "session-abc123";
  e.revision = 1;
  e.saved_at_unix_ms = 1700000000000;
  e.document = json::Value::object();
  e.document["schema"] = std::uint64_t{3};
  e.document["text"] = "";
  // Measures everything except the text, whose quotes are already counted. Each 'a' then adds
  // exactly one byte because it needs no escaping, so limit - base letters land on the limit and
  // one more goes over. The other fields must stay unchanged in between, or the sum would no
  // longer hold.
  const std::size_t base = encode_envelope(e)->size();
  e.document["text"] = std::string(kSnapshotLimit - base, 'a');
  EXPECT_EQ(encode_envelope(e)->size(), kSnapshotLimit);
  e.document["text"] = std::string(kSnapshotLimit - base + 1, 'a');
  // The limit is enforced while encoding, so an oversized record produces an error and no text
  // that could be written.
  EXPECT_EQ(encode_envelope(e).error(), kRecordTooLarge);
}

} // namespace
