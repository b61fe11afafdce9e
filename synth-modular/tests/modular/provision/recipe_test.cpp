/*
 * Checks how much memory a compiled patch needs and how its starting parameter values are laid
 * out. VoiceStoragePlan settles the voice slots, the rates and the size of a voice and of each
 * node's row; StorageRecipe adds the shared storage that the phase laws call for and takes the
 * single or doubled voice size. GrainWindowPlan divides one frame budget between window requests,
 * and ParameterMatrix fills columns that must match the planned rows. Sizes pair bytes with
 * allocation counts, so a larger block and an extra block can be told apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/control/control_law.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/provision/recipe.hpp"
#include "synth/modular/storage/records.hpp"
#include "synth/instruments/voice/pool.hpp"
#include "test_support/alloc_counter.hpp"
#include "modular/program_helpers.hpp"

namespace synth {
namespace {

using C = ParameterCode;
using dsp::StorageSize;

using modular_test::binary64;

using modular_test::law;

// oscillator (1) -> FM operator (2) -> output (3).
std::shared_ptr<const CompiledPatch> voice_program(PhaseSourceLaw fm_law = PhaseSourceLaw::LegacyPoint,
                                                   std::uint8_t quality = 0, PatchPrecision precision = {},
                                                   bool mono = false) {
  ProgramBuilder b(precision);
  // Only the operator receives the chosen phase law; the oscillator keeps the default, so
  // differences between two such programs come from this one node.
  b.node(1, NodeKind{NodeType::Oscillator}).node(2, NodeKind{NodeType::FmOperator}, law(fm_law));
  b.node(3, NodeKind{NodeType::Output}).output(3).quality(quality);
  b.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1});
  CompiledPatch p = b.build();
  // The play mode is set on the finished patch, before it becomes const and shared.
  if (mono) p.monophonic = MonophonicConfig{GlideLaw{GlideKind::Linear, 50.0f, 50.0f}};
  return std::make_shared<const CompiledPatch>(std::move(p));
}

std::shared_ptr<const CompiledPatch> chain(std::size_t count) {
  ProgramBuilder b;
  // The last node is the Output and the rest are unconnected constants, so the patch has exactly
  // the requested number of nodes. That lets a test land on either side of the node limit.
  for (std::size_t i = 0; i + 1 < count; ++i) b.node(static_cast<NodeId>(i + 1), NodeKind{NodeType::Constant});
  b.node(static_cast<NodeId>(count), NodeKind{NodeType::Output}).output(static_cast<NodeId>(count));
  return std::make_shared<const CompiledPatch>(b.build());
}

TEST(VoiceLayout, SlotsFollowThePlayMode) {
  struct Case {
    bool mono;
    std::uint64_t asked;
    std::uint64_t slots;
  };
  // A polyphonic request is held to 1 to 64 slots, so 0 becomes 1 and 200 becomes 64. A monophonic
  // patch gets one slot whatever was asked.
  for (const Case c : {Case{false, 0, 1}, Case{false, 1, 1}, Case{false, 64, 64}, Case{false, 200, 64},
                       Case{true, 0, 1}, Case{true, 16, 1}}) {
    const auto program = voice_program(PhaseSourceLaw::LegacyPoint, 0, {}, c.mono);
    const auto plan = VoiceStoragePlan::plan(*program, 48000.0f, c.asked);
    ASSERT_TRUE(plan) << c.asked;
    EXPECT_EQ(plan->voice_slots, c.slots) << c.mono << " " << c.asked;
    EXPECT_EQ(plan->monophonic, c.mono);
  }
}

TEST(VoiceLayout, SampleRateIsSanitised) {
  struct Case {
    float rate;
    float sanitised;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A rate that is not finite becomes 48000. Others are rounded to a whole number and held to 8000
  // to 384000; 44100.5 rounds up to 44101.
  for (const Case c : {Case{nan, 48000.0f}, Case{inf, 48000.0f}, Case{1000.0f, 8000.0f}, Case{44100.4f, 44100.0f},
                       Case{44100.5f, 44101.0f}, Case{1.0e6f, 384000.0f}}) {
    const auto plan = VoiceStoragePlan::plan(*voice_program(PhaseSourceLaw::LegacyPoint, 1), c.rate, 4);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sample_rate, c.sanitised) << c.rate;
    // Quality 1 doubles the rate after it has been cleaned up, so the input of 1000 runs at 2 x
    // 8000 = 16000 inside.
    EXPECT_EQ(plan->internal_rate, 2.0f * c.sanitised) << c.rate;
  }
}

TEST(VoiceLayout, MatrixRowsFollowTheCatalogueAndTheTargetPrecision) {
  const auto narrow = VoiceStoragePlan::plan(*voice_program(), 48000.0f, 1);
  const auto wide = VoiceStoragePlan::plan(*voice_program(PhaseSourceLaw::LegacyPoint, 0, binary64()), 48000.0f, 1);
  ASSERT_TRUE(narrow && wide);
  // The count comes from the catalogue, so the expected row follows a table change. With the
  // present 7 oscillator rows it takes 28 bytes in binary32 and 56 in binary64.
  const std::size_t oscillator = parameter_descriptors(NodeKind{NodeType::Oscillator}).size();
  ASSERT_GT(oscillator, 0u);
  EXPECT_EQ(narrow->matrix_rows[0], (MatrixRow{ValuePrecision::Binary32, static_cast<std::uint32_t>(oscillator),
                                              oscillator * 4}));
  EXPECT_EQ(wide->matrix_rows[0], (MatrixRow{ValuePrecision::Binary64, static_cast<std::uint32_t>(oscillator),
                                            oscillator * 8}));
  // One column record per node and one block per node with values.
  std::uint64_t bytes = 3 * sizeof(ParameterValues);
  // This starts at 1 for the block that holds the column records. The three nodes have 7, 7 and 2
  // values, which adds 16 x 4 = 64 bytes and three more blocks, four in total.
  std::uint64_t blocks = 1;
  for (const MatrixRow& row : narrow->matrix_rows) {
    bytes += row.bytes;
    blocks += row.count == 0 ? 0 : 1;
  }
  EXPECT_EQ(narrow->matrix, (StorageSize{bytes, blocks}));

  // A node storing a value count other than its catalogue's is refused.
  CompiledPatch odd = *voice_program();
  odd.nodes[0].parameters = ParameterValues::zeros(ValuePrecision::Binary32, oscillator + 1);
  EXPECT_EQ(VoiceStoragePlan::plan(odd, 48000.0f, 1).error(), StorageLayoutError::InvalidShape);
}

TEST(VoiceLayout, PointLawVoicesKeepTheLegacyReturn) {
  const auto point = VoiceStoragePlan::plan(*voice_program(), 48000.0f, 1);
  const auto planned = VoiceStoragePlan::plan(*voice_program(PhaseSourceLaw::Reconstructed20), 48000.0f, 1);
  ASSERT_TRUE(point && planned);
  // Two 79-sample histories, each a block of its own, on top of the
  // voice's node storage and buffers; the filtered return keeps none.
  const StorageSize point_records = {point->per_voice.bytes - point->total.bytes,
                                     point->per_voice.allocations - point->total.allocations};
  const StorageSize planned_records = {planned->per_voice.bytes - planned->total.bytes,
                                       planned->per_voice.allocations - planned->total.allocations};
  // That is 2 x 79 x 4 = 632 bytes with a four-byte float.
  EXPECT_EQ(point_records.bytes - planned_records.bytes, 2u * 79 * sizeof(float));
  EXPECT_EQ(point_records.allocations - planned_records.allocations, 2u);
  EXPECT_FALSE(point->moment20);
}

TEST(VoiceLayout, SingleAndDoubledSizes) {
  const auto program = voice_program();
  const auto plan = VoiceStoragePlan::plan(*program, 48000.0f, 8);
  ASSERT_TRUE(plan);
  const StorageSize pool = *VoicePool<ModularVoice>::storage_size(8);
  const StorageSize lists = resource_list_storage(program->nodes.size(), 0);
  EXPECT_EQ(lists.allocations, 2u);
  // The voices are multiplied by the slot count, while the pool, the two parameter matrices and
  // the resource lists are counted once. The pool's own size already depends on the 8 slots.
  EXPECT_EQ(plan->single, (StorageSize{8 * plan->per_voice.bytes + pool.bytes + 2 * plan->matrix.bytes + lists.bytes,
                                       8 * plan->per_voice.allocations + pool.allocations +
                                           2 * plan->matrix.allocations + lists.allocations}));
  // Doubling covers everything in the single size, the pool and lists included, and adds one
  // history record in a block of its own.
  EXPECT_EQ(plan->doubled, (StorageSize{2 * plan->single.bytes + sizeof(RenderHistoryRecord),
                                        2 * plan->single.allocations + 1}));
  // A monophonic patch keeps its one voice in one record instead of a pool.
  const auto mono = VoiceStoragePlan::plan(*voice_program(PhaseSourceLaw::LegacyPoint, 0, {}, true), 48000.0f, 8);
  ASSERT_TRUE(mono);
  // Eight voices were asked for, but only one is counted. Its record takes one block, and the
  // final 2 stands for the two resource lists.
  EXPECT_EQ(mono->single.allocations, mono->per_voice.allocations + 1 + 2 * mono->matrix.allocations + 2);
  EXPECT_EQ(node_salt(0, 0), 0x9E3779B9u);
  EXPECT_EQ(node_salt(0, 1), 0x3C6EF373u);
}

TEST(VoiceLayout, NodeRowPastThePlanStops) {
  const auto plan = VoiceStoragePlan::plan(*voice_program(), 48000.0f, 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->node_row(1).kernel, plan->nodes[1].kernel);
  // Three nodes make rows 0 to 2 valid, so 3 is the first index past the plan. 128 lies beyond
  // even the largest patch the recipe accepts. Both end the process and do not return an error.
  EXPECT_DEATH(plan->node_row(3), "compiled node storage row");
  EXPECT_DEATH(plan->node_row(128), "compiled node storage row");
}

TEST(StorageRecipe, RefusesMoreThan128NodesOr16Wavetables) {
  EXPECT_TRUE(StorageRecipe::plan(chain(128), 48000.0f, 1, false));
  // Too many nodes is an ordinary planning error, so the caller receives it as a value and can
  // refuse the patch.
  EXPECT_EQ(StorageRecipe::plan(chain(129), 48000.0f, 1, false).error(), StorageLayoutError::InvalidShape);
  const auto with_tables = [](std::size_t count) {
    ProgramBuilder b;
    b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
    for (std::size_t j = 0; j < count; ++j) b.wavetable(CompiledWavetable{});
    return std::make_shared<const CompiledPatch>(b.build());
  };
  EXPECT_TRUE(StorageRecipe::plan(with_tables(16), 48000.0f, 1, false));
  // The builder and the compiler refuse a seventeenth table; a patch that
  // holds one anyway is refused here too.
  CompiledPatch seventeen_tables = *with_tables(16);
  seventeen_tables.wavetables.emplace_back();
  // The patch's own table count is raised as well, so the list and the count agree and the refusal
  // comes from the limit itself.
  seventeen_tables.assets.wavetables = 17;
  EXPECT_EQ(StorageRecipe::plan(std::make_shared<const CompiledPatch>(seventeen_tables), 48000.0f, 1, false).error(),
            StorageLayoutError::InvalidShape);
  // The entries are all empty and the list is still refused: the limit applies to the number of
  // places, not to how many are filled. The second list has one entry for each of the two nodes.
  const std::vector<std::optional<WavetableEntry>> seventeen(17);
  const std::vector<std::optional<GrainWindowRequest>> none(2);
  EXPECT_EQ(StorageRecipe::plan(chain(2), 48000.0f, 1, false, seventeen, none).error(),
            StorageLayoutError::InvalidShape);
}

TEST(StorageRecipe, SharedBaseFollowsThePhaseLaws) {
  struct Case {
    std::shared_ptr<const CompiledPatch> program;
    bool checkpoint;
    StorageSize shared;
    bool doubled;
  };
  const StorageSize cell = resource_records::owner_cell();
  // These are three separate records: the owner cell, the reconstruction tables and the generator
  // return. The fourth argument is empty and adds nothing.
  const StorageSize tables = *StorageSize::checked_total4(cell, resource_records::reconstruction_tables(),
                                                          resource_records::generator_return(), {});
  const StorageSize moment = *tables.checked_add(resource_records::moment_prefilter());
  // A checkpoint doubles the voices but leaves the shared base as it was, as the paired rows show.
  // Moment20 doubles the voices without a checkpoint and adds the prefilter to the shared base. An
  // empty patch still needs the owner cell.
  const Case cases[] = {
      {std::make_shared<const CompiledPatch>(), false, cell, false},
      {voice_program(), false, cell, false},
      {voice_program(), true, cell, true},
      {voice_program(PhaseSourceLaw::Reconstructed20), false, tables, false},
      {voice_program(PhaseSourceLaw::Reconstructed20), true, tables, true},
      {voice_program(PhaseSourceLaw::Moment20), false, moment, true},
  };
  for (const Case& c : cases) {
    const auto recipe = StorageRecipe::plan(c.program, 48000.0f, 4, c.checkpoint);
    ASSERT_TRUE(recipe) << c.program->nodes.size();
    EXPECT_EQ(recipe->shared_size, c.shared) << c.program->nodes.size() << c.checkpoint;
    EXPECT_EQ(recipe->voice_size, c.doubled ? recipe->voices.doubled : recipe->voices.single);
    // The shared base is added once, after the choice between single and doubled, so it is not
    // doubled with the voices.
    EXPECT_EQ(recipe->total, *recipe->voice_size.checked_add(recipe->shared_size));
  }
  EXPECT_EQ(cell.allocations, 1u);
  EXPECT_EQ(tables.allocations, 3u);
  EXPECT_EQ(moment.allocations, 4u);
}

TEST(StorageRecipe, InternalRateAndPlanningMacros) {
  struct Case {
    std::uint8_t quality;
    float rate;
    float internal;
  };
  // The internal rate is the cleaned rate times 2 to the power of the quality, so 44100 at quality
  // 1 gives 88200 and 48000 at quality 2 gives 192000. A NaN rate becomes 48000 first and then
  // also gives 192000.
  for (const Case c : {Case{0, 48000.0f, 48000.0f}, Case{1, 44100.0f, 88200.0f}, Case{2, 48000.0f, 192000.0f},
                       Case{2, std::numeric_limits<float>::quiet_NaN(), 192000.0f}}) {
    const auto recipe = StorageRecipe::plan(voice_program(PhaseSourceLaw::LegacyPoint, c.quality), c.rate, 1, false);
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->internal_rate, c.internal) << int(c.quality);
  }
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
  // The macro has identity 7 but is placed in slot 3, and the recipe's macros are read by slot.
  // Slot 0 was not assigned and reads 0.
  b.macro(7, 3, MappingValue::binary32(0.25f)).macro_route(7, {1, parameter_id(C::Value)}, MappingValue::binary32(1.0f));
  const auto recipe = StorageRecipe::plan(std::make_shared<const CompiledPatch>(b.build()), 48000.0f, 1, false);
  ASSERT_TRUE(recipe);
  EXPECT_EQ(recipe->macros.get(3), ParameterValue::binary32(0.25f));
  EXPECT_EQ(recipe->macros.get(0), ParameterValue::binary32(0.0f));
}

// The defaults let a test vary one field at a time. Requests share a window only when they are
// equal, so a different width is enough to need a new one.
GrainWindowRequest request(std::uint64_t length, float width = 0.5f, float peak = 0.5f, std::uint8_t shape = 0) {
  return GrainWindowRequest{length, width, peak, shape};
}

// Planning allocates only what its result holds: a copy of the recipe makes
// as many allocations as planning it did.
TEST(StorageRecipe, PlanningAllocatesOnlyItsResult) {
  for (const auto& program : {voice_program(PhaseSourceLaw::Reconstructed20, 1, binary64()), chain(40),
                              voice_program(PhaseSourceLaw::LegacyPoint, 2, {}, true)}) {
    const std::uint64_t before = test_support::thread_allocation_count();
    const auto recipe = StorageRecipe::plan(program, 48000.0f, 8, true);
    // The count is taken before the assertion below, so allocations made by the test framework
    // cannot enter the measurement. The programs are built before the loop body starts and are not
    // counted either.
    const std::uint64_t planning = test_support::thread_allocation_count() - before;
    ASSERT_TRUE(recipe);
    const std::uint64_t copied_from = test_support::thread_allocation_count();
    const StorageRecipe copy = *recipe;
    // A list that grew step by step while planning would allocate more often than its copy, and
    // the counts would differ.
    EXPECT_EQ(planning, test_support::thread_allocation_count() - copied_from) << program->node_count();
    EXPECT_EQ(copy.total, recipe->total);
  }
}

TEST(GrainWindowPlan, EqualRequestsShareAndTheBudgetTruncates) {
  const StorageSize owner = resource_records::grain_window_owner();
  {
    const std::vector<std::optional<GrainWindowRequest>> requests{request(4800), std::nullopt, request(4800)};
    const auto plan = GrainWindowPlan::plan(requests);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->slots[0].kind, GrainWindowSlot::Kind::Own);
    EXPECT_EQ(plan->slots[1].kind, GrainWindowSlot::Kind::None);
    // The third request equals the first and points to slot 0, so nothing is added for it. An
    // owned window costs 8 bytes per frame, 4800 x 8 = 38400, and two blocks: its values and its
    // owner record.
    EXPECT_EQ(plan->slots[2].kind, GrainWindowSlot::Kind::Shared);
    EXPECT_EQ(plan->slots[2].owner, 0u);
    EXPECT_EQ(plan->size, (StorageSize{4800 * 8 + owner.bytes, 2}));
    EXPECT_EQ(plan->value_bytes, 4800u * 8);
  }
  {
    // The budget is 65536 frames for all windows together. The first takes 40000 and the second
    // gets the remaining 25536, so the third, which differs from both, gets none.
    const std::vector<std::optional<GrainWindowRequest>> requests{request(40000), request(40000, 0.25f),
                                                                  request(40000, 0.75f), request(40000, 0.25f)};
    const auto plan = GrainWindowPlan::plan(requests);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->slots[0].frames, 40000u);
    EXPECT_EQ(plan->slots[1].kind, GrainWindowSlot::Kind::Own);
    EXPECT_EQ(plan->slots[1].frames, 25536u);
    // The slot keeps the length that was asked for, not the truncated one. Later requests can then
    // be compared with the original, which is how the fourth finds its match.
    EXPECT_EQ(plan->slots[1].request.length, 40000u);
    EXPECT_EQ(plan->slots[2].kind, GrainWindowSlot::Kind::None);
    // A truncated window is still shared by an equal request.
    EXPECT_EQ(plan->slots[3].kind, GrainWindowSlot::Kind::Shared);
    EXPECT_EQ(plan->slots[3].owner, 1u);
    EXPECT_EQ(plan->value_bytes, 65536u * 8);
    // Two windows are owned, each with a value block and an owner record, which makes four
    // allocations. The shared slot adds nothing.
    EXPECT_EQ(plan->size, (StorageSize{65536 * 8 + 2 * owner.bytes, 4}));
  }
  // A request for no window stays without one.
  const std::vector<std::optional<GrainWindowRequest>> none{request(10, 0.5f, 0.5f, GrainWindowRequest::kNoWindow)};
  EXPECT_EQ(GrainWindowPlan::plan(none)->slots[0].kind, GrainWindowSlot::Kind::None);
}

TEST(ParameterMatrix, ThreeBuildsOfTheAuthoredValues) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
  // The value is chosen far outside the range, so the authored and the clamped builds cannot agree
  // by chance.
  b.parameter({1, parameter_id(C::Value)}, 1.0e9);
  b.macro(7, 0, MappingValue::binary32(0.5f)).macro_route(7, {1, parameter_id(C::Value)}, MappingValue::binary32(1.0f));
  const CompiledPatch program = b.build();
  const auto plan = VoiceStoragePlan::plan(program, 48000.0f, 1);
  ASSERT_TRUE(plan);
  const std::size_t slot = *parameter_slot(NodeKind{NodeType::Constant}, parameter_id(C::Value));
  const ParameterDomain& row = parameter_descriptors(NodeKind{NodeType::Constant})[slot];

  // The three builds differ in how far they go: the first copies the stored values as they are,
  // the second holds them to the catalogue's range at the given rate, and the third also applies
  // the macros.
  const ParameterMatrix authored = ParameterMatrix::copy_authored(plan->matrix_rows, program);
  const ParameterMatrix clamped = ParameterMatrix::build_clamped(plan->matrix_rows, program, 48000.0f);
  const ParameterMatrix effective =
      ParameterMatrix::build_effective(plan->matrix_rows, program, 48000.0f, control_law::initial_macros(program));
  ASSERT_EQ(authored.columns.size(), 2u);
  EXPECT_EQ(authored.columns[0].get(slot), program.nodes[0].parameters.get(slot));
  EXPECT_EQ(clamped.columns[0].get(slot), row.clamp_checked(program.nodes[0].parameters.get(slot), 48000.0f));
  // This guards the comparison above: had the value been within range, a build that forgot to
  // clamp would pass.
  EXPECT_NE(clamped.columns[0].get(slot), authored.columns[0].get(slot));
  EXPECT_EQ(effective.columns[0].get(slot),
            control_law::effective_value(program, program.nodes[0].parameters.get(slot),
                                         control_law::initial_macros(program), 48000.0f, 0, slot));
  for (const ParameterMatrix* m : {&authored, &clamped, &effective}) {
    for (std::size_t n = 0; n < 2; ++n) EXPECT_EQ(m->columns[n].size(), plan->matrix_rows[n].count);
  }

  // Binary32 values widen into a binary64 row; a binary64 value never
  // narrows into a binary32 one.
  std::vector<MatrixRow> wide_rows = plan->matrix_rows;
  // Only the precision changes; the counts stay the same, so widening is the one thing under test.
  for (MatrixRow& r : wide_rows) r.precision = ValuePrecision::Binary64;
  const ParameterMatrix widened = ParameterMatrix::copy_authored(wide_rows, program);
  EXPECT_EQ(widened.columns[0].precision(), ValuePrecision::Binary64);
  EXPECT_EQ(widened.columns[0].get_f64(slot), program.nodes[0].parameters.get_f64(slot));
  const CompiledPatch wide = ProgramBuilder(binary64())
                                 .node(1, NodeKind{NodeType::Constant})
                                 .node(2, NodeKind{NodeType::Output})
                                 .output(2)
                                 .build();
  // The narrow rows come from a plan for another patch with the same nodes, so the shapes agree
  // and the precision alone is refused, with an exception.
  EXPECT_THROW(ParameterMatrix::copy_authored(plan->matrix_rows, wide), base::InvariantFailure);

  // A missing row, or a row whose count differs from the stored values.
  const std::vector<MatrixRow> short_rows(plan->matrix_rows.begin(), plan->matrix_rows.begin() + 1);
  // The short list has a row for node 0 only, and the build stops when it reaches node 1.
  EXPECT_DEATH(ParameterMatrix::build_clamped(short_rows, program, 48000.0f), "compiled matrix row");
  std::vector<MatrixRow> long_rows = plan->matrix_rows;
  // One extra value is planned for the constant. The plain copy finds that the planned size and
  // the stored size differ, while the clamped build stops at a value with no row in the catalogue,
  // hence the two messages.
  long_rows[0].count += 1;
  EXPECT_DEATH(ParameterMatrix::copy_authored(long_rows, program), "planned matrix storage");
  EXPECT_DEATH(ParameterMatrix::build_clamped(long_rows, program, 48000.0f), "matrix value within its catalogue");
}

}  // namespace
}  // namespace synth
