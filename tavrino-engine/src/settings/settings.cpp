/*
 * Holds the rules for user preferences: the ranges they must keep, the tone presets and their JSON
 * form. Validation runs from the preferences down through audition to sound and output, and stops
 * at the first error. Encoding and decoding share field tables, so keys are read by their place in
 * a table. Neither of them checks ranges; that is the job of validate, which callers run
 * separately.
 */
#include "engine/settings/settings.hpp"

#include <cmath>

#include "base/utf8.hpp"
#include "json/enum_names.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace engine {

std::string_view display_text(SettingsError error) noexcept {
  switch (error) {
  case SettingsError::UnsupportedVersionOrRange: return "Unsupported settings version or search range";
  case SettingsError::BrightnessOutOfRange: return "Audition brightness is outside its supported range";
  case SettingsError::DampingOutOfRange: return "Audition damping is outside its supported range";
  case SettingsError::DecayOutOfRange: return "Audition decay is outside its supported range";
  case SettingsError::BodyOutOfRange: return "Audition body is outside its supported range";
  case SettingsError::PickPositionOutOfRange: return "Audition pick position is outside its supported range";
  case SettingsError::ReleaseOutOfRange: return "Audition release is outside its supported range";
  case SettingsError::StereoWidthOutOfRange: return "Audition stereo width is outside its supported range";
  case SettingsError::LevelOutOfRange: return "Audition level is outside its supported range";
  case SettingsError::OutputOutOfBounds: return "Audio output preferences exceed their supported bounds";
  }
  // Reached only by a value outside the enumerators; it gets the same text as the first case.
  return "Unsupported settings version or search range";
}

// The values are positional, so their order must match the fields of TonePreset. The index in this
// table is the preset number used by preset_index and apply_preset, so reordering rows changes
// what a number selects.
const std::array<TonePreset, 4> kTonePresets = {{
    {"Balanced", 0.72f, 0.30f, 4.5f, 0.65f, 0.18f, 110.0f},
    {"Warm", 0.42f, 0.48f, 5.0f, 0.78f, 0.24f, 110.0f},
    {"Bright", 0.94f, 0.18f, 5.5f, 0.45f, 0.10f, 110.0f},
    {"Muted", 0.48f, 0.72f, 1.7f, 0.35f, 0.18f, 35.0f},
}};

namespace {

// Both ends are included. NaN and infinities are refused whatever the limits.
bool within(float value, float lo, float hi) { return std::isfinite(value) && value >= lo && value <= hi; }

} // namespace

// Reports the first failing row, so the table's order decides which error is seen when several
// values are wrong.
std::expected<void, SettingsError> SoundSettings::validate() const {
  struct Check { float value; float lo; float hi; SettingsError error; };
  const Check checks[] = {
      {brightness, 0.0f, 1.0f, SettingsError::BrightnessOutOfRange},
      {damping, 0.0f, 1.0f, SettingsError::DampingOutOfRange},
      {decay_s, 1.5f, 10.0f, SettingsError::DecayOutOfRange},
      {body, 0.0f, 1.0f, SettingsError::BodyOutOfRange},
      {pick_position, 0.02f, 0.4f, SettingsError::PickPositionOutOfRange},
      {release_ms, 20.0f, 400.0f, SettingsError::ReleaseOutOfRange},
      {stereo_width, 0.0f, 2.0f, SettingsError::StereoWidthOutOfRange},
      {level_db, -36.0f, 0.0f, SettingsError::LevelOutOfRange},
  };
  for (const auto& c : checks) {
    if (!within(c.value, c.lo, c.hi)) return std::unexpected(c.error);
  }
  return {};
}

// Finds the preset that matches the current sound, or returns 4, one past the last row, when none
// does. Exact float comparison works because apply_preset copies the same constants; changing
// brightness from 0.72 to 0.73 already gives 4. The level is not part of a preset, so apart from
// NaN it has no influence.
std::uint8_t SoundSettings::preset_index() const {
  if (stereo_width != 1.0f || std::isnan(level_db)) return 4;
  for (std::uint8_t i = 0; i < kTonePresets.size(); ++i) {
    const auto& p = kTonePresets[i];
    if (brightness == p.brightness && damping == p.damping && decay_s == p.decay_s && body == p.body &&
        pick_position == p.pick_position && release_ms == p.release_ms) {
      return i;
    }
  }
  return 4;
}

// Ignores an index outside the table, including the 4 that preset_index returns for no match.
// Stereo width is set to 1 because preset_index demands it, and the level is left as the user set
// it.
void SoundSettings::apply_preset(std::uint8_t index) {
  if (index >= kTonePresets.size()) return;
  const auto& p = kTonePresets[index];
  brightness = p.brightness;
  damping = p.damping;
  decay_s = p.decay_s;
  body = p.body;
  pick_position = p.pick_position;
  release_ms = p.release_ms;
  stereo_width = 1.0f;
}

std::expected<void, SettingsError> OutputSettings::validate() const {
  // No device name is valid. A given name may take up to 1024 bytes, not characters, and must
  // contain more than blanks.
  if (device) {
    const std::string_view name = *device;
    // Text that is not UTF-8 could be written but never read back.
    if (name.size() > 1024 || !base::utf8::is_valid(name) || base::utf8::trim(name).empty()) {
      return std::unexpected(SettingsError::OutputOutOfBounds);
    }
    std::size_t pos = 0;
    while (pos < name.size()) {
      // Dereferencing without a check relies on the UTF-8 test above. The call also moves pos
      // forward, which is what ends the loop.
      const char32_t c = *base::utf8::decode_next(name, pos);
      // Refuses control characters in both ranges: 0x1F and 0x7F fail, while a space at 0x20 and
      // 0xA0 pass.
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::unexpected(SettingsError::OutputOutOfBounds);
    }
  }
  // An unset rate is valid; a set one must be one of these three.
  if (sample_rate && *sample_rate != 44100 && *sample_rate != 48000 && *sample_rate != 96000) {
    return std::unexpected(SettingsError::OutputOutOfBounds);
  }
  // Only powers of two from 64 to 2048 are accepted, so 0 and 100 both fail.
  switch (buffer_frames) {
  case 64: case 128: case 256: case 512: case 1024: case 2048: break;
  default: return std::unexpected(SettingsError::OutputOutOfBounds);
  }
  return {};
}

// Sound comes first, so its error hides one in the output settings.
std::expected<void, SettingsError> AuditionSettings::validate() const {
  if (auto r = sound.validate(); !r) return r;
  return output.validate();
}

std::expected<void, SettingsError> AppPreferences::validate() const {
  // Only schema 1 is accepted. A range of a single fret is valid, and a span of 5 is the widest
  // allowed. All of these share one error, checked before the audition settings.
  if (schema != 1 || search.first > search.last || search.last > 24 || search.span >= 6) {
    return std::unexpected(SettingsError::UnsupportedVersionOrRange);
  }
  return audition.validate();
}

namespace preferences {
namespace {

// The position of a name stands for the enum value in both directions, so the order must follow
// the language enum. Renaming an entry changes the text stored in saved files.
constexpr std::string_view kLanguageNames[] = {"System", "English", "SimplifiedChinese"};

constexpr json::FieldDef kPreferencesFields[] = {
    {"schema"}, {"language"}, {"dark"}, {"auto_audition"}, {"looping"}, {"search"}, {"audition"},
};
constexpr json::RecordDef kPreferencesRecord{"AppPreferences", kPreferencesFields};
constexpr json::FieldDef kSearchFields[] = {{"first"}, {"last"}, {"span"}, {"barre"}, {"open_first"}};
constexpr json::RecordDef kSearchRecord{"SearchOptions", kSearchFields};
constexpr json::FieldDef kAuditionFields[] = {{"sound"}, {"output"}};
constexpr json::RecordDef kAuditionRecord{"AuditionSettings", kAuditionFields};
constexpr json::FieldDef kSoundFields[] = {
    {"brightness"}, {"damping"}, {"decay_s"}, {"body"}, {"pick_position"}, {"release_ms"}, {"stereo_width"}, {"level_db"},
};
constexpr json::RecordDef kSoundRecord{"SoundSettings", kSoundFields};
// The two optional fields are those that encode writes as null when they have no value.
constexpr json::FieldDef kOutputFields[] = {
    {"device", json::Rule::Optional}, {"sample_rate", json::Rule::Optional}, {"buffer_frames"},
};
constexpr json::RecordDef kOutputRecord{"OutputSettings", kOutputFields};

// The case labels are constants looked up in the same table that the record uses, so moving a
// table entry doesn't break the switch. A new field needs both a table entry and a case, or its
// value is not stored. The other readers follow the same pattern.
void read_search(json::Node node, SearchOptions& out) {
  constexpr json::FieldIndex at(kSearchFields);
  auto rec = node.record(kSearchRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("first"): f->value.read(out.first); break;
    case at("last"): f->value.read(out.last); break;
    case at("span"): f->value.read(out.span); break;
    case at("barre"): f->value.read(out.barre); break;
    case at("open_first"): f->value.read(out.open_first); break;
    }
  }
}

void read_sound(json::Node node, SoundSettings& out) {
  constexpr json::FieldIndex at(kSoundFields);
  auto rec = node.record(kSoundRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("brightness"): f->value.read(out.brightness); break;
    case at("damping"): f->value.read(out.damping); break;
    case at("decay_s"): f->value.read(out.decay_s); break;
    case at("body"): f->value.read(out.body); break;
    case at("pick_position"): f->value.read(out.pick_position); break;
    case at("release_ms"): f->value.read(out.release_ms); break;
    case at("stereo_width"): f->value.read(out.stereo_width); break;
    case at("level_db"): f->value.read(out.level_db); break;
    }
  }
}

void read_output(json::Node node, OutputSettings& out) {
  constexpr json::FieldIndex at(kOutputFields);
  // Cleared first so that a key left out of the input means unset, whatever out held before.
  out.device.reset();
  out.sample_rate.reset();
  auto rec = node.record(kOutputRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("device"): f->value.read(out.device); break;
    case at("sample_rate"): f->value.read(out.sample_rate); break;
    case at("buffer_frames"): f->value.read(out.buffer_frames); break;
    }
  }
}

void read_audition(json::Node node, AuditionSettings& out) {
  constexpr json::FieldIndex at(kAuditionFields);
  auto rec = node.record(kAuditionRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("sound"): read_sound(f->value, out.sound); break;
    case at("output"): read_output(f->value, out.output); break;
    }
  }
}

} // namespace

// Writes the preferences in the order of the field tables. Values are written as they are, so a
// caller who wants only valid settings on disk has to call validate first.
std::expected<std::string, std::string> encode(const AppPreferences& p) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::Pretty);
  w.begin_object();
  w.key("schema");
  w.uint(p.schema);
  w.key("language");
  w.string(json::enum_name(kLanguageNames, p.language));
  w.key("dark");
  w.boolean(p.dark);
  w.key("auto_audition");
  w.boolean(p.auto_audition);
  w.key("looping");
  w.boolean(p.looping);
  w.key("search");
  w.begin_object();
  w.key("first");
  w.uint(p.search.first);
  w.key("last");
  w.uint(p.search.last);
  w.key("span");
  w.uint(p.search.span);
  w.key("barre");
  w.boolean(p.search.barre);
  w.key("open_first");
  w.boolean(p.search.open_first);
  w.end_object();
  w.key("audition");
  w.begin_object();
  w.key("sound");
  w.begin_object();
  const auto& s = p.audition.sound;
  // Each value beside its own key, in the table's order.
  const struct {
    std::string_view key;
    float value;
  } sound[] = {{"brightness", s.brightness},       {"damping", s.damping},
               {"decay_s", s.decay_s},             {"body", s.body},
               {"pick_position", s.pick_position}, {"release_ms", s.release_ms},
               {"stereo_width", s.stereo_width},   {"level_db", s.level_db}};
  for (const auto& field : sound) {
    w.key(field.key);
    w.number(field.value);
  }
  w.end_object();
  w.key("output");
  w.begin_object();
  const auto& o = p.audition.output;
  w.key("device");
  // An unset device is written as null rather than left out, so the key is present in each saved
  // file; the sample rate is treated the same way.
  if (o.device) w.string(*o.device);
  else w.null();
  w.key("sample_rate");
  if (o.sample_rate) w.uint(*o.sample_rate);
  else w.null();
  w.key("buffer_frames");
  w.uint(o.buffer_frames);
  w.end_object();
  w.end_object();
  w.end_object();
  // The writer holds on to an error, so one check after the last call covers all the writes above.
  // On failure the partial text is dropped.
  if (w.error()) return std::unexpected(*w.error());
  return out;
}

// Reads into a default-constructed object and returns it only if the whole input was accepted. The
// result may still be out of range: a search from fret 9 to fret 3 decodes here and is refused
// only by AppPreferences::validate.
std::expected<AppPreferences, std::string> decode(std::string_view bytes) {
  constexpr json::FieldIndex at(kPreferencesFields);
  json::Reader reader(bytes);
  AppPreferences p;
  auto rec = reader.root().record(kPreferencesRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("schema"): f->value.read(p.schema); break;
    case at("language"): json::read_enum(f->value, kLanguageNames, p.language); break;
    case at("dark"): f->value.read(p.dark); break;
    case at("auto_audition"): f->value.read(p.auto_audition); break;
    case at("looping"): f->value.read(p.looping); break;
    case at("search"): read_search(f->value, p.search); break;
    case at("audition"): read_audition(f->value, p.audition); break;
    }
  }
  // The nested readers return nothing, so their errors surface through the reader here. Values
  // already stored in p are then discarded.
  if (!reader.ok()) return std::unexpected(reader.error_text());
  return p;
}

} // namespace preferences
} // namespace engine
