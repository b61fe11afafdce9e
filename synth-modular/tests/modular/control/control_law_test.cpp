/*
 * Checks how macro routes are compiled into a patch and how the control law turns an authored
 * value, the macro bank and the routes into the value a parameter takes. Most tests build the same
 * three-node graph, add macros and routes, build the patch and call effective_value with a bank;
 * apply_at is the variant that reads the authored value from per-node columns. The precision of
 * the mappings picks the law, while the authored value's own precision decides that of the result,
 * so several tests run under both laws. The macro bank must have the precision of the patch's
 * mappings.
 */
#include "synth/modular/control/control_law.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using C = ParameterCode;

// The first argument selects the law; the second covers parameters and targets together, which
// stay binary32 unless a test asks for more.
PatchPrecision mappings(ValuePrecision mapping, ValuePrecision parameters = ValuePrecision::Binary32) {
  PatchPrecision p;
  p.mappings = mapping;
  p.parameters = p.targets = parameters;
  return p;
}

// Constant (value -1e6..1e6) at index 0, filter at 1, output at 2.
ProgramBuilder graph(PatchPrecision precision) {
  ProgramBuilder builder(precision);
  // Ids 1, 2 and 3 become indices 0, 1 and 2. Routes and parameter keys name a node by id, whereas
  // effective_value and apply_at take the index, so kLawValue with id 1 is reached as node 0.
  builder.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Filter}).node(3, NodeKind{NodeType::Output});
  builder.output(3);
  return builder;
}

const ParameterKey kLawValue{1, parameter_id(C::Value)};
const ParameterKey kLawCutoff{2, parameter_id(C::Cutoff)};

// Values fill the slots from 0 upwards; slots past the end of the list keep what the constructor
// gave them. Each value must already suit the bank's precision, as a binary64 value put in a
// binary32 bank ends the process.
MacroValues bank(ValuePrecision precision, std::initializer_list<MappingValue> values) {
  MacroValues m(precision);
  std::size_t i = 0;
  for (MappingValue v : values) m.set(i++, v);
  return m;
}

TEST(CompiledMacros, BuilderKeepsMacroOrderAndSortsRoutes) {
  ProgramBuilder builder = graph(mappings(ValuePrecision::Binary64));
  // The arguments are id, slot and initial value. Id 40 is declared first and must stay first
  // although 7 is smaller, so macros are not sorted by id or by slot.
  builder.macro(40, 5, MappingValue::binary64(0.25)).macro(7, 2, MappingValue::binary32(0.5f));
  builder.macro_route(40, kLawCutoff, MappingValue::binary64(3.0))
      .macro_route(40, {2, parameter_id(C::Resonance)}, MappingValue::binary64(2.0))
      .macro_route(40, kLawValue, MappingValue::binary64(1.0))
      .macro_route(40, kLawCutoff, MappingValue::binary64(4.0));
  const CompiledPatch patch = builder.build();
  ASSERT_EQ(patch.macros.size(), 2u);
  EXPECT_EQ(patch.macros[0].id, 40u);
  EXPECT_EQ(patch.macros[0].slot, 5);
  EXPECT_EQ(patch.macros[0].initial, MappingValue::binary64(0.25));
  EXPECT_EQ(patch.macros[1].id, 7u);
  EXPECT_EQ(patch.macros[1].initial, MappingValue::binary64(0.5));  // widened to the mapping precision
  const std::size_t cutoff = *parameter_slot(NodeKind{NodeType::Filter}, parameter_id(C::Cutoff));
  const std::size_t resonance = *parameter_slot(NodeKind{NodeType::Filter}, parameter_id(C::Resonance));
  // The expected list below puts cutoff before resonance, which holds only while the catalogue
  // orders the slots this way.
  ASSERT_LT(cutoff, resonance);
  std::vector<std::array<double, 3>> routes;
  // Flattened to node index, slot and depth so that one comparison covers both order and content.
  // Routes sort by node, then slot; the two cutoff routes tie and keep the order they were added,
  // 3.0 before 4.0.
  for (const CompiledMacroRoute& r : patch.macros[0].routes) {
    routes.push_back({static_cast<double>(r.node_index), static_cast<double>(r.parameter_slot), r.depth.value});
  }
  const std::vector<std::array<double, 3>> expected{
      {0, 0, 1.0}, {1, double(cutoff), 3.0}, {1, double(cutoff), 4.0}, {1, double(resonance), 2.0}};
  EXPECT_EQ(routes, expected);
  EXPECT_TRUE(patch.macros[1].routes.empty());
  // The bank has eight slots, 0 to 7, so slot 8 is refused. The second check routes from macro 9,
  // which was never declared.
  EXPECT_THROW(graph({}).macro(1, 8, MappingValue::binary32(0.0f)), base::InvariantFailure);
  EXPECT_THROW(graph({}).macro_route(9, kLawValue, MappingValue::binary32(1.0f)).build(), base::InvariantFailure);
}

TEST(ControlLaw, Binary64LawSumsExactProducts) {
  ProgramBuilder builder = graph(mappings(ValuePrecision::Binary64, ValuePrecision::Binary64));
  // Doubles near 1e6 lie about 1.16e-10 apart, so adding 1e-10 rounds to a whole step and
  // subtracting 1e6 again leaves about 1.16e-10. Only a sum that rounds once, at the end, gives
  // exactly 1e-10.
  const double depths[] = {1e6, 1e-10, -1e6};
  for (std::uint8_t m = 0; m < 3; ++m) {
    builder.macro(m, MappingValue::binary64(1.0)).macro_route(m, kLawValue, MappingValue::binary64(depths[m]));
  }
  const CompiledPatch patch = builder.build();
  const MacroValues macros = control_law::initial_macros(patch);
  const ParameterValue v = control_law::effective_value(patch, ParameterValue::binary64(0.0), macros, 48000.0f, 0, 0);
  EXPECT_EQ(v, ParameterValue::binary64(1e-10));
  EXPECT_NE((1e6 + 1e-10) - 1e6, 1e-10);  // what plain summation would give
  // A binary32 authored value rounds the sum.
  EXPECT_EQ(control_law::effective_value(patch, ParameterValue::binary32(0.0f), macros, 48000.0f, 0, 0),
            ParameterValue::binary32(1e-10f));
}

TEST(ControlLaw, DepthPrecisionFollowsTheLaw) {
  for (ValuePrecision law : {ValuePrecision::Binary32, ValuePrecision::Binary64}) {
    ProgramBuilder builder = graph(mappings(law, ValuePrecision::Binary64));
    // The bank is binary32 under the binary32 law, so the macro is too.
    builder.macro(0, MappingValue::binary32(1.0f)).macro_route(0, kLawValue, MappingValue::binary64(0.1));
    const CompiledPatch patch = builder.build();
    // With an authored value of 0 and a macro at 1, the result is the depth itself. The binary32
    // law rounds 0.1 to 0.1f first, and the binary64 result makes that rounding visible.
    const ParameterValue v = control_law::effective_value(patch, ParameterValue::binary64(0.0),
                                                          control_law::initial_macros(patch), 48000.0f, 0, 0);
    EXPECT_EQ(v, ParameterValue::binary64(law == ValuePrecision::Binary32 ? static_cast<double>(0.1f) : 0.1));
  }
}

TEST(ControlLaw, EveryMatchingRouteCountsAndOthersDoNot) {
  for (ValuePrecision law : {ValuePrecision::Binary32, ValuePrecision::Binary64}) {
    ProgramBuilder builder = graph(mappings(law));
    builder.macro(0, 2, MappingValue::binary32(0.5f)).macro(1, 6, MappingValue::binary32(0.25f));
    // Two routes from one macro to the same parameter both count; neither replaces the other.
    builder.macro_route(0, kLawValue, MappingValue::binary32(10.0f)).macro_route(0, kLawValue, MappingValue::binary32(6.0f));
    builder.macro_route(0, kLawCutoff, MappingValue::binary32(1000.0f));
    builder.macro_route(1, kLawValue, MappingValue::binary32(-4.0f));
    const CompiledPatch patch = builder.build();
    // The instrument's bank, not the patch's initial values, is what counts.
    const MacroValues macros = bank(law, {MappingValue::binary32(0.0f), MappingValue::binary32(0.0f),
                                          MappingValue::binary32(1.0f), MappingValue::binary32(0.0f),
                                          MappingValue::binary32(0.0f), MappingValue::binary32(0.0f),
                                          MappingValue::binary32(2.0f)});
    // Slot 2 holds 1 and slot 6 holds 2, so the sum is 1 + 10 + 6 - 2 * 4 = 9. The initial values
    // 0.5 and 0.25 would give 1 + 5 + 3 - 1 = 8, which tells the two sources apart.
    EXPECT_EQ(control_law::effective_value(patch, ParameterValue::binary32(1.0f), macros, 48000.0f, 0, 0),
              ParameterValue::binary32(1.0f + 10.0f + 6.0f - 8.0f));
    // The cap here is 14400, which is 0.45 of the 32000 rate passed in, so the result depends on
    // the rate as well as on the routes.
    const std::size_t cutoff = *parameter_slot(NodeKind{NodeType::Filter}, parameter_id(C::Cutoff));
    // 20000 + 1000 is held below the frequency cap of the rate.
    EXPECT_EQ(control_law::effective_value(patch, ParameterValue::binary32(20000.0f), macros, 32000.0f, 1, cutoff),
              ParameterValue::binary32(14400.0f));
  }
}

TEST(ControlLaw, ParameterWithoutRoutesIsItsAuthoredValueClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    ValuePrecision law;
    ParameterValue authored;
    ParameterValue expected;
  };
  // Value is limited to -1e6..1e6, and NaN becomes 0 rather than passing through. Each result
  // keeps the precision of its authored value, whichever law is in force.
  const Case cases[] = {
      {ValuePrecision::Binary32, ParameterValue::binary32(0.375f), ParameterValue::binary32(0.375f)},
      {ValuePrecision::Binary32, ParameterValue::binary32(3e6f), ParameterValue::binary32(1e6f)},
      {ValuePrecision::Binary32, ParameterValue::binary64(nan), ParameterValue::binary64(0.0)},
      {ValuePrecision::Binary64, ParameterValue::binary64(0.1), ParameterValue::binary64(0.1)},
      {ValuePrecision::Binary64, ParameterValue::binary64(-2e6), ParameterValue::binary64(-1e6)},
      {ValuePrecision::Binary64, ParameterValue::binary32(-0.5f), ParameterValue::binary32(-0.5f)},
  };
  for (const Case& c : cases) {
    ProgramBuilder builder = graph(mappings(c.law));
    // The only route goes to the filter's cutoff, so the constant's Value has none even though the
    // patch does have a macro.
    builder.macro(0, MappingValue::binary32(1.0f)).macro_route(0, kLawCutoff, MappingValue::binary32(5.0f));
    const CompiledPatch patch = builder.build();
    EXPECT_EQ(control_law::effective_value(patch, c.authored, control_law::initial_macros(patch), 48000.0f, 0, 0),
              c.expected)
        << c.authored.value;
  }
}

TEST(ControlLaw, ApplyAtReadsTheColumnAndAllocatesNothing) {
  for (ValuePrecision law : {ValuePrecision::Binary32, ValuePrecision::Binary64}) {
    ProgramBuilder builder = graph(mappings(law));
    builder.parameter(kLawValue, 2.0);
    builder.macro(0, MappingValue::binary32(0.5f)).macro_route(0, kLawValue, MappingValue::binary32(3.0f));
    const CompiledPatch patch = builder.build();
    std::vector<ParameterValueColumn> columns;
    // One column per node in patch order, so the first index given to apply_at is the node index.
    for (const CompiledNode& node : patch.nodes) columns.push_back(node.parameters);
    const MacroValues macros = control_law::initial_macros(patch);
    ParameterValue v{};
    {
      // Counting starts after the patch, columns and bank exist, so only the two calls in the loop
      // are measured. Each pass begins again from the column through apply_at, so v does not build
      // up.
      test_support::AllocationCounter allocations;
      for (int i = 0; i < 1000; ++i) {
        v = apply_at(columns, 0, 0, patch, macros, 48000.0f);
        v = control_law::effective_value(patch, v, macros, 48000.0f, 0, 0);
      }
      EXPECT_EQ(allocations.count(), 0u);
    }
    // The authored 2.0 comes from the column, and the macro adds 0.5 * 3.0, giving 3.5.
    EXPECT_EQ(apply_at(columns, 0, 0, patch, macros, 48000.0f), ParameterValue::binary32(3.5f));
    // There are three columns, so index 3 is one past the end; the constant has a single
    // parameter, so slot 1 is too. apply_at throws for these, while effective_value ends the
    // process.
    EXPECT_THROW((void)apply_at(columns, 3, 0, patch, macros, 48000.0f), base::InvariantFailure);
    EXPECT_THROW((void)apply_at(columns, 0, 1, patch, macros, 48000.0f), base::InvariantFailure);
  }
}

TEST(ControlLawDeathTest, BrokenInvariantsEndTheThread) {
  ProgramBuilder builder = graph(mappings(ValuePrecision::Binary64));
  builder.macro(0, MappingValue::binary32(1.0f)).macro_route(0, kLawValue, MappingValue::binary32(1.0f));
  CompiledPatch patch = builder.build();
  const MacroValues macros(ValuePrecision::Binary64);
  const ParameterValue zero = ParameterValue::binary32(0.0f);
  // EXPECT_DEATH runs the call in a child process and matches its error output, so the test itself
  // carries on to the next check.
  EXPECT_DEATH((void)control_law::effective_value(patch, zero, macros, 48000.0f, 3, 0),
               "control law node index within the patch");
  EXPECT_DEATH((void)control_law::effective_value(patch, zero, macros, 48000.0f, 0, 1),
               "control law parameter slot within its catalogue");
  // Set directly on the built patch because the builder refuses slot 8. It comes after the two
  // index checks so that those run on an intact patch.
  patch.macros[0].slot = 8;
  EXPECT_DEATH((void)control_law::effective_value(patch, zero, macros, 48000.0f, 0, 0),
               "macro index within the eight-slot bank");
  MacroValues narrow(ValuePrecision::Binary32);
  // The value 0.5 fits binary32 exactly, so it is the precision tag that is refused, not the
  // number. The message is matched as a regular expression, hence the escaped brackets.
  EXPECT_DEATH(narrow.set(0, MappingValue::binary64(0.5)),
               "assertion failed: matches!\\(value, MappingValue::Binary32\\(_\\)\\)");
}

}  // namespace
}  // namespace synth
