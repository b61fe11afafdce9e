/*
 * Drives the utility node functions directly, with no surrounding graph. A UtilityState comes from
 * construct, which fixes the node type, the math operation and the curve; process or process_wide
 * then takes that state together with a control span, so gains and offsets come from the call
 * rather than from the state. The VCA curve is the exception: its amount and derived factor live
 * in the state, change through set_curve and travel between states with copy_from_checkpoint.
 * Floating-point results are compared exactly wherever EXPECT_EQ is used, so the order of rounding
 * counts.
 */
#include "synth/modular/nodes/state/utility.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace synth {
namespace {

// The result is in0 times c[0] times a level, where the level is in1 + c[1] held to 0..1 and then
// bent by the curve c[2]. For example, 0.8 * 1 * (0.25 + 0.25) = 0.4.
float vca_out(float in0, float in1, std::array<float, 3> c) {
  UtilityState state = utility_node::construct(NodeType::Vca, MathOperation::Add, c);
  const std::array<float, 2> in{in0, in1};
  std::array<float, 1> out{};
  utility_node::process(state, in, c, VoiceFrame{}, out);
  return out[0];
}

TEST(UtilityNode, VcaGainAndCurve) {
  EXPECT_EQ(vca_out(1.0f, 0.0f, {2.0f, -0.0f, 0.0f}), 0.0f);  // in1 + c1 = -0
  EXPECT_EQ(vca_out(0.5f, 1.5f, {2.0f, 0.0f, 0.0f}), 1.0f);   // full level
  EXPECT_EQ(vca_out(0.8f, 0.25f, {1.0f, 0.25f, 0.0f}), 0.4f); // half level
  const float curved = vca_out(1.0f, 0.5f, {2.0f, 0.0f, 8.0f});
  // Level 0.5 times curve 8 gives the 4.0. The quotient is rounded to float before the gain of 2
  // is applied, as the exact comparison needs.
  EXPECT_EQ(curved, static_cast<float>(std::expm1(4.0) / std::expm1(8.0)) * 2.0f);
  EXPECT_NEAR(curved / 2.0f, 0.0179862f, 1e-7f);
  // An infinite level gives silence; it is not clamped to full level.
  EXPECT_EQ(vca_out(1.0f, std::numeric_limits<float>::infinity(), {1.0f, 0.0f, 0.0f}), 0.0f);
}

TEST(UtilityNode, VcaCurveRule) {
  const std::array<float, 3> nan_curve{1.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()};
  UtilityState state = utility_node::construct(NodeType::Vca, MathOperation::Add, nan_curve);
  EXPECT_EQ(state.curve_amount, 0.0f);
  EXPECT_EQ(state.curve_factor, 0.0);
  // set_curve returns whether the held amount changed, which is why repeating the same value below
  // gives false. Amounts are held to 0..8, so 20 becomes 8 and -1 becomes 0.
  EXPECT_TRUE(utility_node::set_curve(state, 1e-6f));
  EXPECT_EQ(state.curve_factor, std::expm1(static_cast<double>(1e-6f)));  // small curves keep their precision
  EXPECT_FALSE(utility_node::set_curve(state, 1e-6f));
  EXPECT_TRUE(utility_node::set_curve(state, 20.0f));
  EXPECT_EQ(state.curve_amount, 8.0f);
  EXPECT_TRUE(utility_node::set_curve(state, -1.0f));
  EXPECT_EQ(state.curve_factor, 0.0);
}

// Scale 1 and offset 0 leave the bare result of the operation.
float math_out(MathOperation op, float a, float b) {
  const std::array<float, 2> c{1.0f, 0.0f};
  UtilityState state = utility_node::construct(NodeType::Math, op, c);
  const std::array<float, 2> in{a, b};
  std::array<float, 1> out{};
  utility_node::process(state, in, c, VoiceFrame{}, out);
  return out[0];
}

TEST(UtilityNode, MathOperations) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    MathOperation op;
    float a, b, result;
  };
  // Minimum and Maximum pass over a NaN operand and return the other one. Absolute ignores b, and
  // Clamp uses the magnitude of b as a symmetric bound, so 5 with b = -2 gives 2.
  const Case cases[] = {
      {MathOperation::Add, 1.5f, 2.0f, 3.5f},       {MathOperation::Subtract, 1.5f, 2.0f, -0.5f},
      {MathOperation::Multiply, 1.5f, 2.0f, 3.0f},  {MathOperation::Minimum, nan, 2.0f, 2.0f},
      {MathOperation::Minimum, 1.0f, 2.0f, 1.0f},   {MathOperation::Maximum, nan, -2.0f, -2.0f},
      {MathOperation::Absolute, -3.0f, 9.0f, 3.0f}, {MathOperation::Clamp, 5.0f, -2.0f, 2.0f},
      {MathOperation::Clamp, -5.0f, -2.0f, -2.0f},  {MathOperation::Clamp, 0.5f, -2.0f, 0.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(math_out(c.op, c.a, c.b), c.result) << static_cast<int>(c.op);

  // The scale comes before the offset: (1 + 2) * 2 + 0.5 = 6.5, where the other order would give
  // 7.
  const std::array<float, 2> c{2.0f, 0.5f};
  UtilityState state = utility_node::construct(NodeType::Math, MathOperation::Add, c);
  const std::array<float, 2> in{1.0f, 2.0f};
  std::array<float, 1> out{};
  utility_node::process(state, in, c, VoiceFrame{}, out);
  EXPECT_EQ(out[0], 6.5f);
}

TEST(UtilityNode, MixerOutputPerformanceConstant) {
  VoiceFrame frame{nullptr, 440.0f, 69.0f, 1.0f, 0.5f, 0.1f, 0.2f, 0.3f, 0.4f};
  std::array<float, 8> out{};

  const std::array<float, 4> gains{1.0f, -2.0f, 0.5f, 4.0f};
  UtilityState mixer = utility_node::construct(NodeType::Mixer, MathOperation::Add, gains);
  const std::array<float, 4> in{1.0f, 1.0f, 2.0f, 0.25f};
  // 1 * 1 + 1 * -2 + 2 * 0.5 + 0.25 * 4 = 1.
  utility_node::process(mixer, in, gains, frame, std::span<float>(out).first(1));
  EXPECT_EQ(out[0], 1.0f);

  // The controls are level and pan. Full right silences the left exactly and raises the right by
  // sqrt(2), while the centre position leaves both sides at plain level, 0.5 * 0.75 = 0.375.
  const std::array<float, 2> full_right{0.5f, 1.0f};
  UtilityState output = utility_node::construct(NodeType::Output, MathOperation::Add, full_right);
  const std::array<float, 2> stereo{0.75f, 0.75f};
  utility_node::process(output, stereo, full_right, frame, std::span<float>(out).first(2));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], (0.5f * 0.75f) * std::sqrt(2.0f));
  const std::array<float, 2> centre{0.5f, 0.0f};
  utility_node::process(output, stereo, centre, frame, std::span<float>(out).first(2));
  EXPECT_EQ(out[0], 0.375f);
  EXPECT_EQ(out[1], 0.375f);

  UtilityState performance = utility_node::construct(NodeType::Performance, MathOperation::Add, {});
  utility_node::process(performance, {}, {}, frame, out);
  EXPECT_EQ(out, (std::array<float, 8>{440.0f, 69.0f, 1.0f, 0.5f, 0.1f, 0.2f, 0.3f, 0.4f}));

  const std::array<float, 1> value{0.1f};
  UtilityState constant = utility_node::construct(NodeType::Constant, MathOperation::Add, value);
  utility_node::process(constant, {}, value, frame, std::span<float>(out).first(1));
  EXPECT_EQ(out[0], 0.1f);
}

TEST(UtilityNode, Binary64Forms) {
  WideVoiceFrame frame{nullptr, 440.0, 69.0, 1.0, 0.5, 0.1, 0.2, 0.3, 0.4};
  std::array<double, 8> out{};
  // One state serves both calls below: a float control widens to the exact value of 0.1f, while a
  // double control arrives as 0.1 without passing through binary32.
  UtilityState constant = utility_node::construct(NodeType::Constant, MathOperation::Add, std::array<float, 1>{0.1f});
  utility_node::process_wide(constant, {}, std::array<float, 1>{0.1f}, frame, std::span<double>(out).first(1));
  EXPECT_EQ(out[0], 0.100000001490116119384765625);
  utility_node::process_wide(constant, {}, std::array<double, 1>{0.1}, frame, std::span<double>(out).first(1));
  EXPECT_EQ(out[0], 0.1);

  UtilityState performance = utility_node::construct(NodeType::Performance, MathOperation::Add, {});
  utility_node::process_wide(performance, {}, std::span<const double>{}, frame, out);
  EXPECT_EQ(out, (std::array<double, 8>{440.0, 69.0, 1.0, 0.5, 0.1, 0.2, 0.3, 0.4}));

  const std::array<double, 3> vca_controls{1.0, 0.0, 8.0};
  UtilityState vca = utility_node::construct(NodeType::Vca, MathOperation::Add, std::array<float, 3>{1, 0, 8});
  utility_node::process_wide(vca, std::array<double, 2>{1.0, 0.5}, vca_controls, frame, std::span<double>(out).first(1));
  EXPECT_EQ(out[0], std::expm1(4.0) / std::expm1(8.0));

  // 5 is held to 2, then 2 * 1 + 0.1 = 2.1. The offset comes from these controls, since the state
  // was constructed with 0.
  const std::array<double, 2> math_controls{1.0, 0.1};
  UtilityState math = utility_node::construct(NodeType::Math, MathOperation::Clamp, std::array<float, 2>{1, 0});
  utility_node::process_wide(math, std::array<double, 2>{5.0, -2.0}, math_controls, frame, std::span<double>(out).first(1));
  EXPECT_EQ(out[0], 2.1);
}

TEST(UtilityNode, CheckpointCopyAndConstructionInvariants) {
  UtilityState live = utility_node::construct(NodeType::Vca, MathOperation::Add, std::array<float, 3>{1, 0, 0});
  const UtilityState twin = utility_node::construct(NodeType::Vca, MathOperation::Add, std::array<float, 3>{1, 0, 3});
  // Amount and factor must be copied as a pair, because the factor is derived from the amount.
  utility_node::copy_from_checkpoint(live, twin);
  EXPECT_EQ(live.curve_amount, 3.0f);
  EXPECT_EQ(live.curve_factor, twin.curve_factor);

  UtilityState mixer = utility_node::construct(NodeType::Mixer, MathOperation::Add, std::array<float, 4>{});
  const UtilityState math = utility_node::construct(NodeType::Math, MathOperation::Clamp, std::array<float, 2>{});
  // A checkpoint must come from the same kind of node; a mismatch aborts. EXPECT_DEATH runs the
  // statement in a child process, so the abort does not end the test.
  EXPECT_DEATH(utility_node::copy_from_checkpoint(mixer, math),
               "internal error: entered unreachable code: checkpoint utility kind");
  EXPECT_DEATH((void)utility_node::construct(NodeType::Noise, MathOperation::Add, std::array<float, 1>{}),
               "internal error: entered unreachable code: construction bound an ordinary utility node");
}

}  // namespace
}  // namespace synth
