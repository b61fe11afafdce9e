// Committing a live replacement group on the render thread: 6 and 64
// guitar-string tracks, each with a note sounding, all replaced by one
// group whose old instruments become tails. Target: under 2 % of the
// 5.33 ms callback (107 us) at 64 members.
// bench-deps: synth-engine
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth/engine/replacement.hpp"
#include "synth/engine/replacement/preparation.hpp"

namespace {

using namespace synth;

InstrumentBuildRequest guitar(std::uint8_t key) {
  GuitarConfig config;
  config.open_key = key;
  InstrumentBuildRequest request;
  request.settings = config;
  return request;
}

void BM_CommitReplacement(benchmark::State& state) {
  const auto members = static_cast<std::size_t>(state.range(0));
  EngineSettings settings;
  std::vector<InstrumentBuildRequest> requests;
  for (std::size_t i = 0; i < members; ++i) {
    requests.push_back(guitar(static_cast<std::uint8_t>(40 + i % 24)));
    TrackSettings track;
    track.instrument = requests.back();
    settings.tracks.push_back(std::move(track));
  }
  auto enabled = SynthEngine::enable_track_replacement(build::build_engine(48000.0f, std::move(settings)),
                                                       members, 0.0f);
  if (!enabled) {
    state.SkipWithError("replacement could not be enabled");
    return;
  }
  SynthEngine engine = std::move(*enabled);
  const ReplacementPublisher publisher = *engine.replacement_publisher();
  std::vector<replacement::ReplacementRequestEntry> entries;
  for (std::size_t i = 0; i < members; ++i) entries.push_back({std::nullopt, &requests[i], i});
  auto prepared = replacement::prepare_instrument(publisher, 0, entries);
  if (!prepared) {
    state.SkipWithError("the group could not be prepared");
    return;
  }
  std::unique_ptr<ReplacementGroup> group = std::move(*prepared);

  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < members; ++i) {
      engine.dispatch_track_command(static_cast<std::uint8_t>(i), TrackCommand::note_on(52, 0.0f, 0.9f));
    }
    for (ReplacementMember& m : group->members) {
      m.admission = ReplacementMember::Admission::NotAdmitted;
      m.status = 15;
      m.error.reset();
    }
    (void)replacement::publish_group(*publisher.mailbox, std::move(group));
    state.ResumeTiming();

    benchmark::DoNotOptimize(commit_replacement(engine, nullptr, 256));

    state.PauseTiming();
    // Retire the tails at once so that the next group finds its slots; the
    // returned group holds the replaced strings and becomes the next one.
    for (EngineTrack& track : engine.tracks()) {
      for (auto& slot : track.tails) slot.reset();
    }
    auto back = publisher.mailbox->reclaim();
    if (!back) {
      state.SkipWithError("the group did not come back");
      return;
    }
    group = std::move(back->payload);
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(members) + " members");
}
BENCHMARK(BM_CommitReplacement)->Arg(6)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

