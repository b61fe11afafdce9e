// Hostile controls (NaN, infinities, values far outside their ranges) reach
// every source kernel through the binary32 dispatcher: each sample is a
// finite value or a typed fault, never a stop, and nothing allocates.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth_test/sample_rate.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using synth_test::kRateF;

// Source of the random values. The seed is fixed, so a failure can be repeated, but the runs share
// one generator: adding, removing or reordering a run changes the values of those after it.
struct Hostile {
  std::mt19937 rng{2024};
  // Picks one of six cases with about equal chance, so roughly half of the controls are NaN or
  // infinite. The bounds of 1e30 keep the width of the range, 2e30, well inside binary32, as the
  // distribution requires.
  float control() {
    switch (rng() % 6) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      case 3: return 0.0f;
      case 4: return std::uniform_real_distribution<float>(-1e30f, 1e30f)(rng);
      default: return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
    }
  }
  // Inputs are other nodes' sanitised outputs.
  float input() { return std::uniform_real_distribution<float>(-1e6f, 1e6f)(rng); }
};

// Assembles the runtime record by hand, without a compiled patch. The control array gets its full
// size here, so the sample loop can overwrite it in place.
NodeRuntime hostile_runtime(NodeState state, std::size_t controls) {
  return NodeRuntime{{}, std::vector<float>(controls, 0.0f), {}, false, std::move(state), {}, std::nullopt};
}

// Draws new controls and inputs for each sample and renders it through the binary32 dispatcher.
// Faults are added to the caller's total and not judged here, while a non-finite output ends the
// run at once.
void run_hostile(NodeRuntime& node, std::size_t inputs, int samples, Hostile& h, int& faults) {
  std::vector<float> in(inputs);
  std::array<float, 1> out{};
  RenderWorkCounters work;
  // Created after the input vector, whose allocation would otherwise be counted.
  test_support::AllocationCounter counter;
  for (int n = 0; n < samples; ++n) {
    for (float& c : node.controls) c = h.control();
    for (float& v : in) v = h.input();
    // The third argument is true on samples 0, 3, 6 and so on, so both of its values meet hostile
    // controls.
    const DispatchStatus status = dispatch_node_f32(node, in, n % 3 == 0, {}, false, kRateF, out, {0, 1, &work});
    if (!status) ++faults;
    // Holds for faulted samples too: a fault does not excuse a NaN or an infinity in the output.
    ASSERT_TRUE(std::isfinite(out[0]));
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(SourceNodes, HostileControlsGiveFiniteSamplesWithoutAllocating) {
  Hostile h;
  int faults = 0;
  const ReconstructionTablesRef tables = *ReconstructionTablesRef::build(nullptr, base::CpuFeatures{});
  for (const PhaseSourceLaw law : {PhaseSourceLaw::LegacyPoint, PhaseSourceLaw::Reconstructed20}) {
    NodeRuntime fm = hostile_runtime(NodeState::fm_source(FmOperatorNode::construct(law, 0.0, kRateF, &tables)), 7);
    run_hostile(fm, 4, 3000, h, faults);
  }
  // Two levels with two frames each, all filled with finite constants, so a non-finite sample
  // could not originate in the wave data.
  std::vector<WavetableBankLevel> levels{{8.0f, {std::vector<float>(64, 0.5f), std::vector<float>(64, -1.0f)}},
                                         {2.0f, {std::vector<float>(16, 0.25f), std::vector<float>(16, 0.0f)}}};
  const auto bank = std::make_shared<const WavetableBank>(*WavetableBank::create(std::move(levels)));
  NodeRuntime wave = hostile_runtime(NodeState::wavetable(WavetableNode::construct(bank, 0.0, PhaseSourceLaw::LegacyPoint, kRateF, {})), 8);
  run_hostile(wave, 5, 3000, h, faults);
  // These kernels are held to more than a typed fault: they must render every sample. The total
  // keeps accumulating, so the check after the additive and morph runs covers these runs again.
  EXPECT_EQ(faults, 0);

  // The control count is 7 for the node plus 14 for each of the 4 partials, 63 in all. The morph
  // below has 4 more node controls and 2 partials, so 11 + 28 = 39.
  NodeRuntime additive = hostile_runtime(NodeState::partials(AdditiveNode::construct(4, kRateF, std::vector<float>(7 + 14 * 4, 1.0f))),
                                 7 + 14 * 4);
  run_hostile(additive, 5, 3000, h, faults);
  auto spectrum = std::make_shared<PreparedSpectrum>();
  spectrum->frames = {{{0.2, 0.1, 0.1, 0.5, 1.0f, 0.3f, 0.1f}, {0.1, 0.0, 0.0, 0.0, 2.0f, 0.1f, 0.0f}},
                      {{0.6, -0.3, 0.85, 0.0, 1.5f, 0.9f, 0.85f}, {0.0, 0.2, 0.25, 0.0, 2.0f, 0.2f, 0.25f}}};
  for (const SpectralInterpolation law : {SpectralInterpolation::Polar, SpectralInterpolation::Cartesian}) {
    NodeRuntime morph = hostile_runtime(NodeState::spectral_morph(SpectralMorphNode::construct(
                                    2, kRateF, std::vector<float>(11 + 28, 1.0f), spectrum, law)),
                                11 + 28);
    run_hostile(morph, 6, 3000, h, faults);
  }
  EXPECT_EQ(faults, 0);

  // The native operator through the binary64 dispatcher, on its binary64
  // controls.
  NodeRuntime native = hostile_runtime(NodeState::native_fm(NativeFmNode::construct(kRateF, 0.0, PhaseSourceLaw::Reconstructed20, &tables)), 7);
  // The wide dispatcher reads this array, so it is sized before counting starts and refilled in
  // place.
  native.wide_controls = std::vector<double>(7, 0.0);
  std::array<double, 4> in{};
  std::array<double, 1> out{};
  std::array<float, 4> si{};
  std::array<float, 1> so{};
  test_support::AllocationCounter counter;
  for (int n = 0; n < 3000; ++n) {
    for (double& c : native.wide_controls) c = h.control();
    for (double& v : in) v = h.input();
    // No fault is tolerated here, in contrast to the binary32 helper, which only counts them.
    ASSERT_TRUE(dispatch_node_wide(native, in, false, {}, false, kRateF, out, si, so, {}, true));
    ASSERT_TRUE(std::isfinite(out[0]));
  }
  EXPECT_EQ(counter.count(), 0u);
}

// The moment law may fault on hostile controls, but only with a typed fault.
TEST(SourceNodes, HostileControlsGiveTheMomentLawTypedFaults) {
  const synth_test::WavetableFixture fx = synth_test::WavetableFixture::build({32, 1, {synth_test::kThree}});
  const auto binding = std::make_shared<const WavetableRateBinding>(fx.binding_at(32.0 * 48000.0));
  const MomentBankEntry entry{binding, std::nullopt};
  const ReconstructionTablesRef tables = *ReconstructionTablesRef::build(nullptr, base::CpuFeatures{});
  const auto prefilter = std::make_shared<const PrefilterKernel>(PrefilterKernel::prepare());
  // No bank is passed; the waves come with the entry's binding instead. Tables, prefilter and
  // entry are handed over by address and have to live at least until construct returns.
  NodeRuntime wave = hostile_runtime(NodeState::wavetable(WavetableNode::construct(
                                 nullptr, 0.0, PhaseSourceLaw::Moment20, kRateF, {&tables, &prefilter, &entry, false})),
                             8);
  Hostile h;
  int faults = 0;
  run_hostile(wave, 5, 2, h, faults);
  // The number of faults is recorded and not checked, as either outcome is allowed. run_hostile
  // has already required finite output and no allocations.
  RecordProperty("moment_faults", faults);
}

}  // namespace
}  // namespace synth
