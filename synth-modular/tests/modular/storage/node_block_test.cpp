#include "synth/modular/storage/node_block.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "modular/program_helpers.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

TEST(BlockRun, CopiesOwnTheirValuesAndAssignmentsKeepAPlacedRunInPlace) {
  std::array<float, 4> block{1.0f, 2.0f, 3.0f, 4.0f};
  BlockRun<float> placed = BlockRun<float>::placed(block.data(), 4);
  ASSERT_TRUE(placed.is_placed());

  // A copy holds its own values: writing it leaves the block alone.
  BlockRun<float> copy = placed;
  EXPECT_FALSE(copy.is_placed());
  ASSERT_EQ(copy.size(), 4u);
  EXPECT_NE(copy.data(), block.data());
  copy[0] = 9.0f;
  EXPECT_EQ(block[0], 1.0f);

  // Assigning values of the same length, copied or moved, writes them into
  // the block.
  placed = copy;
  EXPECT_EQ(placed.data(), block.data());
  EXPECT_EQ(block[0], 9.0f);
  placed = BlockRun<float>(std::vector<float>{5.0f, 6.0f, 7.0f, 8.0f});
  EXPECT_EQ(placed.data(), block.data());
  EXPECT_EQ(block, (std::array<float, 4>{5.0f, 6.0f, 7.0f, 8.0f}));

  // Another length takes the other run's storage; the block keeps its values.
  placed = BlockRun<float>{0.5f};
  EXPECT_FALSE(placed.is_placed());
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], 0.5f);
  EXPECT_EQ(block[3], 8.0f);
}

TEST(BlockCursorDeathTest, RunsAreConsecutiveEightByteSlotsAndTheEndIsKept) {
  alignas(8) std::array<std::byte, 40> block{};
  BlockCursor cursor(block);
  const BlockRun<float> three = cursor.take<float>(3);
  const BlockRun<double> two = cursor.take<double>(2);
  const BlockRun<std::uint64_t> none = cursor.take<std::uint64_t>(0);
  EXPECT_EQ(static_cast<const void*>(three.data()), block.data());
  EXPECT_EQ(static_cast<const void*>(two.data()), block.data() + 16);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cursor.left(), 8u);
  EXPECT_DEATH(cursor.take<float>(3), "assertion failed: voice block holds its runs");
}

// An oscillator into a filter, a mixer and the output.
struct Voices {
  std::shared_ptr<const CompiledPatch> program;
  VoiceStoragePlan plan;
  PreparedResources resources;
};

Voices chain(PatchPrecision precision) {
  ProgramBuilder b(precision);
  b.node(1, NodeKind{NodeType::Oscillator, 1})
      .node(2, NodeKind{.type = NodeType::Filter, .mode = 1})
      .node(3, NodeKind{NodeType::Mixer})
      .node(4, NodeKind{NodeType::Output})
      .output(4);
  b.cable({1, 0}, {2, 0}).cable({2, 0}, {3, 0}).cable({3, 0}, {4, 0});
  Voices v;
  v.resources.internal_rate = 48000.0f;
  CompiledPatch program = b.build();
  v.plan = *VoiceStoragePlan::build(program, v.resources.internal_rate);
  v.program = std::make_shared<const CompiledPatch>(std::move(program));
  return v;
}

// Every node of a built voice keeps its arrays in the voice's block, node
// after node in the order of the plan, and the block is one allocation
// in place of the nodes' separate arrays.
TEST(VoiceBlock, AVoicesNodesShareOneBlockInPlanOrder) {
  for (const PatchPrecision& precision : {PatchPrecision{}, modular_test::binary64()}) {
    const ValuePrecision parameters = precision.parameters;
    SCOPED_TRACE(parameters == ValuePrecision::Binary64 ? "binary64 parameters" : "binary32 parameters");
    const Voices r = chain(precision);
    std::size_t separate = 0;
    for (const NodePlan& node : r.plan.nodes) {
      separate += node.storage.controls.allocations + node.storage.smoothers.allocations;
    }
    ASSERT_GT(separate, 1u);
    EXPECT_EQ(r.plan.node_block.allocations, 1u);

    const ModularVoice voice = ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
    const std::byte* next = nullptr;
    for (std::size_t i = 0; i < voice.nodes().size(); ++i) {
      const NodeRuntime& node = voice.nodes()[i];
      ASSERT_TRUE(node.is_placed()) << i;
      ASSERT_EQ(node.has_wide_controls(), parameters == ValuePrecision::Binary64);
      const auto* first = reinterpret_cast<const std::byte*>(node.controls.data());
      if (next != nullptr) EXPECT_EQ(first, next) << "node " << i << " starts where the one before ends";
      next = first + node_block::bytes_for(r.plan.nodes[i]);
    }
  }
}

// A record whose arrays were given storage of their own (another length
// than the block holds) is still copied whole, after the block.
TEST(VoiceBlock, TheCopyReachesArraysKeptOutsideTheBlock) {
  const Voices r = chain({});
  ModularVoice live = ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
  ModularVoice twin = ModularVoice::create(r.program, 48000.0f, 0, 1, r.resources, r.plan);
  twin.note_on(60, 0.0f, 1.0f);
  std::vector<float> left(64);
  std::vector<float> right(64);
  twin.render_block(left, right);
  live.edit_nodes()[1].wide_controls = BlockRun<double>{1.0};
  twin.edit_nodes()[1].wide_controls = BlockRun<double>{2.0};
  ASSERT_FALSE(live.nodes()[1].is_placed());
  // A value only the block copy brings over.
  twin.edit_nodes()[2].controls[0] = 0.75f;

  test_support::AllocationCounter counter;
  ASSERT_FALSE(NodeStates::copy_from_checkpoint(live, twin).raised);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(live.nodes()[1].wide_controls[0], 2.0);
  EXPECT_EQ(live.nodes()[2].controls[0], 0.75f);
  for (std::size_t i = 0; i < live.nodes().size(); ++i) {
    const NodeRuntime& a = live.nodes()[i];
    const NodeRuntime& b = twin.nodes()[i];
    ASSERT_EQ(a.controls.size(), b.controls.size());
    for (std::size_t c = 0; c < a.controls.size(); ++c) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a.controls[c]), std::bit_cast<std::uint32_t>(b.controls[c])) << i;
    }
  }
}

}  // namespace
}  // namespace synth
