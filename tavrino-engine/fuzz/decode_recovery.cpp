// Any bytes read as a recovery marker, a save record and a snapshot envelope
// either give a record that encodes and decodes back equal, or one non-empty
// message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/infra/recovery/records.hpp"

namespace {

constexpr std::string_view kIdentity = "session-fuzz0001";
const std::filesystem::path kPath = "/recovery/session-fuzz0001/record.json";

// A record read from the bytes encodes and decodes back equal; bytes that
// are no record give one non-empty message.
template <typename Decode, typename Encode>
void round_trips(std::string_view bytes, Decode decode, Encode encode) {
  const auto read = decode(bytes);
  if (!read) {
    if (read.error().empty()) std::abort();
    return;
  }
  const auto text = encode(*read);
  if (!text) std::abort();
  const auto again = decode(*text);
  if (!again || !(*again == *read)) std::abort();
}

void marker(std::string_view bytes) {
  namespace r = engine::recovery;
  round_trips(
      bytes, [](std::string_view text) { return r::decode_marker(text, kPath, kIdentity); },
      [](const r::Marker& m) { return r::encode_marker(m); });
}

void save_record(std::string_view bytes) {
  namespace r = engine::recovery;
  round_trips(
      bytes, [](std::string_view text) { return r::decode_save_record(text, kPath, kIdentity); },
      [](const r::SaveRecord& record) { return r::encode_save_record(record); });
}

void envelope(std::string_view bytes) {
  namespace r = engine::recovery;
  const auto read = r::decode_envelope(bytes, kPath, kIdentity);
  if (!read) {
    if (read.error().empty()) std::abort();
    return;
  }
  const auto text = r::encode_envelope(read->envelope);
  // The pretty text of a compact snapshot near the bound may be too large.
  if (!text) {
    if (text.error() != r::kRecordTooLarge) std::abort();
    return;
  }
  const auto again = r::decode_envelope(*text, kPath, kIdentity);
  if (!again) std::abort();
  const auto& a = again->envelope;
  const auto& b = read->envelope;
  if (a.schema != b.schema || a.session_id != b.session_id || a.revision != b.revision ||
      a.saved_at_unix_ms != b.saved_at_unix_ms || !(a.source == b.source) || !(a.document == b.document) ||
      again->document_schema != read->document_schema) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  marker(bytes);
  save_record(bytes);
  envelope(bytes);
  return 0;
}
