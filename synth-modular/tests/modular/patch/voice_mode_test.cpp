/*
 * Checks that taking a mono configuration with an invalid glide replaces it as a whole by the
 * fallback and reports true, while a valid one stays as it is. The remaining tests fix the limits
 * of glide values for each law and the polyphonic default.
 */
#include "synth/modular/patch/voice_mode.hpp"

#include <gtest/gtest.h>

namespace synth {
namespace {

TEST(VoiceMode, InvalidGlideFallsBackWhenAVoiceTakesIt) {
  // An exponential time of 0 is below the minimum of 0.01. The other fields all differ from the
  // fallback, so a partial replacement would show.
  MonoConfig config{glide_law::exponential({0.0f, 100.0f}), false, VelocityMode::FollowNote, GlideApplication::Always,
                    NotePriority::HighestKey};
  EXPECT_TRUE(voice_mode::take(config));
  EXPECT_EQ(config.priority, NotePriority::Last);
  EXPECT_TRUE(config.legato);
  EXPECT_EQ(config.velocity, VelocityMode::KeepInitial);
  EXPECT_EQ(config.glide_application, GlideApplication::OverlapOnly);
  EXPECT_EQ(config.glide.kind, GlideKind::Off);
}

TEST(VoiceMode, ValidConfigurationIsKeptAsItIs) {
  const MonoConfig valid{glide_law::linear({12.0f, 24.0f}), false, VelocityMode::FollowNote, GlideApplication::Always,
                         NotePriority::LowestKey};
  MonoConfig config = valid;
  EXPECT_FALSE(voice_mode::take(config));
  EXPECT_EQ(config, valid);
}

TEST(VoiceMode, RememberedGlideValuesAreTestedAsLaws) {
  EXPECT_TRUE(glide_law::validate(LinearGlideRates{0.0f, 1e9f}));
  // Linear rates may be zero, but not even slightly negative.
  EXPECT_FALSE(glide_law::validate(LinearGlideRates{-1e-30f, 1.0f}));
  EXPECT_TRUE(glide_law::validate(ExponentialGlideTimes{0.01f, 60000.0f}));
  EXPECT_FALSE(glide_law::validate(ExponentialGlideTimes{0.0099f, 1.0f}));
  EXPECT_EQ(glide_law::exponential({1.0f, 2.0f}), (GlideLaw{GlideKind::Exponential, 1.0f, 2.0f}));
}

TEST(VoiceMode, PlayModeDefaultsToPolyphonic) {
  EXPECT_FALSE(PlayMode{}.is_monophonic());
  EXPECT_EQ(PlayMode{}, PlayMode::polyphonic());
  EXPECT_TRUE(PlayMode::mono(kFallbackMonoConfig).is_monophonic());
}

}  // namespace
}  // namespace synth
