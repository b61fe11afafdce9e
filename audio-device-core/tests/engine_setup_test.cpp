// The synthesizer's engine set-up behind the output start, on the scripted
// backend: which construction the set-up chooses, what each one builds, the
// refusal texts the user reads, and the render-ahead handles of the running
// output.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/output/start.hpp"
#include "fakes.hpp"
#include "synth/factory/factory.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/output/prepare_scene.hpp"
#include "synth/output/prepared_output.hpp"

namespace {

using audio::AudioCoreError;
using audio::EngineBuild;
using audio::testing::FakeBackend;
using synth::output::EngineOutputSettings;

// Track s gets string s and open key 40 + 5 * s, so six tracks have the keys 40, 45, 50, 55, 60
// and 65. The key is narrowed to eight bits, which holds up to s = 43 (255) and would wrap from s
// = 44 on.
synth::EngineSettings setup_guitar_tracks(std::size_t count) {
  synth::EngineSettings config;
  for (std::size_t s = 0; s < count; ++s) {
    synth::GuitarConfig guitar;
    guitar.open_key = static_cast<std::uint8_t>(40 + 5 * s);
    guitar.string = static_cast<std::uint8_t>(s);
    synth::TrackSettings track;
    track.instrument.settings = guitar;
    track.has_notes = false;
    config.tracks.push_back(std::move(track));
  }
  return config;
}

// A replacement alone already moves the choice from the unlimited to the budgeted construction.
EngineOutputSettings setup_replacement_only() {
  EngineOutputSettings settings;
  settings.replacement = synth::ReplacementSettings{.tail_capacity = 8, .latency_reservation = 32.0f};
  return settings;
}

// Starts from the replacement settings because source programs without track replacements are
// refused at staging.
EngineOutputSettings setup_with_programs() {
  EngineOutputSettings settings = setup_replacement_only();
  settings.source_programs = synth::SourceCallbackLimits{.block_frames = 4096, .event_budget = 256, .loop_transitions = 8};
  return settings;
}

// Wraps any instrument request in a single track, so a test can vary the instrument and leave the
// rest alone.
synth::EngineSettings setup_one_track(synth::InstrumentBuildRequest request) {
  synth::EngineSettings config;
  synth::TrackSettings track;
  track.instrument = std::move(request);
  track.has_notes = false;
  config.tracks.push_back(std::move(track));
  return config;
}

// A sine into both outputs.
synth::ModularBuild setup_sine_patch() {
  // Node 1 is the oscillator and node 2 the output. Both cables leave port 0 of node 1 and end at
  // ports 0 and 1 of node 2, and output(2) must name a node that was added.
  synth::PatchBuilder patch;
  patch.node(1, synth::node_kind::oscillator(synth::Waveform::Sine));
  patch.node(2, synth::node_kind::plain(synth::NodeType::Output));
  patch.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  return synth::ModularBuild{std::make_shared<const synth::ModularPatch>(patch.build())};
}

// A patch that passes its schema but does not compile: its output node is missing.
synth::InstrumentBuildRequest setup_uncompilable_patch() {
  // Only node 1 is added while output(2) names a node that does not exist. build() still returns a
  // patch, so the refusal has to come later, from the start of the output.
  synth::PatchBuilder patch;
  patch.node(1, synth::node_kind::oscillator(synth::Waveform::Sine)).output(2);
  return {synth::ModularBuild{std::make_shared<const synth::ModularPatch>(patch.build())}};
}

// A fake device whose default format runs at `rate`.
std::shared_ptr<FakeBackend> setup_backend(std::uint32_t rate) {
  // The range reaches from 4000 to 192000 Hz so that the 7999 Hz of the refusal cases is a rate
  // the device offers, and the refusal comes from the set-up instead.
  auto backend = std::make_shared<FakeBackend>();
  backend->default_device = audio::testing::with_default({std::nullopt, rate, 2, audio::SampleFormat::F32},
                                                          {{2, 4000, 192000, std::nullopt, audio::SampleFormat::F32}});
  return backend;
}

// The prepared output's own record of the running output's engine side.
const synth::output::EngineTelemetry& setup_handles(const audio::DesktopOutput& output) {
  // The cast checks nothing at run time, so it is valid only for an output started with
  // EngineOutputSettings. The reference relies on the output's own shared pointer and must not be
  // used once the output has been closed.
  return *std::static_pointer_cast<synth::output::EngineTelemetry>(output.engine().handles);
}

TEST(EngineSetup, TheSceneFlagThenTheResolverThenTheBudgetSubsetChooseTheConstruction) {
  const dsp::ResourcePool pool({1 << 20, 64});
  EngineOutputSettings work_budget;
  // A default-constructed work budget is enough, as is a default-constructed route below: that the
  // option is present decides, not what it holds.
  work_budget.budget = synth::GraphWorkBudget{};
  EngineOutputSettings routed;
  routed.mpe_routes.push_back(synth::MpeInputRoute{});
  EngineOutputSettings unbudgeted;  // options outside the budget subset do not count
  unbudgeted.render_ahead = pcm::RenderAheadMode::ahead(64, 2);
  unbudgeted.command_recording = synth::output::CommandRecordingSettings{};
  // The rows that set several options give the precedence: replacement with a resolver yields
  // Resolved, and adding the scene flag to both yields Scene.
  const struct {
    EngineOutputSettings settings;
    bool resolver;
    bool scene;
    EngineBuild expected;
  } cases[] = {
      {{}, false, false, EngineBuild::Unlimited},
      {unbudgeted, false, false, EngineBuild::Unlimited},
      {setup_replacement_only(), false, false, EngineBuild::Budgeted},
      {work_budget, false, false, EngineBuild::Budgeted},
      {routed, false, false, EngineBuild::Budgeted},
      {{}, true, false, EngineBuild::Resolved},
      {setup_replacement_only(), true, false, EngineBuild::Resolved},
      {{}, false, true, EngineBuild::Scene},
      {setup_replacement_only(), true, true, EngineBuild::Scene},
  };
  for (const auto& c : cases) {
    // No output is started here, since the choice depends on the set-up alone.
    synth::output::EngineSetup setup{{}, c.settings, 0, c.resolver ? std::optional(pool) : std::nullopt, c.scene};
    EXPECT_EQ(audio::output::engine_build(setup), c.expected) << static_cast<int>(c.expected);
  }
}

TEST(EngineSetup, EachConstructionBuildsAtTheNegotiatedRate) {
  // Unlimited: no live replacement, so no source programs either.
  {
    auto output = audio::output::start_output(setup_backend(44100), {setup_guitar_tracks(2), {}, 1024},
                                              EngineOutputSettings{}, std::nullopt, false);
    ASSERT_TRUE(output) << display_text(output.error());
    // The device runs at 44100 while other tests use 48000, so a fixed rate in the set-up would
    // show up here.
    EXPECT_EQ(output->telemetry().sample_rate, 44100u);
    EXPECT_FALSE(setup_handles(*output).replacement);
    EXPECT_FALSE(setup_handles(*output).scene);
    EXPECT_EQ(output->source_controller(), nullptr);
    EXPECT_FALSE(output->poll_failure());
  }
  // Budgeted: live replacement, and the source-program controller over it.
  {
    auto output = audio::output::start_output(setup_backend(44100), {setup_guitar_tracks(6), {}, 1024},
                                              setup_with_programs(), std::nullopt, false);
    ASSERT_TRUE(output) << display_text(output.error());
    EXPECT_TRUE(setup_handles(*output).replacement);
    EXPECT_FALSE(setup_handles(*output).scene);
    ASSERT_NE(output->source_controller(), nullptr);
    EXPECT_EQ(output->source_controller()->state(), 0);
  }
  // Resolved: a modular track prepared for the pool is admitted against it,
  // and the set-up lets go of the pool's reference once the engine is built.
  {
    // Far larger than the pool of the refusal tests, 2^32 against 2^20 and 65536 against 64, which
    // leaves the admission room to succeed.
    const dsp::ResourcePool pool({std::uint64_t{1} << 32, 1u << 16});
    // The patch must be prepared for this same pool before the start. Staging refuses a track that
    // has not been admitted to the resolver's pool.
    auto prepared = synth::factory::prepare_for_pool(setup_sine_patch(), pool);
    ASSERT_TRUE(prepared);
    auto output = audio::output::start_output(setup_backend(44100), {setup_one_track({*prepared}), {}, 1024},
                                              setup_with_programs(), pool, false);
    ASSERT_TRUE(output) << display_text(output.error());
    EXPECT_TRUE(setup_handles(*output).replacement);
    EXPECT_FALSE(setup_handles(*output).setup.resolver);
    // The set-up no longer holds the pool, yet storage is still accounted to it while the engine
    // runs.
    EXPECT_NE(pool.retained(), dsp::StorageSize{});
    // Closing consumes the output. Afterwards the local pool must be the only reference, so a copy
    // left behind in the set-up or engine would make the count 2 or more. The prepared request is
    // still in scope at this point and is expected to hold no storage either.
    std::move(*output).close();
    EXPECT_EQ(pool.references(), 1u);
    EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  }
  // Through a scene prepared at the negotiated rate, kept beside the engine.
  {
    auto output = audio::output::start_output(setup_backend(44100), {setup_guitar_tracks(6), {}, 1024},
                                              setup_with_programs(), std::nullopt, true);
    ASSERT_TRUE(output) << display_text(output.error());
    const auto& scene = setup_handles(*output).scene;
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->sample_rate(), 44100u);
    // Prepares a scene without any output, from the same rate, tracks and budget settings. Equal
    // digests show that the way through the start arrives at the same scene.
    auto direct = synth::scene::prepare_scene(44100, setup_guitar_tracks(6),
                                              setup_with_programs().to_budget_settings());
    ASSERT_TRUE(direct);
    EXPECT_EQ(scene->digest(), direct->digest());
    EXPECT_TRUE(setup_handles(*output).replacement);
    EXPECT_NE(output->source_controller(), nullptr);
  }
}

TEST(EngineSetup, RefusalsReadAsInvalidInputThroughTheRealSetUp) {
  EngineOutputSettings unreplaced;
  // The replacement is left unset on purpose: this pairing is what staging has to refuse.
  unreplaced.source_programs = synth::SourceCallbackLimits{.block_frames = 4096, .event_budget = 256, .loop_transitions = 8};
  EngineOutputSettings scoped = setup_replacement_only();
  scoped.waveform = true;
  EngineOutputSettings prepared_twice = setup_replacement_only();
  // Asks for replacement again on top of the one already in the settings, which the last row
  // expects the prepared output to turn down.
  prepared_twice.prepare_replacement = true;
  const dsp::ResourcePool pool({1 << 20, 64});
  // Each row is labelled with the stage that should refuse it, and the text tells the stages
  // apart: 7999 Hz, one below the lower limit, reads differently for the output scope and for the
  // scene. The two resolver rows share a text because both fail on the same guitar track, which
  // has no storage layout to admit.
  const struct {
    const char* what;
    EngineOutputSettings settings;
    std::uint32_t rate;
    bool resolver;
    bool scene;
    std::string expected;
  } cases[] = {
      {"staging", unreplaced, 48000, false, false, "invalid input: source programs require track replacements"},
      {"output scope of the prepared output", scoped, 7999, false, false,
       "invalid input: output scope requires an 8..=384 kHz sample rate"},
      {"resolved build", setup_replacement_only(), 48000, true, false,
       "invalid input: this instrument has no admitted synthesis storage layout"},
      {"scene preparation", setup_replacement_only(), 7999, false, true,
       "invalid input: scene sample rate must be 8..=384kHz"},
      {"scene build against the resolver", setup_replacement_only(), 48000, true, true,
       "invalid input: this instrument has no admitted synthesis storage layout"},
      {"prepared output", prepared_twice, 48000, false, false,
       "invalid input: track replacement must be enabled before rendering, sounding notes or publishing telemetry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto backend = setup_backend(c.rate);
    auto output = audio::output::start_output(backend, {setup_guitar_tracks(1), {}, 1024}, c.settings,
                                              c.resolver ? std::optional(pool) : std::nullopt, c.scene);
    ASSERT_FALSE(output);
    EXPECT_EQ(display_text(output.error()), c.expected);
    // The fake counts a stream from its construction to its destruction, so zero means that the
    // refusal left nothing open on the device.
    EXPECT_EQ(backend->log->live_streams.load(), 0);
  }
  // Only the local pool remains: none of the refused starts kept its copy of the resolver.
  EXPECT_EQ(pool.references(), 1u);
}

TEST(EngineSetup, EveryConstructionRefusesWhatItCannotBuildWithTheAdmissionText) {
  const dsp::ResourcePool pool({1 << 20, 64});
  const std::string unbuildable = "invalid input: synthesis storage does not match a valid construction shape";
  const std::string unrecorded = "invalid input: sampler program without a recording to play";
  // Four constructions, each started with two broken tracks, give eight refusals. Three branches
  // share their texts, while the resolved one is refused earlier, at staging, and so reads
  // differently.
  const struct {
    EngineBuild build;
    EngineOutputSettings settings;
    bool resolver;
    bool scene;
    std::string patch_text;
    std::string sampler_text;
  } branches[] = {
      {EngineBuild::Unlimited, {}, false, false, unbuildable, unrecorded},
      {EngineBuild::Budgeted, setup_replacement_only(), false, false, unbuildable, unrecorded},
      // Staging checks every track's admission to the resolver's pool.
      {EngineBuild::Resolved, setup_replacement_only(), true, false,
       "invalid input: compiled patch and document have not been admitted to this resource pool",
       "invalid input: prepared source payloads have not been admitted to this resource pool"},
      {EngineBuild::Scene, setup_replacement_only(), false, true, unbuildable, unrecorded},
  };
  for (const auto& branch : branches) {
    SCOPED_TRACE(static_cast<int>(branch.build));
    // Lives for one round of the loop, so its reference to the pool is gone before the count at
    // the end of the test.
    const std::optional<dsp::ResourcePool> resolver = branch.resolver ? std::optional(pool) : std::nullopt;
    // Confirms first that these settings really lead to the construction named in the row. Without
    // this, a change in the choice could leave a construction untested while the texts still
    // match.
    const synth::output::EngineSetup chosen{{}, branch.settings, 0, resolver, branch.scene};
    ASSERT_EQ(audio::output::engine_build(chosen), branch.build);
    // The first track has a patch without its output node, the second a sampler program whose
    // recording is null.
    const std::pair<synth::InstrumentBuildRequest, std::string> tracks[] = {
        {setup_uncompilable_patch(), branch.patch_text},
        {{synth::SamplerBuild{{}, nullptr}}, branch.sampler_text},
    };
    for (const auto& [request, text] : tracks) {
      auto backend = setup_backend(48000);
      auto output = audio::output::start_output(backend, {setup_one_track(request), {}, 1024}, branch.settings,
                                                resolver, branch.scene);
      ASSERT_FALSE(output);
      EXPECT_EQ(display_text(output.error()), text);
      EXPECT_EQ(backend->log->live_streams.load(), 0);
    }
  }
  EXPECT_EQ(pool.references(), 1u);
}

// The source-program controller's view that notes, when the running output
// lets go of it, whether the render-ahead worker had been stopped by then.
class SetupWatchedController final : public audio::SourceProgramControl {
public:
  // The render-ahead block is reached through a second shared pointer because this object is made
  // during the start, before the test can get hold of the block. The test fills the inner pointer
  // afterwards, and the destructor sees it since both share the outer one.
  SetupWatchedController(synth::SourceProgramController controller, std::shared_ptr<std::vector<std::string>> order,
                         std::shared_ptr<std::shared_ptr<pcm::RenderAheadShared>> ahead)
      : controller_(std::move(controller)), order_(std::move(order)), ahead_(std::move(ahead)) {}
  ~SetupWatchedController() override {
    // An inner pointer that is still null counts as not stopped, so a controller destroyed before
    // the test has stored the block is noted as the wrong order.
    const bool stopped = *ahead_ && (*ahead_)->current_state() == pcm::RenderAheadState::Stopped;
    order_->push_back(stopped ? "controller after render-ahead stopped" : "controller while render-ahead runs");
  }
  std::uint8_t state() const noexcept override { return controller_.status()->state.load(); }

private:
  synth::SourceProgramController controller_;
  std::shared_ptr<std::vector<std::string>> order_;
  std::shared_ptr<std::shared_ptr<pcm::RenderAheadShared>> ahead_;
};

TEST(EngineSetup, ARenderAheadOutputIsWatchedAndStoppedFirstWithTheRealEngine) {
  EngineOutputSettings settings = setup_with_programs();
  settings.render_ahead = pcm::RenderAheadMode::ahead(256, 2);
  auto order = std::make_shared<std::vector<std::string>>();
  auto ahead = std::make_shared<std::shared_ptr<pcm::RenderAheadShared>>();
  auto backend = setup_backend(48000);
  // The last argument wraps the real controller in the watching one, whose destructor then notes
  // when the running output lets go of it.
  auto output = audio::output::start_output(
      backend, {setup_guitar_tracks(6), {}, 1024}, settings, std::nullopt, false,
      [order, ahead](synth::SourceProgramController controller) -> std::shared_ptr<audio::SourceProgramControl> {
        // The object is built in place and never copied or moved, so its destructor adds one entry
        // and no more.
        return std::make_shared<SetupWatchedController>(std::move(controller), order, ahead);
      });
  ASSERT_TRUE(output) << display_text(output.error());
  // The worker rendered its first window of the engine before the start
  // returned; the running output watches that worker's own block.
  ASSERT_TRUE(output->engine().render_ahead);
  *ahead = output->engine().render_ahead;
  EXPECT_EQ((*ahead)->current_state(), pcm::RenderAheadState::Ready);
  // 512 is 2 times 256, the amount set by ahead(256, 2). The check is a lower bound because the
  // worker may have produced more by now.
  EXPECT_GE((*ahead)->produced_frames.load(), 512u);
  EXPECT_FALSE(output->poll_failure());
  // A failed worker shows as the render-ahead failure.
  (*ahead)->state.store(static_cast<std::uint8_t>(pcm::RenderAheadState::Failed));
  // Polled twice because the failure is not used up by reading it: it is reported for as long as
  // the state says Failed.
  EXPECT_EQ(output->poll_failure(), "render-ahead source failed");
  EXPECT_EQ(output->poll_failure(), "render-ahead source failed");
  (*ahead)->state.store(static_cast<std::uint8_t>(pcm::RenderAheadState::Ready));
  // Closing joins the worker after the stream and before the controller.
  std::move(*output).close();
  EXPECT_EQ(backend->log->live_streams.load(), 0);
  // Comparing the whole list also shows that the controller was destroyed exactly once.
  EXPECT_EQ(*order, std::vector<std::string>{"controller after render-ahead stopped"});
  // The test's own shared pointer keeps the block readable after the output is gone.
  EXPECT_EQ((*ahead)->current_state(), pcm::RenderAheadState::Stopped);
}

} // namespace
