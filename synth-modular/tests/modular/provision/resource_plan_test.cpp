/*
 * Checks that a storage recipe predicts a real build exactly: how many allocations it makes, how
 * many bytes a pool holds for it, and when those bytes go back. Helpers make a patch,
 * StorageRecipe::plan sizes it, and build() reserves the total, splits off the shared part,
 * prepares the resources and then lays out matrices, voices and an optional twin. The remaining
 * tests call ResourcePlan::prepare directly, or check which assets a source owns and when the
 * floating-point state is accepted. Prepared assets are made once and cached, and shared designs
 * are built before counting starts, so that the counters see the build alone.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/nodes/adapters/sample.hpp"
#include "synth/modular/nodes/sources/partials.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/provision/modular_voices.hpp"
#include "synth/modular/provision/recipe.hpp"
#include "synth/modular/storage/records.hpp"
#include "synth/modular/provision/resource_plan.hpp"
#include "synth/instruments/voice/pool.hpp"
#include "synth/wavetable/bank.hpp"
#include "synth/wavetable/preparation/preparation.hpp"
#include "test_support/alloc_counter.hpp"
#include "modular/program_helpers.hpp"

namespace synth {
namespace {

using dsp::ResourceLimits;
using dsp::ResourcePool;
using dsp::ResourceReservation;
using dsp::StorageSize;

// Runs `f`, which must end the thread with a message containing `text`.
template <class F>
void expect_invariant(F&& f, const std::string& text) {
  // Two things fail the test here: `f` returning normally, and a message that lacks `text`. The
  // match is by substring, so callers pass only a telling fragment such as "comb layouts". An
  // exception of another type is not caught here and reaches gtest.
  try {
    f();
    ADD_FAILURE() << "no invariant failure: " << text;
  } catch (const base::InvariantFailure& failure) {
    EXPECT_NE(failure.message().find(text), std::string::npos) << failure.message();
  }
}

using modular_test::kRoomy;

using modular_test::binary64;

using modular_test::law;

// Gives one period of a sine in 256 points, so frame[64] is sin(pi/2) = 1. The static is filled on
// the first call and later calls return the same template, which keeps its preparation out of
// later allocation counts. If preparation fails, the test that called first records the failure
// and callers get null.
std::shared_ptr<const WavetableTemplate> sine_template() {
  static const std::shared_ptr<const WavetableTemplate> made = [] {
    std::vector<float> frame(256);
    for (std::size_t i = 0; i < frame.size(); ++i) {
      frame[i] = static_cast<float>(std::sin(6.283185307179586 * static_cast<double>(i) / 256.0));
    }
    auto t = wavetable_preparation::prepare_template(std::vector<std::vector<float>>{frame});
    EXPECT_TRUE(t);
    return t ? *t : nullptr;
  }();
  return made;
}

// One mono sample, prepared once the way the compiler prepares it.
std::shared_ptr<const PreparedPatchSample> prepared_sample() {
  // Cached because tests compare the address of the sample in the prepared resources with the one
  // returned here; a fresh preparation on each call would never compare equal.
  static const std::shared_ptr<const PreparedPatchSample> made = [] {
    PatchSample source;
    source.id = SampleId{1};
    source.sample_rate = 44100;
    for (int f = 0; f < 3000; ++f) source.pcm.push_back(std::sin(0.05f * static_cast<float>(f)));
    auto prepared = prepare_patch_sample(source);
    EXPECT_TRUE(prepared);
    return prepared ? std::make_shared<const PreparedPatchSample>(std::move(*prepared)) : nullptr;
  }();
  return made;
}

// Every node kind, the FM operator under `fm`, into one output. Under the
// moment law the FM operator takes the reconstructed law and a wavetable
// node reads wavetable 0 by moments. A sample player and two equal granular
// nodes play sample 0: the first granular node owns a grain window, the
// second shares it.
std::shared_ptr<const CompiledPatch> every_kind(PatchPrecision precision, PhaseSourceLaw source, std::uint8_t quality,
                                                bool mono) {
  // `source` is the law asked for by the test case; `fm` is the one the operator really gets. For
  // Moment20 they differ, and the moment law reaches the patch only through the wavetable node
  // added after the loop.
  const bool moment = source == PhaseSourceLaw::Moment20;
  const PhaseSourceLaw fm = moment ? PhaseSourceLaw::Reconstructed20 : source;
  ProgramBuilder b(precision);
  NodeId id = 1;
  for (std::uint8_t t = 0; t < kNodeTypeCount; ++t) {
    const auto type = static_cast<NodeType>(t);
    switch (type) {
      // Output is added last, once its id is known, and Wavetable only under the moment law.
      // SpectralMorph takes no part in this patch.
      case NodeType::Output:
      case NodeType::Wavetable:
      case NodeType::SpectralMorph:
        continue;
      default:
        break;
    }
    NodeKind kind{type};
    if (type == NodeType::Unison || type == NodeType::Additive || type == NodeType::FilterBank ||
        type == NodeType::StepSequencer || type == NodeType::FunctionGenerator ||
        type == NodeType::SampleHoldBank || type == NodeType::SequentialSwitch ||
        type == NodeType::ControlSequencer || type == NodeType::TriggerDelay) {
      kind.count = 2;
    }
    if (type == NodeType::CombResonator) kind.minimum_frequency_hz = 20;
    // Asset 1 matches SampleId{1}, the single sample added after the loop.
    if (type == NodeType::SamplePlayer || type == NodeType::Granular) kind.asset = 1;
    if (type == NodeType::Granular) kind.count = 8;
    b.node(id++, kind, type == NodeType::FmOperator ? law(fm) : NodeLaws{});
    // The second node gets the very same kind right after the first, so the two sit next to each
    // other in the node list. Tests find the pair by counting from the end: granular, granular,
    // then the wavetable node if there is one, then the output. A node kind that lands after
    // Granular in this loop would shift those positions.
    if (type == NodeType::Granular) b.node(id++, kind);
  }
  b.sample(CompiledSample{SampleId{1}, nullptr, 0, prepared_sample()});
  if (moment) {
    NodeKind wavetable{NodeType::Wavetable};
    wavetable.asset = 1;
    b.node(id++, wavetable, law(PhaseSourceLaw::Moment20));
    b.wavetable(CompiledWavetable{WavetableId{1}, nullptr, WavetableTemplateEntry{sine_template(), 0}, 7});
  }
  // `id` is not advanced here, so the node, the output choice and the cable below all name the
  // same output node.
  b.node(id, NodeKind{NodeType::Output}).output(id).quality(quality);
  b.cable({1, 0}, {id, 0});
  CompiledPatch p = b.build();
  p.assets.samples = 1;

  if (mono) p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Exponential, 20.0f, 30.0f}};
  return std::make_shared<const CompiledPatch>(std::move(p));
}

// An instrument's storage as its build lays it out: the prepared resources
// from the shared part, two parameter matrices, the voices in their pool
// (or the one voice of a monophonic patch) and, with a twin, the same again
// sharing the resources plus its render history.
struct PlannedVoices {
  // Just one of the two is filled, chosen by the plan's `monophonic` flag: a polyphonic plan moves
  // its voices into `pool` and leaves `mono` empty.
  std::optional<VoicePool<ModularVoice>> pool;
  std::vector<ModularVoice> mono;
};

PlannedVoices build_voices(const StorageRecipe& recipe, const PreparedResources& resources) {
  const VoiceStoragePlan& plan = recipe.voices;
  std::vector<ModularVoice> voices = ModularVoices::build(recipe, resources);
  PlannedVoices out;
  if (plan.monophonic) {
    out.mono = std::move(voices);
  } else {
    out.pool.emplace(VoicePool<ModularVoice>::construct_from_layout(VoicePoolLayout::of(plan.voice_slots), std::move(voices)));
  }
  return out;
}

// The voices are the last member, so they are destroyed first, before the resources they were
// built from.
struct PlannedInstrument {
  PreparedResources resources;
  ParameterMatrix clamped;
  ParameterMatrix effective;
  PlannedVoices voices;
};

// Mirrors PlannedInstrument, but its resources are shared from the instrument's and not prepared
// again. The render history exists only here.
struct Twin {
  PreparedResources resources;
  ParameterMatrix clamped;
  ParameterMatrix effective;
  PlannedVoices voices;
  std::unique_ptr<RenderHistoryRecord> history;
};

// `voice_part` is the reservation left after the shared part is split off. It lives beside the
// instrument and the twin, so resetting either of them gives back none of the voice storage; that
// happens when the whole Built goes. The tests rely on this to watch the shared part on its own.
struct Built {
  std::optional<ResourceReservation> voice_part;
  std::optional<PlannedInstrument> instrument;
  std::optional<Twin> twin;
};

// Lays out a whole instrument in the order the reservations need: reserve the total, split off the
// shared part, prepare with it, then add matrices and voices. With a null pool nothing is
// reserved, yet the same blocks are allocated.
Built build(const StorageRecipe& recipe, const ResourcePool* pool, bool twin) {
  Built out;
  std::optional<ResourceReservation> whole;
  // The reservation covers the recipe's full total, the twin included, so the pool must have room
  // for all of it at once.
  if (pool) whole.emplace(*pool->try_reserve(recipe.total));
  std::optional<ResourceReservation> shared = ResourcePool::split(whole, recipe.shared_size);
  // After the split `whole` holds only the remainder, which the tests expect to be `voice_size`.
  // Moving it out before the split would hand the shared bytes to the voices.
  out.voice_part = std::move(whole);
  const ResourceLayoutCounts counts = ResourceLayoutCounts::of(recipe);
  const CompiledPatch& program = *recipe.program;
  const VoiceStoragePlan& plan = recipe.voices;
  PlannedInstrument& i = out.instrument.emplace(PlannedInstrument{
      ResourcePlan::prepare(recipe, counts, pool, std::move(shared)),
      ParameterMatrix::build_clamped(plan.matrix_rows, program, plan.sample_rate),
      ParameterMatrix::build_effective(plan.matrix_rows, program, plan.sample_rate, recipe.macros), {}});
  // The voices are filled in as a second step because they need the resources that the emplace
  // above has just prepared.
  i.voices = build_voices(recipe, i.resources);
  if (twin) {
    // No further reservation is made for the twin, since its storage is already part of the total.
    // Its matrices are both authored copies, without the sample rate or macros that the
    // instrument's own pair takes, and its voices are built from its own shared handles.
    Twin& t = out.twin.emplace(Twin{share_for_twin(i.resources, counts),
                                    ParameterMatrix::copy_authored(plan.matrix_rows, program),
                                    ParameterMatrix::copy_authored(plan.matrix_rows, program), {},
                                    std::make_unique<RenderHistoryRecord>()});
    t.voices = build_voices(recipe, t.resources);
  }
  return out;
}

// The process-wide designs a build reads are made once, before counting.
void warm_up() {
  // The static runs this once per process, whichever test comes first. The moment law with a twin
  // takes the build through the wavetable mixture as well as the plain nodes. The invariant
  // failure is caught inside the lambda: if it escaped, the static would stay uninitialised and
  // the next caller would run it all again.
  static const bool warmed = [] {
    try {
      const auto recipe = StorageRecipe::plan(every_kind({}, PhaseSourceLaw::Moment20, 2, false), 48000.0f, 2, true);
      EXPECT_TRUE(recipe);
      if (recipe) build(*recipe, nullptr, true);
    } catch (const base::InvariantFailure& f) {
      ADD_FAILURE() << f.message();
    }
    return true;
  }();
  (void)warmed;
}

TEST(PreparedInstrument, BuildRetainsAndAllocatesExactlyTheRecipe) {
  warm_up();
  struct Case {
    bool wide;
    PhaseSourceLaw fm;
    std::uint8_t quality;
    bool mono;
    bool checkpoint;
  };
  // The loops give 2 * 3 * 3 * 2 * 2 = 72 combinations of precision, law, quality, voice mode and
  // checkpoint.
  std::vector<Case> cases;
  for (const bool wide : {false, true}) {
    for (const PhaseSourceLaw fm : {PhaseSourceLaw::LegacyPoint, PhaseSourceLaw::Reconstructed20,
                                    PhaseSourceLaw::Moment20}) {
      for (const std::uint8_t quality : {0, 1, 2}) {
        for (const bool mono : {false, true}) {
          for (const bool checkpoint : {false, true}) cases.push_back({wide, fm, quality, mono, checkpoint});
        }
      }
    }
  }
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.wide) + " " + std::to_string(int(c.fm)) + " " +
                             std::to_string(c.quality) + " " + std::to_string(c.mono) + " " +
                             std::to_string(c.checkpoint);
    const auto program = every_kind(c.wide ? binary64() : PatchPrecision{}, c.fm, c.quality, c.mono);
    const auto recipe = StorageRecipe::plan(program, 44100.0f, 3, c.checkpoint);
    ASSERT_TRUE(recipe) << name;
    // Must agree with what the recipe counts, because the total is compared with a build that uses
    // this flag. A moment-law patch gets a twin even when no checkpoint is asked for.
    const bool twin = c.checkpoint || c.fm == PhaseSourceLaw::Moment20;
    {
      const ResourcePool pool(kRoomy);
      {
        // Starts after the pool, the recipe and the name exist, so their allocations stay out of
        // the count. The count is read straight after the build, before the checks below can
        // allocate.
        test_support::AllocationCounter counter;
        Built built = build(*recipe, &pool, twin);
        EXPECT_EQ(counter.count(), recipe->total.allocations) << name;
        EXPECT_EQ(pool.retained(), recipe->total) << name;
        // One window for the two granular nodes, and one sample list entry
        // per patch sample, each the compiler's prepared sample.
        const auto& slots = recipe->grain_windows.slots;
        // Index of the first granular node, counted from the end. Without a wavetable node the
        // list ends granular, granular, output, so it is size - 3; the moment law puts a wavetable
        // node before the output and makes it size - 4. The kind is asserted next, so a changed
        // order shows up here and not as a puzzling window mismatch.
        const std::size_t grains = program->nodes.size() - (c.fm == PhaseSourceLaw::Moment20 ? 4 : 3);
        ASSERT_EQ(program->nodes[grains].kind.type, NodeType::Granular) << name;
        EXPECT_EQ(slots[grains].kind, GrainWindowSlot::Kind::Own) << name;
        EXPECT_EQ(slots[grains + 1].kind, GrainWindowSlot::Kind::Shared) << name;
        EXPECT_EQ(slots[grains + 1].owner, grains) << name;
        for (const PreparedResources* r : {&built.instrument->resources, built.twin ? &built.twin->resources : nullptr}) {
          if (r == nullptr) continue;
          ASSERT_EQ(r->samples.size(), 1u) << name;
          EXPECT_EQ(r->samples[0].sample, prepared_sample()->sample) << name;
          ASSERT_TRUE(r->grain_windows[grains] && r->grain_windows[grains + 1]) << name;
          // Compares addresses, not contents: two equal windows in separate blocks would fail.
          EXPECT_EQ(&r->grain_windows[grains]->get(), &r->grain_windows[grains + 1]->get()) << name;
        }
        // The shared records stay while a twin holds them.
        built.instrument.reset();
        // With a twin nothing comes back yet: its handles keep the shared records alive and
        // `voice_part` still holds the rest. Without one, the last handles went with the
        // instrument, so the shared size is subtracted from the total.
        const StorageSize left = twin ? recipe->total
                                      : StorageSize{recipe->total.bytes - recipe->shared_size.bytes,
                                                    recipe->total.allocations - recipe->shared_size.allocations};
        EXPECT_EQ(pool.retained(), left) << name;
        built.twin.reset();
        // With both holders gone only `voice_part` is left, which also shows that the total is the
        // shared size plus the voice size.
        EXPECT_EQ(pool.retained(), (StorageSize{recipe->voice_size})) << name;
      }
      EXPECT_EQ(pool.retained(), (StorageSize{})) << name;
    }
    // Without a pool the same blocks are made.
    test_support::AllocationCounter counter;
    const Built unpooled = build(*recipe, nullptr, twin);
    EXPECT_EQ(counter.count(), recipe->total.allocations) << name;
  }
}

// A point-law wavetable node and a spectral morph read the compiler's bank
// and spectrum: their lists are counted in the recipe, and the instrument,
// its twin and every voice share the one prepared asset.
TEST(PreparedInstrument, PointLawBanksAndSpectraAreCountedAndShared) {
  std::vector<float> saw(64);
  for (std::size_t i = 0; i < saw.size(); ++i) saw[i] = static_cast<float>(i) / 32.0f - 1.0f;
  const auto bank = std::make_shared<const WavetableBank>(*WavetableBank::create({{16.0f, {saw}}}));
  auto spectrum = std::make_shared<PreparedSpectrum>();
  spectrum->frames = {{{0.2, 0.1, 0.1, 0.0, 1.0f, 0.3f, 0.1f}, {0.05, 0.0, 0.0, 0.0, 2.0f, 0.1f, 0.0f}}};
  ProgramBuilder b;
  NodeKind wavetable{NodeType::Wavetable};
  wavetable.asset = 1;
  NodeKind morph{NodeType::SpectralMorph};
  morph.asset = 1;
  morph.count = 2;
  b.node(1, wavetable).node(2, morph).node(3, NodeKind{NodeType::Output}).output(3);
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1});
  b.wavetable(CompiledWavetable{WavetableId{1}, bank, std::nullopt, 0});
  b.spectrum(CompiledSpectrum{SpectrumId{1}, spectrum, 0});
  const auto program = std::make_shared<const CompiledPatch>(b.build());
  const auto recipe = StorageRecipe::plan(program, 48000.0f, 3, true);
  ASSERT_TRUE(recipe);
  build(*recipe, nullptr, true);  // the process-wide designs, made before counting
  const ResourcePool pool(kRoomy);
  // Read after the trial build above has been destroyed, so it counts only the references held by
  // this test and by the program. The test ends by checking that the count returns to this number.
  const long holders = bank.use_count();
  {
    test_support::AllocationCounter counter;
    Built built = build(*recipe, &pool, true);
    EXPECT_EQ(counter.count(), recipe->total.allocations);
    EXPECT_EQ(pool.retained(), recipe->total);
    for (const PreparedResources* r : {&built.instrument->resources, &built.twin->resources}) {
      ASSERT_EQ(r->wavetable_banks.size(), 1u);
      EXPECT_EQ(r->wavetable_banks[0], bank);
      ASSERT_EQ(r->spectra.size(), 1u);
      EXPECT_EQ(r->spectra[0], spectrum);
    }
    // One reference per list (the instrument's and its twin's) and per
    // voice of each.
    EXPECT_EQ(bank.use_count(), holders + 2 + 2 * 3);
  }
  EXPECT_EQ(pool.retained(), (StorageSize{}));
  EXPECT_EQ(bank.use_count(), holders);
}

TEST(ResourcePlan, PointLawPatchPreparesTheOwnerCellAndTheGrainWindowAlone) {
  const auto recipe = StorageRecipe::plan(every_kind({}, PhaseSourceLaw::LegacyPoint, 0, false), 48000.0f, 1, false);
  ASSERT_TRUE(recipe);
  // The two equal granular nodes' one window, whole: its values and its
  // owner record.
  const std::size_t granular = recipe->program->nodes.size() - 3;
  const std::optional<sample::GrainWindow>& window = recipe->voices.nodes[granular].birth_window;
  ASSERT_TRUE(window);
  // Two allocations: the values at 8 bytes each and the record that owns them. A window of 100
  // values would take 800 bytes plus that record. The second granular node adds nothing.
  EXPECT_EQ(recipe->grain_windows.size,
            (StorageSize{window->length * 8 + resource_records::grain_window_owner().bytes, 2}));
  EXPECT_EQ(recipe->shared_size, *resource_records::owner_cell().checked_add(recipe->grain_windows.size));
  const ResourcePool pool(kRoomy);
  // Only the shared part is reserved, since prepare() runs alone here and no voices are built.
  auto shared = pool.try_reserve(recipe->shared_size);
  const PreparedResources r =
      ResourcePlan::prepare(*recipe, ResourceLayoutCounts::of(*recipe), &pool, std::move(*shared));
  ASSERT_TRUE(r.owner);
  EXPECT_EQ(r.owner->strong_count(), 1u);
  EXPECT_EQ((*r.owner)->pool->identity(), pool.identity());
  EXPECT_FALSE(r.reconstruction);
  EXPECT_FALSE(r.moment_prefilter);
  EXPECT_EQ(r.return_law, ReturnLaw::Legacy);
  // The list has one entry for each node, whatever its kind, and is indexed by node; entries of
  // other kinds stay empty, as the check of node 0 shows.
  EXPECT_EQ(r.comb_layouts.size(), recipe->program->nodes.size());
  const std::size_t comb = 5;  // the comb resonator follows five other kinds
  ASSERT_EQ(recipe->program->nodes[comb].kind.type, NodeType::CombResonator);
  EXPECT_TRUE(r.comb_layouts[comb]);
  EXPECT_FALSE(r.comb_layouts[0]);
}

TEST(ResourcePlanDeathTest, SharedReservationMustBeTheRecipes) {
  const auto recipe =
      StorageRecipe::plan(every_kind({}, PhaseSourceLaw::Reconstructed20, 0, false), 48000.0f, 1, false);
  ASSERT_TRUE(recipe);
  const ResourcePool pool(kRoomy);
  const ResourceLayoutCounts counts = ResourceLayoutCounts::of(*recipe);
  const StorageSize size = recipe->shared_size;
  // One byte too many is refused as well, because prepare() compares for equality. The reservation
  // was passed by value, so unwinding gives it back and the pool is empty again afterwards.
  expect_invariant(
      [&] { ResourcePlan::prepare(*recipe, counts, &pool, *pool.try_reserve({size.bytes + 1, size.allocations})); },
      "left == right");
  EXPECT_EQ(pool.retained(), (StorageSize{}));
  // A reservation one byte short of the shared part fails when the shared
  // part is split off it.
  EXPECT_DEATH(
      {
        std::optional<ResourceReservation> whole(*pool.try_reserve({size.bytes - 1, size.allocations}));
        ResourcePlan::prepare(*recipe, counts, &pool, ResourcePool::split(whole, size));
      },
      "consumed resource layout split");
  // The counts are checked even with no pool and no reservation. Each try starts from the right
  // counts and changes one field, so the message can be tied to that field.
  ResourceLayoutCounts wrong = counts;
  wrong.combs += 1;
  expect_invariant([&] { ResourcePlan::prepare(*recipe, wrong, nullptr, std::nullopt); }, "comb layouts");
  wrong = counts;
  wrong.wavetables = 1;
  expect_invariant([&] { ResourcePlan::prepare(*recipe, wrong, nullptr, std::nullopt); }, "wavetable slots");
}

// constant (1) -> output (2), with the given wavetables.
std::shared_ptr<const CompiledPatch> with_wavetables(std::vector<CompiledWavetable> tables) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
  for (CompiledWavetable& t : tables) b.wavetable(std::move(t));
  return std::make_shared<const CompiledPatch>(b.build());
}

TEST(ResourcePlan, PresentWavetableWithoutGeometryGivesItsHeaderBack) {
  // An empty entry, and a present one whose template failed with code 2.
  const auto program = with_wavetables(
      {CompiledWavetable{WavetableId{1}, nullptr, std::nullopt, 0},
       CompiledWavetable{WavetableId{2}, nullptr, WavetableTemplateEntry{nullptr, 2}, 0}});
  const auto recipe = StorageRecipe::plan(program, 48000.0f, 1, false);
  ASSERT_TRUE(recipe);
  // Only one header is counted for two entries: the empty one costs nothing, while the present one
  // is charged although its template failed.
  EXPECT_EQ(recipe->shared_size,
            *resource_records::owner_cell().checked_add(resource_records::wavetable_header()));
  const ResourcePool pool(kRoomy);
  auto shared = pool.try_reserve(recipe->shared_size);
  const PreparedResources r =
      ResourcePlan::prepare(*recipe, ResourceLayoutCounts::of(*recipe), &pool, std::move(*shared));
  // Slots follow the patch's wavetables one for one, so an empty entry still takes a place, with
  // neither a binding nor a failure.
  ASSERT_EQ(r.moment_banks.size(), 2u);
  EXPECT_FALSE(r.moment_banks[0].binding);
  EXPECT_FALSE(r.moment_banks[0].failure);
  EXPECT_FALSE(r.moment_banks[1].binding);
  EXPECT_EQ(r.moment_banks[1].failure, WavetableMixtureError::HarmonicPreparation);
  EXPECT_EQ(static_cast<int>(*r.moment_banks[1].failure), 2);
  // The header was reserved but never used, so prepare() gave it back and only the owner cell
  // stays charged while `r` lives.
  EXPECT_EQ(pool.retained(), resource_records::owner_cell());
}

TEST(ResourcePlan, PreparedWavetableConsumesItsSplitExactly) {
  const auto program =
      with_wavetables({CompiledWavetable{WavetableId{1}, nullptr, WavetableTemplateEntry{sine_template(), 0}, 0}});
  const auto recipe = StorageRecipe::plan(program, 48000.0f, 1, false);
  ASSERT_TRUE(recipe);
  ASSERT_TRUE(recipe->wavetables[0] && recipe->wavetables[0]->geometry);
  // The planned rate is 48000 * 32 = 1536000.
  EXPECT_EQ(recipe->wavetables[0]->geometry->request.rate, 48000.0 * 32.0);
  const ResourcePool pool(kRoomy);
  test_support::AllocationCounter counter;
  {
    auto shared = pool.try_reserve(recipe->shared_size);
    const PreparedResources r =
        ResourcePlan::prepare(*recipe, ResourceLayoutCounts::of(*recipe), &pool, std::move(*shared));
    ASSERT_TRUE(r.moment_banks[0].binding);
    EXPECT_FALSE(r.moment_banks[0].failure);
    EXPECT_EQ(pool.retained(), recipe->shared_size);
    // The lists of the prepared resources are the voice part's: the moment
    // slots, the point-law banks, the comb layouts and the grain windows.
    EXPECT_EQ(counter.count(), recipe->shared_size.allocations + 4);
  }
  EXPECT_EQ(pool.retained(), (StorageSize{}));

  // Built while flush-to-zero is on, the mixture fails and its storage goes
  // back; the environment check names the reason.
  CompiledPatch moment = *every_kind({}, PhaseSourceLaw::Moment20, 0, false);
  CompiledPatch point = moment;
  // Only the nodes' laws change; the wavetable itself stays in the patch. That separates the
  // question of whether a wavetable is present from that of which law reads it.
  for (CompiledNode& node : point.nodes) node.laws.phase_source = PhaseSourceLaw::LegacyPoint;
  const CompiledPatch none_at_all = *every_kind({}, PhaseSourceLaw::Reconstructed20, 0, false);
  const unsigned csr = _mm_getcsr();
  // Bit 15 of MXCSR turns flush-to-zero on for this thread. Until the register is restored the
  // results are only stored, and the assertions on them wait until afterwards: an ASSERT that
  // returned early in between would leave the mode on for the tests that follow.
  _mm_setcsr(csr | 0x8000u);
  const auto refused = check_float_environment(moment);
  const bool point_passes = check_float_environment(point).has_value();
  const bool plain_passes = check_float_environment(none_at_all).has_value();
  const bool without_wavetables_passes = check_float_environment(*with_wavetables({})).has_value();
  std::optional<MomentBankEntry> failed;
  {
    auto shared = pool.try_reserve(recipe->shared_size);
    const PreparedResources r =
        ResourcePlan::prepare(*recipe, ResourceLayoutCounts::of(*recipe), &pool, std::move(*shared));
    // Copied out because `r` ends with the block, while the failure is checked after it.
    failed = r.moment_banks[0];
    _mm_setcsr(csr);
    EXPECT_EQ(pool.retained(), resource_records::owner_cell());
  }
  _mm_setcsr(csr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "wavetable mixture preparation: UnsupportedArithmetic");
  // Any present wavetable needs the default state, whatever law reads it;
  // a patch without wavetables does not.
  EXPECT_FALSE(point_passes);
  EXPECT_TRUE(plain_passes);
  EXPECT_TRUE(without_wavetables_passes);
  EXPECT_TRUE(check_float_environment(moment));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure, WavetableMixtureError::UnsupportedArithmetic);
}

TEST(ResourcePlan, AssetsOwnedByTheirInstalledSource) {
  EXPECT_TRUE(assets_owned_by(*with_wavetables({}), 5));
  const WavetableTemplateEntry entry{sine_template(), 0, 5};
  // The source number 5 stands in three places: in the template entry, as the installed source and
  // as the source of the frames. Each of the first three cases below changes one of them and
  // leaves the others at 5.
  const CompiledWavetable owned{WavetableId{1}, nullptr, entry, 5, 5};
  const auto point_bank = std::make_shared<const WavetableBank>(
      *WavetableBank::create({WavetableBankLevel{8.0f, {std::vector<float>(8, 0.5f)}}}));
  EXPECT_TRUE(assets_owned_by(*with_wavetables({owned}), 5));
  EXPECT_FALSE(assets_owned_by(*with_wavetables({owned}), 6));
  // A present wavetable carries the source itself, in its frames and in its
  // mixture plan; one without a mixture plan needs none there.
  struct Case {
    const char* what;
    CompiledWavetable table;
    bool owned;
  };
  const Case cases[] = {
      {"entry not installed", {WavetableId{1}, nullptr, entry, 0, 5}, false},
      {"frames of another source", {WavetableId{1}, nullptr, entry, 5, 9}, false},
      {"mixture plan of another source", {WavetableId{1}, nullptr, WavetableTemplateEntry{sine_template(), 0, 9}, 5, 5},
       false},
      {"a bank without a mixture plan", {WavetableId{1}, point_bank, std::nullopt, 5, 5}, true},
      {"an empty slot carries no asset", {WavetableId{1}, nullptr, std::nullopt, 0, 0}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(assets_owned_by(*with_wavetables({c.table}), 5), c.owned) << c.what;

  // From here each step spoils one asset, expects a refusal and then undoes the change. The last
  // check passes again, so each refusal came from its own step and not from something left behind.
  CompiledPatch p = *with_wavetables({owned});
  p.spectra.push_back(CompiledSpectrum{SpectrumId{1}, nullptr, 5});
  p.samples.push_back(CompiledSample{SampleId{1}, nullptr, 5});
  p.asset_bindings.push_back(CompiledAssetBinding{5, 5});
  EXPECT_TRUE(assets_owned_by(p, 5));
  p.samples.push_back(CompiledSample{SampleId{2}, nullptr, 9});
  EXPECT_FALSE(assets_owned_by(p, 5));
  p.samples.pop_back();
  p.spectra[0].installed_source = 0;
  EXPECT_FALSE(assets_owned_by(p, 5));
  p.spectra[0].installed_source = 5;
  // A binding carries the source itself and in the asset it refers to.
  p.asset_bindings.push_back(CompiledAssetBinding{5, 9});
  EXPECT_FALSE(assets_owned_by(p, 5));
  p.asset_bindings.back() = CompiledAssetBinding{9, 5};
  EXPECT_FALSE(assets_owned_by(p, 5));
  p.asset_bindings.pop_back();
  EXPECT_TRUE(assets_owned_by(p, 5));
}

TEST(ResourcePlan, SharedGrainWindowsAreHeldByEveryHolder) {
  const auto program = every_kind({}, PhaseSourceLaw::LegacyPoint, 0, false);
  // One slot per node, indexed as the nodes are. Passing this list replaces the windows the
  // granular nodes would ask for: the byte count checked below covers these requests alone. Nodes
  // 2 and 4 ask for the same window and must share it, while node 6 differs.
  std::vector<std::optional<GrainWindowRequest>> requests(program->nodes.size());
  requests[2] = GrainWindowRequest{3, 0.5f, 0.5f, 0};
  requests[4] = GrainWindowRequest{3, 0.5f, 0.5f, 0};
  requests[6] = GrainWindowRequest{100, 0.5f, 0.5f, 2};
  const auto recipe = StorageRecipe::plan(program, 48000.0f, 1, false, {}, requests);
  ASSERT_TRUE(recipe);
  EXPECT_EQ(recipe->grain_windows.slots[4].kind, GrainWindowSlot::Kind::Shared);
  const ResourcePool pool(kRoomy);
  auto shared = pool.try_reserve(recipe->shared_size);
  std::optional<PreparedResources> r =
      ResourcePlan::prepare(*recipe, ResourceLayoutCounts::of(*recipe), &pool, std::move(*shared));
  ASSERT_TRUE(r->grain_windows[2] && r->grain_windows[4] && r->grain_windows[6]);
  EXPECT_TRUE(r->grain_windows[2]->same_block(*r->grain_windows[4]));
  EXPECT_EQ(r->grain_windows[2]->strong_count(), 2u);
  EXPECT_FALSE(r->grain_windows[0]);
  // Each distinct window counts once: 103 values of 8 bytes are 824 bytes, not the 848 that a
  // second copy of the short window would make.
  EXPECT_EQ(r->grain_window_bytes, (3 + 100) * 8u);
  // Length 3: an end, the value at x = 0.5, an end.
  EXPECT_EQ((*r->grain_windows[2])->values, (std::vector<double>{0.0, 1.0, 0.0}));
  const std::vector<double>& gaussian = (*r->grain_windows[6])->values;
  ASSERT_EQ(gaussian.size(), 100u);
  EXPECT_EQ(gaussian.front(), 0.0);
  EXPECT_EQ(gaussian.back(), 0.0);

  std::optional<PreparedResources> twin = share_for_twin(*r, ResourceLayoutCounts::of(*recipe));
  // Two nodes hold the short window in the instrument and two more in the twin, which makes 4. The
  // owner cell has one handle in each, so 2.
  EXPECT_EQ(r->grain_windows[2]->strong_count(), 4u);
  EXPECT_EQ(r->owner->strong_count(), 2u);
  // The twin alone now keeps every shared block alive, so the pool still holds the full shared
  // size until the twin goes too.
  r.reset();
  EXPECT_EQ(pool.retained(), recipe->shared_size);
  EXPECT_EQ(twin->grain_windows[2]->strong_count(), 2u);
  twin.reset();
  EXPECT_EQ(pool.retained(), (StorageSize{}));
  // The counts passed to share_for_twin must match the resources being shared. One window slot too
  // few is refused, even though `other` itself was prepared with the right counts.
  ResourceLayoutCounts wrong = ResourceLayoutCounts::of(*recipe);
  wrong.grain_windows -= 1;
  auto again = pool.try_reserve(recipe->shared_size);
  const PreparedResources other =
      ResourcePlan::prepare(*recipe, ResourceLayoutCounts::of(*recipe), &pool, std::move(*again));
  expect_invariant([&] { share_for_twin(other, wrong); }, "twin grain-window slots");
}

}  // namespace
}  // namespace synth
