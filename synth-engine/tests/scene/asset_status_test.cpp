/*
 * Pins down when a compiled patch counts as admitted to a pool. Each case gives asset_status a
 * patch, a pair of preparation identities and a pool number, and compares the whole answer, error
 * included. The sources of the installed assets are judged first, then both identities, which must
 * equal a pool other than 0.
 */
#include "synth/scene/asset_status.hpp"

#include <gtest/gtest.h>

#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/compiled_patch.hpp"

namespace synth::scene {
namespace {

// An arbitrary pool number other than 0; kPool + 1 stands for a different pool.
constexpr std::uint64_t kPool = 41;

// A patch with one installed spectrum and one installed sample, carrying
// the given sources.
CompiledPatch with_assets(std::uint64_t spectrum_source, std::uint64_t sample_source) {
  // The assets carry null content, since only their source numbers matter to these cases.
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
  b.spectrum(CompiledSpectrum{SpectrumId{1}, nullptr, spectrum_source});
  b.sample(CompiledSample{SampleId{1}, nullptr, sample_source, nullptr});
  return b.build();
}

TEST(SceneAssetStatus, AssetsFirstThenBothPreparationIdentities) {
  struct Case {
    const char* name;
    std::uint64_t spectrum, sample;
    ModularAdmission admission;
    std::uint64_t pool;
    std::expected<void, AdmissionError> expected;
  };
  const std::expected<void, AdmissionError> admitted{};
  const std::unexpected<AdmissionError> assets{AdmissionError::UnadmittedAssets{}};
  const std::unexpected<AdmissionError> preparation{AdmissionError::UnadmittedPreparation{}};
  // Most rows spoil one value of the admitted row. In the last one the sources equal the pool, 0
  // and 0, so the asset check passes and the preparation check has to refuse.
  const Case cases[] = {
      {"all admitted", kPool, kPool, {kPool, kPool}, kPool, admitted},
      {"one asset of another source, preparation right", kPool, kPool + 1, {kPool, kPool}, kPool, assets},
      {"an asset never installed", 0, kPool, {kPool, kPool}, kPool, assets},
      {"assets wrong and preparation wrong: assets first", kPool + 1, kPool, {0, 0}, kPool, assets},
      {"patch preparation identity 0", kPool, kPool, {0, kPool}, kPool, preparation},
      {"document preparation identity 0", kPool, kPool, {kPool, 0}, kPool, preparation},
      {"document admitted to another pool", kPool, kPool, {kPool, kPool + 1}, kPool, preparation},
      {"pool 0 never counts as admitted", 0, 0, {0, 0}, 0, preparation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asset_status(with_assets(c.spectrum, c.sample), c.admission, c.pool), c.expected);
  }
}

// With no assets there is no source to compare, so a wrong identity is reported as
// UnadmittedPreparation straight away.
TEST(SceneAssetStatus, APatchWithoutAssetsNeedsOnlyItsPreparation) {
  ProgramBuilder b;
  b.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
  const CompiledPatch plain = b.build();
  EXPECT_TRUE(asset_status(plain, {kPool, kPool}, kPool));
  EXPECT_EQ(asset_status(plain, {kPool, 0}, kPool), std::unexpected(AdmissionError(AdmissionError::UnadmittedPreparation{})));
}

}  // namespace
}  // namespace synth::scene
