// Mapping installs into a running modular instrument: the check and its
// refusals, the install of the new patch with its controls, parameters and
// credits, and the apply's allocation-free pass.
#include "synth/modular/host/mapping.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "modular/program_helpers.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staging/twin.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth_test/mapping_install.hpp"
#include "synth_test/sample_rate.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using Refusal = MappingContinuationError::Refusal;
using modular_test::index_of;

using synth_test::kRateF;
// Identifier of the one macro these patches declare. The instrument's macro store is read by slot,
// so the tests find this macro's value at `macros.get(0)`, and `kMappingMacro + 1` serves as a
// macro the patch lacks.
constexpr std::uint32_t kMappingMacro = 7;
using modular_test::kRoomy;

// Noise (1) into the output (4) through an envelope (3) whose attack a
// constant (2) modulates by `scale` and macro 7 moves by `depth` per unit.
// Patches that differ only in `scale` and `depth` share one topology.
std::shared_ptr<const CompiledPatch> patch(float scale, float depth, std::optional<MonoConfig> mono = std::nullopt) {
  // Both cables end at the output: the noise enters port 0 and the envelope port 1. Only numbers
  // vary between calls, so node rows and parameter slots found in one result also fit the state of
  // an instrument running another.
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Noise}, {}, 3).node(2, NodeKind{NodeType::Constant}).node(3, NodeKind{NodeType::Envelope});
  b.node(4, NodeKind{NodeType::Output}).output(4);
  b.parameter({2, parameter_id(C::Value)}, 0.5);
  b.cable({1, 0}, {4, 0}).cable({3, 0}, {4, 1});
  b.modulation({2, 0}, {3, parameter_id(C::Attack)}, MappingValue::binary32(scale), MappingValue::binary32(0.0f));
  b.keys(equal_temperament_keys(), 440.0, true);
  // The macro starts at 0.25, so by the per-unit rule a depth of 40 moves the attack by 10 and a
  // depth of 80 by 20. That gap is what lets a test tell the old routes from the new ones.
  b.macro(kMappingMacro, 0, MappingValue::binary32(0.25f));
  b.macro_route(kMappingMacro, {3, parameter_id(C::Attack)}, MappingValue::binary32(depth));
  // Without a configuration the builder's own play mode stays, and the merge test relies on that
  // mode not matching a monophonic target.
  if (mono) b.play_mode(PlayMode::mono(*mono));
  return std::make_shared<const CompiledPatch>(b.build());
}

// The closing `false` admits the instrument without a cold twin, so it has one set of voices and
// one live reservation. `with_twin` passes `true` for the other layout.
ModularInstrument admitted(const dsp::ResourcePool& pool, std::shared_ptr<const CompiledPatch> p, std::uint64_t voices = 4) {
  auto instrument = ModularInstrument::admit(std::move(p), kRateF, voices, pool, false);
  if (!instrument) ADD_FAILURE() << debug_text(instrument.error());
  return std::move(*instrument);
}

// A slot is an index into the parameter column of one node kind, not the parameter's identifier.
// The lookup is dereferenced at once because an envelope has an attack.
std::size_t attack_slot(const CompiledPatch& p) {
  return *parameter_slot(p.nodes[index_of(p, 3)].kind, parameter_id(C::Attack));
}

// Reads the value the instrument has stored, with no recomputation. Comparing it with `law_attack`
// therefore shows whether an apply really refreshed the column.
double effective_attack(const ModularInstrument& instrument) {
  const CompiledPatch& p = *instrument.state().patch;
  return instrument.state().effective.columns[index_of(p, 3)].get_f64(attack_slot(p));
}

// The attack the control law gives with `p`'s routes for the instrument's
// authored value and macros.
double law_attack(const ModularInstrument& instrument, const CompiledPatch& p) {
  // The row and slot come from `p` but index the instrument's own columns, which works only while
  // `p` shares the installed patch's topology. Passing a patch that is not installed yet predicts
  // the attack its routes would give.
  const std::size_t node = index_of(p, 3);
  const std::size_t slot = attack_slot(p);
  const ModularInstrumentState& s = instrument.state();
  return control_law::effective_value(p, s.authored.columns[node].get(slot), s.macros, s.sample_rate, node, slot).value;
}

MappingContinuationError refusal(Refusal r) { return MappingContinuationError{r}; }
// Layout errors sit two levels deep, inside an admission error inside the continuation error, and
// equality compares the whole nesting. Plain refusals from `refusal` have a single level.
MappingContinuationError layout(dsp::StorageLayoutError e) {
  return MappingContinuationError{AdmissionError{AdmissionError::Layout{e}}};
}

// Takes the full path on an instrument in use: prepare against the current patch, check with
// `install_mapping`, swap with `apply_mapping`, then compare the patch, the voices, the stored
// parameters and what the install hands back.
TEST(InstrumentMappingInstall, InstallsTheNewPatchWithItsRoutesInEveryVoice) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  // One of the four voices sounds and three stay idle, so the loops below cover voices in both
  // conditions.
  instrument.note_on(60, 0.0f, 0.8f);
  ASSERT_EQ(instrument.active_voice_count(), 1u);
  std::vector<float> left(64), right(64);
  instrument.render(left, right);
  const auto next = patch(2.0f, 80.0f);
  // Guards the later equality: if the old and new routes gave the same attack, a swap that never
  // recomputed the effective values would pass unnoticed.
  ASSERT_NE(law_attack(instrument, *next), effective_attack(instrument));

  // Holding the shared pointer keeps the replaced patch alive, so the comparisons by pointer after
  // the apply cannot match a new object at a reused address.
  const auto old = instrument.state().patch;
  const auto install = synth_test::prepare_mapping(instrument, next);
  // The check leaves the install unused, which is why the same object can go to the apply on the
  // next line.
  ASSERT_TRUE(install_mapping(instrument, *install));
  ASSERT_TRUE(apply_mapping(instrument, *install));

  EXPECT_EQ(instrument.state().patch, next);
  // Compares addresses, not contents: a voice must refer to the very object the instrument now
  // owns, because one still pointing at the replaced patch would dangle once that patch is
  // released.
  for (const ModularVoice& voice : instrument.state().voices.voices()) EXPECT_EQ(&voice.program(), next.get());
  // Every effective value was recomputed with the new routes and reached the voices.
  EXPECT_EQ(effective_attack(instrument), law_attack(instrument, *next));
  const std::size_t node = index_of(*next, 3);
  for (const ModularVoice& voice : instrument.state().voices.voices()) {
    // The effective value is held as a double and the voice's target as a float, so the expected
    // side is narrowed once before the exact comparison.
    EXPECT_EQ(voice.nodes()[node].target(attack_slot(*next)), static_cast<float>(effective_attack(instrument)));
  }
  // The install carries the replaced patch and records back.
  EXPECT_TRUE(install->applied);
  // The apply exchanges pointers instead of dropping them. The install now holds references to the
  // replaced patch, so destroying the install is what gives those up, outside the apply itself.
  EXPECT_EQ(install->mapping.slot_programs[0], old);
  for (const MappingInstallRecord& record : install->mapping.records) EXPECT_EQ(record.program, old);
  // Renders again with the note from before the install, as a swap that left voice state unfit for
  // the new program could show up here as a NaN or an infinity.
  instrument.render(left, right);
  for (std::size_t i = 0; i < left.size(); ++i) ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
}

// An install is tied to the patch, voice count and twin layout it was prepared against. The cases
// break one tie after another and expect the same refusal, and a last check shows that a rightful
// owner is still accepted.
TEST(InstrumentMappingInstall, AnInstallBelongsToOneInstalledSource) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  ModularInstrument other = admitted(pool, patch(1.0f, 40.0f));
  const auto next = patch(2.0f, 80.0f);

  const auto install = synth_test::prepare_mapping(instrument, next);
  ASSERT_TRUE(apply_mapping(instrument, *install));
  // Applied once: the second check and apply refuse and change nothing.
  EXPECT_EQ(install_mapping(instrument, *install), std::unexpected(refusal(Refusal::ForeignSource)));
  // The apply repeats the check itself, so a caller that skips `install_mapping` gets the same
  // refusal and not a second swap.
  EXPECT_EQ(apply_mapping(instrument, *install), std::unexpected(refusal(Refusal::ForeignSource)));
  EXPECT_EQ(instrument.state().patch, next);
  EXPECT_EQ(display_text(refusal(Refusal::ForeignSource)), "mapping continuation belongs to a different installed source");

  // Prepared for another instrument's patch, for another voice count, with
  // a record missing, or claiming a twin the instrument does not have.
  const auto foreign = synth_test::prepare_mapping(other, patch(3.0f, 10.0f));
  EXPECT_EQ(install_mapping(instrument, *foreign), std::unexpected(refusal(Refusal::ForeignSource)));
  ModularInstrument two = admitted(pool, patch(1.0f, 40.0f), 2);
  const auto for_two = synth_test::prepare_mapping(two, patch(2.0f, 80.0f));
  // There is one record for each voice on each side, so this instrument of four voices without a
  // twin needs four. Removing one leaves three, and the install no longer covers the instrument.
  auto short_of_records = synth_test::prepare_mapping(instrument, patch(3.0f, 10.0f));
  short_of_records->mapping.records.pop_back();
  // Sets the flag alone and adds no records. The instrument was admitted without a twin, so a
  // claim to cover one must be refused.
  auto twin_claimed = synth_test::prepare_mapping(instrument, patch(3.0f, 10.0f));
  twin_claimed->covers_twin = true;
  for (const auto* wrong : {for_two.get(), short_of_records.get(), twin_claimed.get()}) {
    EXPECT_EQ(install_mapping(instrument, *wrong), std::unexpected(refusal(Refusal::ForeignSource)));
  }
  // ... and the instrument it was prepared for still takes it.
  EXPECT_TRUE(install_mapping(two, *for_two));
}

// Control updates are judged against the incoming patch, in both range and precision. One bad
// update refuses the entire install, and the refusal does not say which update it was.
TEST(InstrumentMappingInstall, ControlUpdatesMustBeValuesOfTheNewPatch) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  const auto next = patch(2.0f, 80.0f);
  const ParameterKey attack{3, parameter_id(C::Attack)};
  // The limits are taken from the parameter catalog, with the slot as the row index, so the cases
  // follow the catalog if the attack's range changes.
  const ParameterDescriptor& row = parameter_descriptors(next->nodes[index_of(*next, 3)].kind)[attack_slot(*next)];
  // The nearest float above the maximum. With the case at the maximum itself, it pins the upper
  // bound as inclusive and as compared without tolerance.
  const float above = std::nextafter(row.maximum, std::numeric_limits<float>::infinity());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    ModularControl control;
    bool valid;
  };
  // 1.0000001f rounds to the first float above 1, so the macro bound is tested as tightly as the
  // parameter bound. Updates must also match the patch's binary32 format: 10.0 and 0.5 are in
  // range but refused in their binary64 forms. Host parameters and voice settings are refused as
  // controls here; host parameter changes reach an install through its `states`.
  const Case cases[] = {
      {"a parameter at its maximum", {ParameterValueControl32{attack, row.maximum}}, true},
      {"a parameter just above its maximum", {ParameterValueControl32{attack, above}}, false},
      {"a parameter below its minimum", {ParameterValueControl32{attack, row.minimum - 1.0f}}, false},
      {"a NaN parameter", {ParameterValueControl32{attack, nan}}, false},
      {"a parameter of no node", {ParameterValueControl32{{9, parameter_id(C::Attack)}, 1.0f}}, false},
      {"a binary64 parameter for binary32 targets", {ParameterValueControl64{attack, 10.0}}, false},
      {"a macro at 1", {MacroValueControl32{kMappingMacro, 1.0f}}, true},
      {"a NaN macro", {MacroValueControl32{kMappingMacro, nan}}, false},
      {"a macro above 1", {MacroValueControl32{kMappingMacro, 1.0000001f}}, false},
      {"a macro the patch lacks", {MacroValueControl32{kMappingMacro + 1, 0.5f}}, false},
      {"a binary64 macro for binary32 mappings", {MacroValueControl64{kMappingMacro, 0.5}}, false},
      {"a host parameter", {HostParameterControl{0, 20.0}}, false},
      {"voice settings", {VoiceSettings{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new install is prepared for each case and none is applied, so the instrument keeps its
    // first patch and no case depends on the one before it.
    const auto install = synth_test::prepare_mapping(instrument, next, {.controls = {c.control}});
    const auto checked = install_mapping(instrument, *install);
    if (c.valid) {
      EXPECT_TRUE(checked);
    } else {
      EXPECT_EQ(checked, std::unexpected(refusal(Refusal::InvalidControlUpdates)));
    }
  }
}

// The two updates change different inputs of the same effective attack, its authored value and its
// macro, so the final value is right only if it was computed after both.
TEST(InstrumentMappingInstall, ControlUpdatesApplyInOrderAfterTheSwap) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  const auto next = patch(2.0f, 80.0f);
  const ParameterKey attack{3, parameter_id(C::Attack)};
  const auto install = synth_test::prepare_mapping(
      instrument, next,
      {.controls = {{ParameterValueControl32{attack, 30.0f}}, {MacroValueControl32{kMappingMacro, 0.5f}}}});
  ASSERT_TRUE(apply_mapping(instrument, *install));
  const ModularInstrumentState& s = instrument.state();
  // 30 is exact in binary32, so reading the column as a double gives exactly 30.0. The same holds
  // for the macro's 0.5 below.
  EXPECT_EQ(s.authored.columns[index_of(*next, 3)].get_f64(attack_slot(*next)), 30.0);
  EXPECT_EQ(s.macros.get(0).value, 0.5);
  // The expected value uses the new routes, the authored 30 and the macro at 0.5. An effective
  // value left over from the swap, or from the first update alone, would miss part of that.
  EXPECT_EQ(effective_attack(instrument), law_attack(instrument, *next));
}

// Exercises the three-way merge of host parameters. `base` is what the preparation saw, `target`
// what the install wants, and the instrument's current values may have moved since. Where base and
// target agree, the current value stays.
TEST(InstrumentMappingInstall, TheUsersChangesSinceThePreparationSurvive) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  const InstrumentParameters base = instrument.parameters();
  // Pins the starting attack at 5 ms, so that the 20 ms found after the apply can only come from
  // the user's change.
  ASSERT_EQ(base.voice.envelope.attack_ms, 5.0f);
  InstrumentParameters target = base;
  ASSERT_TRUE(target.set(3, 900.0));  // the install changes the release only
  const auto install = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f), {.states = MappingStates{base, target}});
  instrument.apply_control(ModularControl{HostParameterControl{0, 20.0}});  // the user's attack, afterwards
  ASSERT_TRUE(apply_mapping(instrument, *install));
  // For the attack, base and target are both 5 and the current value is 20, so 20 is kept. For the
  // release, the target's 900 differs from the base, so 900 replaces the current value.
  EXPECT_EQ(instrument.parameters().voice.envelope.attack_ms, 20.0f);
  EXPECT_EQ(instrument.parameters().voice.envelope.release_ms, 900.0f);
  // The release is read from the instrument's own state as well, so a merge that changed just the
  // reported parameters would fail.
  EXPECT_EQ(instrument.state().voice.envelope.release_ms, 900.0f);
}

// An exception to the merge rule. Parameter 12 belongs to the glide law chosen by parameter 11, so
// when the install switches the law, a value the user set under the old one is not carried over.
TEST(InstrumentMappingInstall, ALawSwitchDoesNotCarryTheUsersRiseOfTheLawItLeaves) {
  const dsp::ResourcePool pool(kRoomy);
  MonoConfig linear = kFallbackMonoConfig;
  // The rise of 24 given here is what parameter 12 reads before the user changes it, and the value
  // expected again at the end.
  linear.glide = glide_law::linear({24.0f, 36.0f});
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f, linear), 1);
  const InstrumentParameters base = instrument.parameters();
  ASSERT_TRUE(base.play.is_monophonic());
  InstrumentParameters target = base;
  ASSERT_TRUE(target.set(11, 2.0));  // exponential
  const auto install = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f, linear),
                                                   {.states = MappingStates{base, target}});
  instrument.apply_control(ModularControl{HostParameterControl{12, 50.0}});  // the user's linear rise
  ASSERT_EQ(instrument.parameters().value(12), 50.0);
  ASSERT_TRUE(apply_mapping(instrument, *install));
  const InstrumentParameters after = instrument.parameters();
  EXPECT_EQ(after.value(11), 2.0);
  // Base and target both hold 24 and the current value is 50, so merging this parameter by itself
  // would keep 50. Because parameter 11 changed, the target's 24 is taken.
  EXPECT_EQ(after.value(12), 24.0);
}

// The merged parameters are validated as a whole before anything is swapped. An install replaces
// mappings and may not use its `states` to alter the tuning reference or the play mode.
TEST(InstrumentMappingInstall, MergedParametersMustKeepThePatchReferenceAndPlayMode) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  const InstrumentParameters base = instrument.parameters();
  InstrumentParameters other_reference = base;
  // The patch is built with a reference of 440, so 432 contradicts it.
  other_reference.patch_reference_hz = 432.0;
  InstrumentParameters monophonic = base;
  monophonic.play = PlayMode::mono(kFallbackMonoConfig);
  InstrumentParameters invalid = base;
  // A gain of 9 is refused and not clamped, and the refusal is the same one an invalid control
  // update gets.
  invalid.voice.gain = 9.0f;
  for (const InstrumentParameters& target : {other_reference, monophonic, invalid}) {
    const auto install = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f), {.states = MappingStates{base, target}});
    EXPECT_EQ(install_mapping(instrument, *install), std::unexpected(refusal(Refusal::InvalidControlUpdates)));
  }
}

// `build` makes an instrument without a pool reservation, and an install for it must match:
// neither a claim nor a pool handle may be present. Each is added alone to show that either one is
// enough for a refusal.
TEST(InstrumentMappingInstall, WithoutAReservationAnInstallCarriesNoClaims) {
  ModularInstrument instrument = ModularInstrument::build(patch(1.0f, 40.0f), kRateF, 2);
  const auto plain = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f));
  ASSERT_FALSE(plain->mapping_claim);
  EXPECT_TRUE(install_mapping(instrument, *plain));

  const dsp::ResourcePool pool(kRoomy);
  const auto claimed = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f));
  claimed->mapping_claim.emplace(*pool.try_reserve({64, 1}));
  EXPECT_EQ(install_mapping(instrument, *claimed), std::unexpected(refusal(Refusal::IncompatibleOwner)));
  const auto pooled = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f));
  pooled->pool = pool;
  EXPECT_EQ(install_mapping(instrument, *pooled), std::unexpected(refusal(Refusal::IncompatibleOwner)));
  // The plain install still applies after two others were refused, so those refusals left the
  // instrument's patch and voices in place.
  EXPECT_TRUE(apply_mapping(instrument, *plain));
}

// Follows the storage credits through an apply. The new patch's credit moves from the mapping
// claim to the live reservation, and the credit for what is replaced moves from the live
// reservation to the retired claim.
TEST(InstrumentMappingInstall, CreditsMoveBetweenTheReservationsOfOnePool) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  const dsp::StorageSize staged_credit{96, 1};
  const dsp::StorageSize new_credit{320, 3};
  const auto install = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f),
                                                   {.staged_credit = staged_credit, .new_credit = new_credit});
  // Both sizes are read after the preparation, because the mapping claim has already been taken
  // from the pool by then and would otherwise count as a change made by the apply.
  const dsp::StorageSize live_before = instrument.state().live_reservation->size();
  const dsp::StorageSize retained = pool.retained();
  ASSERT_TRUE(apply_mapping(instrument, *install));
  // The live reservation gives up 96 bytes in 1 allocation and takes in 320 bytes in 3, a net gain
  // of 224 bytes and 2 allocations.
  EXPECT_EQ(instrument.state().live_reservation->size(),
            (dsp::StorageSize{live_before.bytes - 96 + 320, live_before.allocations - 1 + 3}));
  EXPECT_EQ(install->retired_claim->size(), staged_credit);
  EXPECT_TRUE(install->mapping_claim->size().is_zero());
  // Empty because this instrument has no twin. With a twin, this claim receives the credit given
  // back by the staged side.
  EXPECT_TRUE(install->staged_claim->size().is_zero());
  // The bytes only change holders: 320 go from the mapping claim to the live reservation and 96
  // from there to the retired claim. The pool's total therefore stays the same, and the apply
  // needs no further capacity.
  EXPECT_EQ(pool.retained(), retained);
}

// Damages one piece of credit bookkeeping at a time. Owner problems and an impossible size give
// different errors, and a refusal must leave the live reservation at its old size.
TEST(InstrumentMappingInstall, CreditRefusals) {
  const dsp::ResourcePool pool(kRoomy);
  const dsp::ResourcePool elsewhere(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  const dsp::StorageSize live = instrument.state().live_reservation->size();
  // The defaults give an install that would be accepted: nothing handed back, and a new credit of
  // 8 bytes in 1 allocation covered by its claim. Each block below then spoils one part of it.
  const auto prepared = [&](dsp::StorageSize staged_credit = {}, dsp::StorageSize new_credit = {8, 1}) {
    return synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f),
                                       {.staged_credit = staged_credit, .new_credit = new_credit});
  };
  struct Case {
    const char* name;
    std::shared_ptr<MappingContinuation> install;
    MappingContinuationError expected;
  };
  std::vector<Case> cases;
  {
    auto c = prepared();
    c->mapping_claim.reset();
    cases.push_back({"no mapping claim", c, refusal(Refusal::IncompatibleOwner)});
  }
  {
    auto c = prepared();
    c->pool.reset();
    cases.push_back({"no pool handle", c, refusal(Refusal::IncompatibleOwner)});
  }
  {
    auto c = prepared();
    // The second pool has the same capacity as the first, so it is the pool's identity that
    // decides and not its size.
    c->pool = elsewhere;
    cases.push_back({"another pool's handle", c, refusal(Refusal::IncompatibleOwner)});
  }
  {
    auto c = prepared();
    // The claim has the size the new credit needs but was reserved elsewhere. Credits can move
    // only between reservations of one pool.
    c->mapping_claim.emplace(*elsewhere.try_reserve({8, 1}));
    cases.push_back({"a claim of another pool", c, refusal(Refusal::IncompatibleOwner)});
  }
  {
    auto c = prepared();
    // One byte without an allocation is enough to refuse. The apply fills this claim, and
    // afterwards it must equal the staged credit exactly, so it has to start empty.
    c->retired_claim.emplace(*pool.try_reserve({1, 0}));
    cases.push_back({"a retired claim that is not empty", c, refusal(Refusal::IncompatibleOwner)});
  }
  {
    auto c = prepared();
    // The claim still holds 8 bytes while the credit now asks for 9, so the move would come up one
    // byte short.
    c->new_credit = {9, 1};
    cases.push_back({"a mapping claim short of the new credit", c, refusal(Refusal::IncompatibleOwner)});
  }
  // One byte more than the live reservation holds cannot be taken out of it. This is reported as
  // an invalid layout shape, since the owners themselves match.
  cases.push_back({"a staged credit above the live reservation", prepared({live.bytes + 1, 0}),
                   layout(dsp::StorageLayoutError::InvalidShape)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install_mapping(instrument, *c.install), std::unexpected(c.expected));
    EXPECT_EQ(apply_mapping(instrument, *c.install), std::unexpected(c.expected));
    EXPECT_EQ(instrument.state().live_reservation->size(), live);
    EXPECT_FALSE(c.install->applied);
  }
  // The exact boundary: handing back the whole live reservation passes the check, where one byte
  // more was refused above.
  EXPECT_TRUE(install_mapping(instrument, *prepared({live.bytes, live.allocations})));
}

// Like `admitted`, but the instrument has its cold twin and the staged reservation from the start.
ModularInstrument with_twin(const dsp::ResourcePool& pool, std::shared_ptr<const CompiledPatch> p) {
  auto instrument = ModularInstrument::admit(std::move(p), kRateF, 4, pool, true);
  if (!instrument) ADD_FAILURE() << debug_text(instrument.error());
  return std::move(*instrument);
}

TEST(InstrumentMappingInstall, AnInstallPreparedBeforeTheStagedStorageExistedIsForeign) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f));
  const auto install = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f));
  ASSERT_TRUE(install_mapping(instrument, *install));
  // Adds the twin after the install was prepared. The install has records for one side only, so it
  // would leave the twin on the old patch; preparing again counts both sides.
  ASSERT_TRUE(instrument.admit_staged_storage());
  EXPECT_EQ(install_mapping(instrument, *install), std::unexpected(refusal(Refusal::ForeignSource)));
  EXPECT_TRUE(install_mapping(instrument, *synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f))));
}

// The twin holds the copy that a discarded frame is restored from. An install is therefore refused
// between an attempt and its commit, and the same object is accepted once the frame is settled.
TEST(InstrumentMappingInstall, TheTwinTakesItsPartOnlyBetweenFrames) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = with_twin(pool, patch(1.0f, 40.0f));
  instrument.note_on(60, 0.0f, 0.8f);
  const auto next = patch(2.0f, 80.0f);
  const auto install = synth_test::prepare_mapping(instrument, next);
  ASSERT_TRUE(install->covers_twin);
  // Four voices on each of two sides, the instrument's and the twin's, make eight records.
  ASSERT_EQ(install->mapping.records.size(), 8u);

  instrument.begin_block(instrument.state().clock, 4);
  (void)instrument.attempt_frame();
  const std::unexpected<MappingContinuationError> busy(refusal(Refusal::IncompatibleOwner));
  EXPECT_EQ(install_mapping(instrument, *install), busy);
  EXPECT_EQ(apply_mapping(instrument, *install), busy);
  // Closes the frame while the block stays open, with one of its four frames committed. The apply
  // that follows shows that a gap between frames is enough and the block need not be finished.
  instrument.commit_frame();
  EXPECT_EQ(display_text(busy.error()), "mapping continuation has an incompatible runtime owner or layout");

  ASSERT_TRUE(apply_mapping(instrument, *install));
  const ModularInstrumentState* twin = cold_twin::of(instrument.state());
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(instrument.state().patch, next);
  EXPECT_EQ(twin->patch, next);
  for (const ModularVoice& voice : twin->voices.voices()) EXPECT_EQ(&voice.program(), next.get());
  // The next attempt renders with the new patch on both sides.
  instrument.begin_block(instrument.state().clock, 4);
  EXPECT_TRUE(instrument.attempt_frame().succeeded());
  instrument.commit_frame();
}

// With a twin the credits move twice, once for the live reservation and once for the staged one,
// and each side hands its old credit to a claim of its own.
TEST(InstrumentMappingInstall, StagedCreditsMoveForTheInstrumentAndItsTwin) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = with_twin(pool, patch(1.0f, 40.0f));
  ASSERT_TRUE(instrument.state().staged_reservation);
  const dsp::StorageSize staged_credit{96, 1};
  const dsp::StorageSize new_credit{320, 3};
  const auto install = synth_test::prepare_mapping(instrument, patch(2.0f, 80.0f),
                                                   {.staged_credit = staged_credit, .new_credit = new_credit});
  // The mapping claim must cover both sides: twice 320 bytes and 3 allocations is 640 bytes and 6
  // allocations.
  ASSERT_EQ(install->mapping_claim->size(), (dsp::StorageSize{640, 6}));
  const dsp::StorageSize live = instrument.state().live_reservation->size();
  const dsp::StorageSize staged = instrument.state().staged_reservation->size();
  const dsp::StorageSize retained = pool.retained();
  ASSERT_TRUE(apply_mapping(instrument, *install));
  const auto moved = [](dsp::StorageSize before) {
    return dsp::StorageSize{before.bytes - 96 + 320, before.allocations - 1 + 3};
  };
  EXPECT_EQ(instrument.state().live_reservation->size(), moved(live));
  EXPECT_EQ(instrument.state().staged_reservation->size(), moved(staged));
  EXPECT_EQ(install->retired_claim->size(), staged_credit);
  EXPECT_EQ(install->staged_claim->size(), staged_credit);
  EXPECT_TRUE(install->mapping_claim->size().is_zero());
  EXPECT_EQ(pool.retained(), retained);

  // A staged reservation short of the credit given back is an invalid shape.
  const auto greedy = synth_test::prepare_mapping(instrument, patch(3.0f, 10.0f),
                                                  {.staged_credit = {staged.bytes + 1024, 0}, .new_credit = new_credit});
  // `staged` was read before the apply, and that reservation has since grown by 224 bytes. The
  // 1024 added on top still puts the request 800 bytes above what it holds.
  EXPECT_EQ(install_mapping(instrument, *greedy), std::unexpected(layout(dsp::StorageLayoutError::InvalidShape)));
}

// Gives the apply a control update, merged host parameters and credits to move, with all eight
// voices sounding, so the allocation count covers these paths together.
TEST(InstrumentMappingInstall, ApplyAllocatesNothing) {
  const dsp::ResourcePool pool(kRoomy);
  ModularInstrument instrument = admitted(pool, patch(1.0f, 40.0f), 8);
  for (std::uint8_t k = 0; k < 8; ++k) instrument.note_on(static_cast<std::uint8_t>(60 + k), 0.0f, 0.8f);
  ASSERT_EQ(instrument.active_voice_count(), 8u);
  std::vector<float> left(32), right(32);
  instrument.render(left, right);
  const InstrumentParameters base = instrument.parameters();
  InstrumentParameters target = base;
  ASSERT_TRUE(target.set(3, 700.0));
  const auto install = synth_test::prepare_mapping(
      instrument, patch(2.0f, 80.0f),
      {.controls = {{MacroValueControl32{kMappingMacro, 0.75f}}},
       .states = MappingStates{base, target},
       .staged_credit = {16, 1},
       .new_credit = {64, 2}});
  // Created after the preparation, which may allocate freely. The result of the apply is stored
  // and asserted last, so nothing done for that assertion can reach the count.
  test_support::AllocationCounter counter;
  const auto applied = apply_mapping(instrument, *install);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(applied);
}

}  // namespace
}  // namespace synth
