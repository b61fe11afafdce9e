/*
 * Tests the common instrument interface through a model that implements the bare minimum, so calls
 * to optional operations reach the base class defaults. A second model adds identified notes,
 * which lets the hold wrapper defer a release. Further tests cover the value types that travel
 * through the interface: velocity bytes, note expression, identified note events, control settings
 * and mapping errors. For those the tests fix tags, error codes and texts, which depend on the
 * order of the variants and enumerators.
 */
#include "synth/instruments/contract/instrument.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synth/instruments/hold/wrapper.hpp"
#include "synth/instruments/contract/records.hpp"

namespace {

// The modular-only records are opaque here and the defaults never look at
// them: a reference into plain storage stands in for each.
alignas(64) unsigned char opaque_storage[64];

// The reference may be passed along but not read, since no object of type T lives in the storage.
template <class T>
T& opaque() {
  return *reinterpret_cast<T*>(opaque_storage);
}

using synth::InstrumentContract;
using synth::MappingContinuationError;
using synth::ProbeError;

// An instrument that takes part in nothing optional: only the operations
// every model must implement.
class PlainModel : public InstrumentContract {
 public:
  void note_on(std::uint8_t, float, float) noexcept override {}
  void note_off(std::uint8_t) noexcept override {}
  void all_notes_off() noexcept override {}
  void all_sound_off() noexcept override {}
  void apply_control(const synth::InstrumentControl&) noexcept override {}
  void render(std::span<float>, std::span<float>) noexcept override {}
  bool is_silent() const noexcept override { return true; }
  std::uint64_t active_voice_count() const noexcept override { return 0; }
  bool is_key_sounding(std::uint8_t) const noexcept override { return false; }
  void reset() noexcept override {}
};

// Overrides the two identified-note queries, as the modular instrument does.
class IdentifiedModel : public PlainModel {
 public:
  bool supports_identified_notes() const noexcept override { return true; }
  bool is_identified_note_active(std::uint64_t note_id) const noexcept override { return note_id == 42; }
};

TEST(VelocityByte, StartOrRelease) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float velocity;
    std::uint8_t byte;
  };
  // Values that are not finite and those at or below zero give 0; larger ones are scaled by 127,
  // rounded and capped at 127. 0.0039 scales to 0.495 and gives 0, while 0.004 scales to 0.508 and
  // gives 1.
  const Case cases[] = {
      {0.0f, 0},
      {-1.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {inf, 0},
      {-inf, 0},
      {0.0039f, 0},
      {1.0f / 254.0f, 1},  // times 127 is exactly 0.5: half away from zero
      {0.004f, 1},
      {0.5f, 64},
      {1.0f, 127},
      {2.0f, 127},
  };
  // Confirms that the product is exactly a half in single precision, without which the 1/254 case
  // would not test the tie. Rounding half to even would give 0 there, while 63.5 becomes 64 under
  // both rules.
  EXPECT_EQ(1.0f / 254.0f * 127.0f, 0.5f);
  for (const Case& c : cases) EXPECT_EQ(synth::velocity_byte(c.velocity), c.byte) << c.velocity;
}

TEST(InstrumentDefaults, PlainModelAnswersTheSharedDefaults) {
  PlainModel model;
  // Calls go through the base reference, as a host would make them, so they are dispatched
  // virtually.
  InstrumentContract& instrument = model;
  const auto& continuation = opaque<const synth::MappingContinuation>();
  const auto& request = opaque<const synth::ProbeRequest>();

  EXPECT_EQ(instrument.mapping_owner(), nullptr);
  EXPECT_FALSE(instrument.admit_staged_storage());
  const auto admitted = instrument.try_admit_staged_storage();
  // The fallible form succeeds with the value false: having nothing to admit is not an error.
  ASSERT_TRUE(admitted.has_value());
  EXPECT_FALSE(*admitted);
  EXPECT_EQ(instrument.staged_block_render(), nullptr);

  auto& compact = opaque<synth::CompactProbeRecord>();
  auto& full = opaque<synth::ProbeRecord>();
  const auto probed = instrument.probe(request, compact);
  const auto probed_full = instrument.probe_full(request, full);
  ASSERT_FALSE(probed.has_value());
  ASSERT_FALSE(probed_full.has_value());
  EXPECT_EQ(probed.error(), (ProbeError{ProbeError::Kind::ProbesUnsupported, 0}));
  // The numeric value of the error kind is fixed as well as its name.
  EXPECT_EQ(static_cast<int>(probed_full.error().kind), 0);
  EXPECT_EQ(probed_full.error().address, 0);

  EXPECT_FALSE(instrument.graph_work_model().has_value());
  // The preflight and the real call must refuse alike, with the code and text of an unsupported
  // instrument.
  for (const auto& result : {instrument.preflight_mapping(continuation), instrument.apply_mapping(continuation)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), 5);
    EXPECT_EQ(synth::display_text(result.error()), "mapping continuation requires a modular instrument");
  }

  EXPECT_FALSE(instrument.supports_mpe());
  EXPECT_FALSE(instrument.apply_global_expression({1.0f, 0.5f, 0.5f, 0.5f}));
  EXPECT_FALSE(instrument.supports_identified_notes());
  const synth::IdentifiedNoteEvent start{synth::IdentifiedNoteEvent::Start{{}, 7, 0.0f, 1.0f, 60}};
  EXPECT_FALSE(instrument.handle_identified_event(start));
  EXPECT_FALSE(instrument.is_identified_note_active(7));
  EXPECT_EQ(instrument.latency_samples(), 0.0f);
  // The equality above also accepts -0.0, so the sign is checked separately.
  EXPECT_FALSE(std::signbit(instrument.latency_samples()));
  EXPECT_FALSE(instrument.handles_hold());
  EXPECT_FALSE(instrument.reuses_voice_for_note_on());
  // Unlike the other yes-or-no defaults tested here, this one is true, so an instrument that
  // doesn't reuse a sounding key has to override it.
  EXPECT_TRUE(instrument.reuses_sounding_key());
}

TEST(InstrumentDefaults, HoldDefersIdentifiedReleasesThroughSlots11And13) {
  synth::DeferredReleaseTable table{};
  const PlainModel plain;
  // The plain model does not support identified notes, so the release is not deferred even though
  // the table has room.
  EXPECT_FALSE(synth::HoldWrapper::defer_identified_release(table, 42, plain));
  const IdentifiedModel identified;
  EXPECT_TRUE(synth::HoldWrapper::defer_identified_release(table, 42, identified));
  // Support alone is not enough: note 43 is not active, so its release is refused.
  EXPECT_FALSE(synth::HoldWrapper::defer_identified_release(table, 43, identified));
  // The accepted release takes the first entry, and the refused one after it has left that entry
  // unchanged.
  EXPECT_EQ(table[0], (synth::DeferredRelease{1, 42}));
}

TEST(NoteExpression, SanitizeMakesFiniteAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    synth::NoteExpression in;
    synth::NoteExpression out;
  };
  // The first field is limited to ±120 and the other three to the range 0 to 1. Values that are
  // not finite become 0 before clamping, so infinity gives 0 and not the upper limit. The last
  // case is already in range and passes through unchanged.
  const Case cases[] = {
      {{nan, 2.0f, -1.0f, 0.5f}, {0.0f, 1.0f, 0.0f, 0.5f}},
      {{200.0f, 0.25f, 1.0f, 0.0f}, {120.0f, 0.25f, 1.0f, 0.0f}},
      {{-200.0f, inf, -inf, nan}, {-120.0f, 0.0f, 0.0f, 0.0f}},
      {{-3.5f, 0.0f, 0.75f, 1.0f}, {-3.5f, 0.0f, 0.75f, 1.0f}},
  };
  for (const Case& c : cases) EXPECT_EQ(synth::note_expression::sanitize(c.in), c.out);
}

TEST(IdentifiedNoteEvent, TagsFollowTheVariantsAndStartsAreFound) {
  using E = synth::IdentifiedNoteEvent;
  const E::Start start{{0.5f, 0.0f, 0.0f, 0.0f}, 9, 12.0f, 0.8f, 64};
  // The events are listed in tag order, so the position in the array is the expected tag.
  const E events[] = {
      {start},
      {E::Release{9}},
      {E::ExpressionUpdate{9, {}}},
      {E::StartWithUpdateLayer{start, {1.0f, 0.0f, 0.0f, 0.0f}}},
      {E::UpdateLayerChange{9, {}}},
      {E::LatchedRelease{1, 3, 9}},
      {E::LaneRelease{3}},
  };
  for (std::uint8_t tag = 0; tag < 7; ++tag) {
    EXPECT_EQ(events[tag].tag(), tag);
    // Two variants carry a start: the plain one, and the one that adds an update layer. start()
    // must find the inner record in both and return null for the rest.
    const bool is_start = tag == 0 || tag == 3;
    ASSERT_EQ(events[tag].start() != nullptr, is_start) << int(tag);
    if (is_start) {
      EXPECT_EQ(*events[tag].start(), start);
    }
  }
}

TEST(InstrumentControl, SettingsOnlyForTheOwnKind) {
  // The control stores its kind as a raw byte, 8 for GuitarString. The payload type matches in all
  // three lookups, so a null result comes from the kind alone.
  const synth::InstrumentControl control{8, std::monostate{}};
  EXPECT_NE(control.settings_for<std::monostate>(synth::InstrumentKind::GuitarString), nullptr);
  EXPECT_EQ(control.settings_for<std::monostate>(synth::InstrumentKind::Pluck), nullptr);
  // A byte that matches no known kind gives null even though a payload is present.
  const synth::InstrumentControl unknown{99, std::monostate{}};
  EXPECT_EQ(unknown.settings_for<std::monostate>(synth::InstrumentKind::Modular), nullptr);
}

TEST(MappingContinuationError, CodesAndTexts) {
  using synth::AdmissionError;
  using R = MappingContinuationError::Refusal;
  struct Case {
    MappingContinuationError error;
    std::uint8_t code;
    const char* text;
  };
  // Codes 0 to 4 come from admission errors and 5 to 9 from the refusals specific to continuation.
  // The two layout errors share code 0 and differ in their text, so a code alone does not identify
  // the message.
  const Case cases[] = {
      {{AdmissionError{AdmissionError::Layout{dsp::StorageLayoutError::InvalidShape}}}, 0,
       "synthesis storage does not match a valid construction shape"},
      {{AdmissionError{AdmissionError::Layout{dsp::StorageLayoutError::CapacityOverflow}}}, 0,
       "synthesis storage exceeds an addressable allocation layout"},
      {{AdmissionError{AdmissionError::LimitExceeded{{600, 1}, {1000, 3}, {1024, 4}}}}, 1,
       "synthesis memory budget exceeded"},
      {{AdmissionError{AdmissionError::UnsupportedInstrument{}}}, 2,
       "this instrument has no admitted synthesis storage layout"},
      {{AdmissionError{AdmissionError::UnadmittedAssets{}}}, 3,
       "prepared source payloads have not been admitted to this resource pool"},
      {{AdmissionError{AdmissionError::UnadmittedPreparation{}}}, 4,
       "compiled patch and document have not been admitted to this resource pool"},
      {{R::UnsupportedInstrument}, 5, "mapping continuation requires a modular instrument"},
      {{R::TopologyMismatch}, 6, "mapping continuation requires the same DSP topology"},
      {{R::ForeignSource}, 7, "mapping continuation belongs to a different installed source"},
      {{R::IncompatibleOwner}, 8, "mapping continuation has an incompatible runtime owner or layout"},
      {{R::InvalidControlUpdates}, 9, "mapping continuation contains invalid authored control updates"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(synth::display_text(c.error), c.text);
    // A wrapped admission error must show the same text as it does by itself, which keeps the two
    // sets of messages from drifting apart.
    if (const auto* admission = std::get_if<AdmissionError>(&c.error.kind)) {
      EXPECT_EQ(synth::display_text(*admission), c.text);
    }
  }
}

}  // namespace
