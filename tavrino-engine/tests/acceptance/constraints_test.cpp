// The musical-constraint fixtures through the real search, model and renderer.
#include "engine/service/acceptance/constraints.hpp"

#include <gtest/gtest.h>

#include "../preferences/temp_folder.hpp"

namespace engine::acceptance::fixtures {
namespace {

TEST(MusicalConstraints, AllFourFixturesHold) {
  engine_test::TempFolder folder;
  auto receipt = run_musical_constraints(folder.path());
  ASSERT_TRUE(receipt) << receipt.error();
  const auto& drone = (*receipt)["pinnedNonchordOpen"];
  EXPECT_EQ(json::to_compact(drone.as_object().at("search").as_object().at("chosenFrets")),
            R"([{"Fret":2},{"Fret":4},{"Fret":4},{"Fret":3},"Open","Open"])");
  const auto& chosen = drone.as_object().at("search").as_object().at("chosenMidi").as_array();
  ASSERT_EQ(chosen.size(), 6u);
  EXPECT_EQ(chosen[4].as_uint(), 59u);
  EXPECT_EQ(chosen[5].as_uint(), 64u);
  const auto& custom = (*receipt)["customAbsoluteTuning"].as_object();
  EXPECT_EQ(json::to_compact(custom.at("realizedMidi")), "[64,40,55,55,59,64]");
  EXPECT_EQ(json::to_compact(custom.at("openMidi")), "[64,40,55,55,59,64]");
  const auto& open = (*receipt)["openD"]["search"]["options"].as_object();
  EXPECT_EQ(open.at("first").as_uint(), 0u);
  EXPECT_EQ(open.at("last").as_uint(), 0u);
  for (const json::Value& p : (*receipt)["rootless"]["search"]["chosenMidi"].as_array()) {
    if (!p.is_null()) EXPECT_NE(p.as_uint() % 12, 0u);
  }
  for (const char* file : {"open-d.tavrino", "pinned-open-drone.tavrino", "rootless-personal-shape.tavrino",
                           "custom-absolute-tuning.tavrino", "pinned-open-drone.wav", "rootless.trace.json",
                           "custom-absolute-tuning.wav"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / file)) << file;
  }
}

}  // namespace
}  // namespace engine::acceptance::fixtures
