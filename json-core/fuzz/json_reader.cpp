// The strict reader must never crash, hang or accept what it cannot give back:
// every accepted text round-trips through both writers to an equal value, and
// a record reader over any text ends with a value or one error message.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

constexpr json::FieldDef kFields[] = {
    {"schema", json::Rule::Required}, {"name", json::Rule::Optional}, {"frets", json::Rule::Defaulted},
    {"level", json::Rule::Defaulted}, {"items", json::Rule::Defaulted},
};
constexpr json::RecordDef kRecord{"Sample", kFields};
constexpr std::string_view kNames[] = {"Mute", "Open", "Fret"};
constexpr bool kPayload[] = {false, false, true};
constexpr json::VariantDef kVariant{kNames, kPayload};

void read_record(std::string_view text) {
  constexpr json::FieldIndex at(kFields);
  json::Reader reader(text);
  auto rec = reader.root().record(kRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("schema"): {
      std::uint32_t v = 0;
      f->value.read(v);
      break;
    }
    case at("name"): {
      std::optional<std::string> v;
      f->value.read(v);
      break;
    }
    case at("frets"): {
      auto frets = f->value.fixed(6);
      while (auto e = frets.next()) {
        json::Node payload;
        if (e->variant(kVariant, &payload) == 2) {
          std::uint8_t fret = 0;
          payload.read(fret);
        }
      }
      break;
    }
    case at("level"): {
      // A float the reader accepts is finite and reads back from its written
      // text to the same bits.
      float v = 0;
      f->value.read(v);
      if (reader.ok()) {
        if (!std::isfinite(v)) std::abort();
        std::string out;
        json::Writer writer(out, json::Style::Compact);
        writer.number(v);
        if (writer.error()) std::abort();
        json::Reader again(out);
        float w = 1;
        again.root().read(w);
        if (!again.ok() || std::memcmp(&v, &w, sizeof v) != 0) std::abort();
      }
      break;
    }
    case at("items"): {
      auto items = f->value.elements();
      while (auto e = items.next()) {
        std::int16_t v = 0;
        e->read(v);
      }
      break;
    }
    }
  }
  if (!reader.ok() && reader.error_text().empty()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_record(text);
  const auto parsed = json::parse_value(text);
  if (parsed.error) {
    if (parsed.error->message.empty()) std::abort();
    return 0;
  }
  for (const auto style : {json::Style::Pretty, json::Style::Compact}) {
    std::string out;
    json::Writer writer(out, style);
    json::write(writer, parsed.value);
    if (writer.error()) std::abort();
    const auto again = json::parse_value(out);
    if (again.error || !(again.value == parsed.value)) std::abort();
  }
  return 0;
}
