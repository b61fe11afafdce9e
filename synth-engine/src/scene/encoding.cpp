/*
 * Turns an engine configuration into the binary scene format. encode_scene checks the version
 * against the patches, registers the recordings of the tracks, then appends header, sample table,
 * budget settings, engine state and tracks to one buffer. Recordings must be registered before the
 * table is written, because programs refer to them later by table index. The format version is
 * passed in; choose_version picks a suitable one from the patches and budget limits. The first
 * failing step ends the work, and the partial buffer is dropped.
 */
#include "synth/scene/encoding.hpp"

#include <bit>
#include <string>
#include <vector>

#include "base/overloaded.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/instruments/piano/layers.hpp"
#include "synth/instruments/piano/modal.hpp"
#include "synth/modular/patch/json.hpp"
#include "synth/modular/patch/schema.hpp"
#include "synth/modular/storage/float_environment.hpp"
#include "synth/scene/effect_json.hpp"
#include "synth/scene_records/notes.hpp"

namespace synth::scene_codec {

namespace {

constexpr std::uint8_t kMagic[8] = {'B', 'V', 'S', 'C', 'N', 'E', 0x0D, 0x0A};
// The positions of the three moment limits in a work budget.
constexpr std::size_t kFirstMomentLimit = 8;
// Both ends are inclusive: positions 8, 9 and 10 are kept apart from the other limits because
// older versions have no place for them.
constexpr std::size_t kLastMomentLimit = 10;

using Encoded = std::expected<void, SceneError>;

// A failed append of whatever kind is reported as the scene limit.
Encoded check(SceneAppend appended) {
  if (!appended) return std::unexpected(SceneError::limit());
  return {};
}

// Runs the appends in order and stops at the first that fails.
#define SCENE_TRY(expression)                                \
  do {                                                       \
    if (auto scene_try_result = (expression); !scene_try_result) \
      return std::unexpected(std::move(scene_try_result.error())); \
  } while (false)

// These wrappers give the appends a SceneError result, so that they can be returned directly or
// passed to SCENE_TRY.
Encoded put(std::uint8_t value, SceneBuffer& buffer) { return check(put_u8(value, buffer)); }
Encoded put32(std::uint32_t value, SceneBuffer& buffer) { return check(put_u32(value, buffer)); }
Encoded put64(std::uint64_t value, SceneBuffer& buffer) { return check(put_u64(value, buffer)); }
Encoded putf(float value, SceneBuffer& buffer) { return check(put_f32(value, buffer)); }

// Returns null both for another kind of instrument and for a modular one without a patch. Version
// choice and capability checks skip both; encode_modular_body is where the missing patch becomes
// an error.
const ModularPatch* modular_patch(const TrackSettings& track) noexcept {
  const auto* modular = std::get_if<ModularBuild>(&track.instrument.settings);
  return modular != nullptr ? modular->patch.get() : nullptr;
}

bool sets_moment_limit(const EngineBudgetSettings& settings) noexcept {
  if (!settings.budget) return false;
  for (std::size_t i = kFirstMomentLimit; i <= kLastMomentLimit; ++i) {
    // Tests presence and not value, so a limit explicitly set to 0 counts as set.
    if (settings.budget->limits[i]) return true;
  }
  return false;
}

// Inverse of patch_schema, rounding up: it finds the lowest version whose schema covers the given
// one. Schemas 29 and 30 both land on 25, since version 24 reaches only 28 and version 25 already
// reaches 30.
std::uint32_t version_for_schema(std::uint32_t schema) noexcept {
  if (schema < 28) return kPlainSceneVersion;
  if (schema > MAXIMUM_PATCH_SCHEMA) return kMomentLimitVersion;
  if (schema <= 29) return schema - 4;  // 28 → 24, 29 → 25
  return schema - 5;                    // 30 → 25 … 46 → 41
}

// The five bytes of each piano zone: its root key, then the lowest and
// highest key and velocity step at which the bank's layer map names it (all
// 0 for a zone the map never names). One pass over the map.
std::vector<std::array<std::uint8_t, 5>> zone_bytes(const PianoBank& bank) {
  const auto zones = bank.zones();
  std::vector<std::array<std::uint8_t, 5>> bytes(zones.size());
  // A separate flag is needed because 0 is a real key and step, so zeroed bytes cannot show
  // whether a zone has been met.
  std::vector<bool> seen(zones.size(), false);
  for (std::size_t i = 0; i < zones.size(); ++i) bytes[i][0] = zones[i].root_key;
  for (std::size_t key = 0; key < 128; ++key) {
    for (std::size_t step = 0; step < 128; ++step) {
      const std::size_t zone = bank.zone_index(static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(step));
      // An index past the last zone means that no zone covers this key and step.
      if (zone >= zones.size()) continue;
      auto& b = bytes[zone];
      const auto k = static_cast<std::uint8_t>(key);
      const auto s = static_cast<std::uint8_t>(step);
      if (!seen[zone]) {
        // The first meeting sets both ends of each range. A zone with root 60, named at keys 58 to
        // 62 and steps 0 to 63, ends as {60, 58, 62, 0, 63}.
        b = {b[0], k, k, s, s};
        seen[zone] = true;
        continue;
      }
      b[2] = k;  // keys are visited in rising order
      // Steps start again from 0 at each key, so unlike the key range both ends need comparing.
      // The result is a bounding box, even where the zone's area in the map is not a rectangle.
      if (s < b[3]) b[3] = s;
      if (s > b[4]) b[4] = s;
    }
  }
  return bytes;
}

// Writes the patch as length-prefixed JSON. The checks and the size test come before the first
// append, so a refused patch adds nothing to the buffer.
Encoded encode_modular_body(const ModularPatch* patch, SceneBuffer& buffer, std::uint32_t version) {
  if (patch == nullptr) return std::unexpected(SceneError::description("modular program without a patch"));
  if (auto environment = check_float_environment(*patch); !environment) {
    return std::unexpected(SceneError::description(std::move(environment.error())));
  }
  const std::uint32_t schema = patch_schema(version);
  // Starts as an error only because it needs some value; one of the two branches below replaces
  // it.
  std::expected<ModularPatch, ModularPatchError> checked = std::unexpected(ModularPatchError::invalid_patch({}));
  if (version < 24) {
    // Below version 24 the patch is restamped with the version's own schema, whatever number it
    // carried, and must be valid under it. The copy leaves the caller's patch unchanged.
    ModularPatch copy = *patch;
    copy.schema_version = schema;
    checked = validate_patch_schema(copy);
  } else {
    // From version 24 on the patch keeps its own number, which may be lower than the version's.
    // Version 25 allows up to schema 30: a patch at 29 is written as 29, and one at 31 is refused.
    if (patch->schema_version > schema) return std::unexpected(SceneError::unsupported());
    checked = validate_patch_schema(*patch);
  }
  if (!checked) return std::unexpected(SceneError::description(display_text(checked.error())));

  std::string text;
  text.reserve(128);
  if (auto written = write_modular_patch(*checked, text); !written) {
    return std::unexpected(SceneError::description(std::string(display_text(written.error()))));
  }
  // Tested before the length is narrowed to 32 bits.
  if (text.size() > kPatchJsonLimit) return std::unexpected(SceneError::limit());
  SCENE_TRY(put32(static_cast<std::uint32_t>(text.size()), buffer));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return check(put_bytes({bytes, text.size()}, buffer));
}

// A byte of 0 or 1 after the settings says whether a bank follows. Each zone then takes its sample
// index, its five layer bytes, tuning and gain, in the bank's own zone order.
Encoded encode_piano_body(const PianoBuild& piano, const SceneAssetRegistry& assets, SceneBuffer& buffer) {
  SCENE_TRY(check(piano::encode_settings(piano.settings, buffer)));
  if (!piano.bank) return put(0, buffer);
  SCENE_TRY(put(1, buffer));
  const auto zones = piano.bank->zones();
  const auto layer_bytes = zone_bytes(*piano.bank);
  SCENE_TRY(put32(static_cast<std::uint32_t>(zones.size()), buffer));
  for (std::size_t i = 0; i < zones.size(); ++i) {
    // Only looks up: collect_track_assets must already have registered this zone's sample in the
    // same registry.
    auto index = assets.index_of(zones[i].sample);
    if (!index) return std::unexpected(std::move(index.error()));
    SCENE_TRY(put32(*index, buffer));
    SCENE_TRY(check(put_bytes(layer_bytes[i], buffer)));
    SCENE_TRY(putf(zones[i].tuning_offset_cents, buffer));
    SCENE_TRY(putf(zones[i].gain, buffer));
  }
  return {};
}

// Floats are stored by bit pattern, so they survive exactly. Positions carry the meaning: ten
// floats, then the seed as the eleventh word, then three bytes; reordering them changes the
// format.
SceneSettingsRecord guitar_string_record(const GuitarConfig& c) noexcept {
  return SceneSettingsRecord{
      {std::bit_cast<std::uint32_t>(c.decay_s), std::bit_cast<std::uint32_t>(c.damping),
       std::bit_cast<std::uint32_t>(c.brightness), std::bit_cast<std::uint32_t>(c.pick_position),
       std::bit_cast<std::uint32_t>(c.attack_ms), std::bit_cast<std::uint32_t>(c.release_ms),
       std::bit_cast<std::uint32_t>(c.body), std::bit_cast<std::uint32_t>(c.body_scale),
       std::bit_cast<std::uint32_t>(c.pan), std::bit_cast<std::uint32_t>(c.gain), c.seed},
      {c.open_key, c.capo, c.string}};
}

Encoded encode_body(const InstrumentBuildRequest& request, const SceneAssetRegistry& assets, SceneBuffer& buffer,
                    std::uint32_t version) {
  // There is no catch-all handler, so an instrument type added to the variant has to be given an
  // encoding here. The body carries no tag of its own; encode_program writes that first.
  return std::visit(
      base::Overloaded{
          [&](const ModularBuild& modular) { return encode_modular_body(modular.patch.get(), buffer, version); },
          [&](const SubtractiveSettings& s) { return check(subtractive::encode_settings(s, buffer)); },
          [&](const AdditiveSettings& s) { return check(additive::encode_settings(s, buffer)); },
          [&](const FmSettings& s) { return check(put_fm_settings(s, buffer)); },
          [&](const PluckSettings& s) -> Encoded {
            // The list order is the format's field order, and no names or count are written with
            // the values.
            for (const float v : {s.decay_s, s.damping, s.brightness, s.pick_position, s.gain}) {
              SCENE_TRY(putf(v, buffer));
            }
            return {};
          },
          [&](const SamplerBuild& s) -> Encoded {
            SCENE_TRY(check(sampler::encode_settings(s.settings, buffer)));
            // The sample table is already in the buffer by now, so an unregistered recording can
            // only be refused, not added.
            auto index = assets.index_of(s.sample);
            if (!index) return std::unexpected(std::move(index.error()));
            return put32(*index, buffer);
          },
          [&](const PianoBuild& p) { return encode_piano_body(p, assets, buffer); },
          [&](const GuitarSynthSettings& s) -> Encoded {
            for (const float v : {s.decay_s, s.damping, s.brightness, s.pick_position, s.attack_ms, s.release_ms,
                                  s.body, s.body_scale, s.pan, s.gain}) {
              SCENE_TRY(putf(v, buffer));
            }
            return put32(s.seed, buffer);
          },
          [&](const GuitarConfig& c) { return check(put_settings_record(guitar_string_record(c), buffer)); },
      },
      request.settings);
}

// A transport takes precedence over buses. Schema 3 does not hide them, since encode_scene writes
// the bus section for any schema but 1, even when the list is empty.
std::uint32_t scene_schema(const EngineSettings& config, const EngineBudgetSettings& settings) noexcept {
  if (config.transport) return 3;
  return settings.effect_buses.empty() ? 1 : 2;
}

// The sequencer's initial state: tag 0 or 1 (a loop region, in force with
// 1), 2 playing, 3 stopped, 4 stopped at a frame; values follow a tag that
// is not 0.
Encoded encode_mode(const SequencerCommand& mode, SceneBuffer& buffer) {
  std::uint8_t tag = 0;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::visit(base::Overloaded{
                 [&](const SequencerCommand::SetLoop& loop) {
                   // A disabled loop keeps tag 0, so its start and end are not saved: a disabled
                   // loop from 100 to 200 becomes a single 0 byte.
                   tag = loop.enabled ? 1 : 0;
                   first = loop.start;
                   second = loop.end;
                 },
                 [&](const SequencerCommand::Play&) { tag = 2; },
                 [&](const SequencerCommand::Stop&) { tag = 3; },
                 [&](const SequencerCommand::Seek& seek) {
                   tag = 4;
                   first = seek.position;
                 },
             },
             mode.kind);
  SCENE_TRY(put(tag, buffer));
  if (tag == 0) return {};
  // Both values follow any other tag, with zeros where the mode has none, so these records all
  // have one length. A seek to 480 gives 4, 480, 0; play gives 2, 0, 0.
  SCENE_TRY(put64(first, buffer));
  return put64(second, buffer);
}

}  // namespace

// The result's numeric value goes into the file as the program tag. It comes from the same variant
// that selects the body, so tag and body agree.
SceneProgramKind program_kind(const InstrumentBuildRequest& request) noexcept {
  return std::visit(base::Overloaded{
                        [](const ModularBuild&) { return SceneProgramKind::Modular; },
                        [](const SubtractiveSettings&) { return SceneProgramKind::Subtractive; },
                        [](const AdditiveSettings&) { return SceneProgramKind::Additive; },
                        [](const FmSettings&) { return SceneProgramKind::Fm; },
                        [](const PluckSettings&) { return SceneProgramKind::Pluck; },
                        [](const SamplerBuild&) { return SceneProgramKind::Sampler; },
                        [](const PianoBuild&) { return SceneProgramKind::Piano; },
                        [](const GuitarSynthSettings&) { return SceneProgramKind::Guitar; },
                        [](const GuitarConfig&) { return SceneProgramKind::GuitarString; },
                    },
                    request.settings);
}

// Gives the newest patch schema a version can carry, or 0 for a version out of range. Version 24
// gives 28 and version 25 gives 30, so the offset grows by one after 24.
std::uint32_t patch_schema(std::uint32_t version) noexcept {
  if (version < kMinimumSceneVersion || version > kMaximumSceneVersion) return 0;
  return version <= 24 ? version + 4 : version + 5;
}

// A scene has a single version, so the newest patch decides for all tracks: patches at schemas 12
// and 30 together need version 25.
std::uint32_t choose_version(const EngineSettings& config, const EngineBudgetSettings& settings) noexcept {
  std::uint32_t version = kPlainSceneVersion;
  bool any = false;
  std::uint32_t newest = 0;
  for (const TrackSettings& track : config.tracks) {
    if (const ModularPatch* patch = modular_patch(track)) {
      any = true;
      if (patch->schema_version > newest) newest = patch->schema_version;
    }
  }
  if (any) version = version_for_schema(newest);
  // Moment limits can only raise the version, never lower one that a patch already requires.
  if (sets_moment_limit(settings) && version < kMomentLimitVersion) version = kMomentLimitVersion;
  return version;
}

// A modular track without a patch passes here and is refused later with a clearer description.
std::expected<void, SceneError> check_capabilities(std::uint32_t version, const EngineSettings& config) {
  const std::uint32_t schema = patch_schema(version);
  if (schema == 0) return std::unexpected(SceneError::unsupported());
  for (const TrackSettings& track : config.tracks) {
    const ModularPatch* patch = modular_patch(track);
    if (patch != nullptr && !check_patch_capabilities(*patch, schema)) {
      return std::unexpected(SceneError::unsupported());
    }
  }
  return {};
}

// Tracks in order, and zones in order within a bank, decide the table indices. Tracks sharing a
// recording share one entry.
std::expected<void, SceneError> collect_track_assets(const TrackSettings& track, SceneAssetRegistry& assets) {
  if (const auto* sampler = std::get_if<SamplerBuild>(&track.instrument.settings)) {
    // The registry would call a missing recording noncanonical, which is a
    // reading-side text; on the writing side it is a faulty description.
    if (!sampler->sample) return std::unexpected(SceneError::description("sampler program without a recording"));
    auto index = assets.register_sample(sampler->sample);
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
  }
  // A piano without a bank registers nothing, matching the 0 byte that encode_piano_body writes
  // for it.
  if (const auto* piano = std::get_if<PianoBuild>(&track.instrument.settings); piano && piano->bank) {
    for (const PianoZone& zone : piano->bank->zones()) {
      auto index = assets.register_sample(zone.sample);
      if (!index) return std::unexpected(std::move(index.error()));
    }
  }
  return {};
}

// Appends routes, budget, replacement and, on request, the buses. The optional parts start with a
// 0 or 1 byte, but nothing marks absent buses: a reader must know that from the scene schema.
std::expected<void, SceneError> encode_budget_settings(const EngineBudgetSettings& settings, SceneBuffer& buffer,
                                                       bool write_buses, std::uint32_t version) {
  SCENE_TRY(put32(static_cast<std::uint32_t>(settings.mpe_routes.size()), buffer));
  for (const MpeInputRoute& route : settings.mpe_routes) SCENE_TRY(check(scene_mpe::write_input(route, buffer)));

  SCENE_TRY(put(settings.budget ? 1 : 0, buffer));
  if (settings.budget) {
    // Refused outright, because an older version could only drop these limits silently.
    if (version < kMomentLimitVersion && sets_moment_limit(settings)) {
      return std::unexpected(SceneError::unsupported());
    }
    const auto& limits = settings.budget->limits;
    for (std::size_t i = 0; i < limits.size(); ++i) {
      // The moment limits go last, leaving the older layout intact in front of them. With 12
      // limits the order would be 0 to 7, 11, then 8 to 10.
      if (i >= kFirstMomentLimit && i <= kLastMomentLimit) continue;
      SCENE_TRY(check(put_optional_u64(limits[i], buffer)));
    }
    if (version >= kMomentLimitVersion) {
      for (std::size_t i = kFirstMomentLimit; i <= kLastMomentLimit; ++i) {
        SCENE_TRY(check(put_optional_u64(limits[i], buffer)));
      }
    }
  }

  SCENE_TRY(put(settings.replacement ? 1 : 0, buffer));
  if (settings.replacement) {
    SCENE_TRY(putf(settings.replacement->latency_reservation, buffer));
    SCENE_TRY(put64(settings.replacement->tail_capacity, buffer));
  }

  // Returning here leaves no trace of the bus section, not even a zero length.
  if (!write_buses) return {};
  auto text = buses_json(settings.effect_buses);
  if (!text) return std::unexpected(SceneError::description(std::move(text.error().text)));
  if (text->size() > kEffectBusJsonLimit) return std::unexpected(SceneError::limit());
  SCENE_TRY(put32(static_cast<std::uint32_t>(text->size()), buffer));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  return check(put_bytes({bytes, text->size()}, buffer));
}

std::expected<void, SceneError> encode_program(const TrackSettings& track, const SceneAssetRegistry& assets,
                                               SceneBuffer& buffer, std::uint32_t version) {
  const SceneProgramKind kind = program_kind(track.instrument);
  SCENE_TRY(put(static_cast<std::uint8_t>(kind), buffer));
  // A guitar string always gets identity 1 here, so the identity in its request is not saved.
  SCENE_TRY(put64(kind == SceneProgramKind::GuitarString ? 1 : track.instrument.identity, buffer));
  return encode_body(track.instrument, assets, buffer, version);
}

// Expects a version that suits the configuration, normally the one from choose_version; it does
// not raise one that is too low but refuses it.
std::expected<SceneBuffer, SceneError> encode_scene(std::uint32_t sample_rate, const EngineSettings& config,
                                                    const EngineBudgetSettings& settings, std::uint32_t version) {
  SCENE_TRY(check_capabilities(version, config));
  // Bounds the track count before any recording is hashed and before the count is narrowed to 32
  // bits.
  if (config.tracks.size() > kMaximumTracks) return std::unexpected(SceneError::limit());
  SceneAssetRegistry assets;
  for (const TrackSettings& track : config.tracks) SCENE_TRY(collect_track_assets(track, assets));

  SceneBuffer buffer;
  const std::uint32_t schema = scene_schema(config, settings);
  SCENE_TRY(check(put_bytes(kMagic, buffer)));
  SCENE_TRY(put32(schema, buffer));
  // The header has two consecutive schema fields, and both get the same number.
  SCENE_TRY(put32(schema, buffer));
  SCENE_TRY(put32(version, buffer));
  SCENE_TRY(put32(sample_rate, buffer));
  // Schema 3 is chosen exactly when a transport is present, so the dereference always has a value.
  if (schema == 3) SCENE_TRY(check(put_transport_update(*config.transport, buffer)));
  SCENE_TRY(assets.write_table(buffer));
  SCENE_TRY(encode_budget_settings(settings, buffer, schema != 1, version));
  SCENE_TRY(putf(config.master_gain, buffer));
  SCENE_TRY(encode_mode(config.sequencer, buffer));
  SCENE_TRY(put64(config.voice_limit, buffer));
  SCENE_TRY(put32(static_cast<std::uint32_t>(config.tracks.size()), buffer));

  // Summed over the whole scene: two tracks that each fit within the note limit are still refused
  // if together they pass it.
  std::uint64_t notes = 0;
  for (const TrackSettings& track : config.tracks) {
    SCENE_TRY(encode_program(track, assets, buffer, version));
    SCENE_TRY(putf(track.gain, buffer));
    SCENE_TRY(put(track.has_notes ? 1 : 0, buffer));
    // A track without notes ends after the 0 byte, while one with an empty sequence writes 1 and
    // then a count of 0, so the two stay distinct.
    if (!track.has_notes) continue;
    const std::size_t count = track.sequence.notes.size();
    if (__builtin_add_overflow(notes, count, &notes) || notes > kMaximumNotes) {
      return std::unexpected(SceneError::limit());
    }
    SCENE_TRY(put32(static_cast<std::uint32_t>(count), buffer));
    for (const SequencerNote& note : track.sequence.notes) SCENE_TRY(check(scene_notes::write_note(note, buffer)));
  }
  return buffer;
}

#undef SCENE_TRY

}  // namespace synth::scene_codec
