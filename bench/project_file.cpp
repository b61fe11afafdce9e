// bench-deps: tavrino-engine
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "engine/infra/recovery/store.hpp"
#include "engine/project_file/project_file.hpp"
#include "support/large_document.hpp"

namespace {

namespace pf = engine::project_file;
using engine::domain::Document;

// Times the project text format in both directions and the saving of that text to disk, all on the
// same large document. Encoding and decoding report throughput in bytes of text, so the two can be
// compared directly. The save case encodes once up front and then measures only file work inside a
// temporary folder that it removes at the end.
void BM_Encode(benchmark::State& state) {
  const Document doc = bench_support::large_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = pf::encode(doc);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  // Encoded once outside the loop, so only the parsing is timed.
  const std::string text = *pf::encode(bench_support::large_document());
  for (auto _ : state) {
    auto doc = pf::decode(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// A save as the file worker makes it, into a folder of the temporary
// directory: the atomic replacement alone (0), or after the session's save
// record and with the temporary kept in the ledger (1).
void BM_SaveProject(benchmark::State& state) {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and holds the
  // real folder name only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrino-bench-save-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder = pattern;
  const std::string bytes = *pf::encode(bench_support::large_document());
  // The session folder and the ledger both lie inside the temporary folder, so the single removal
  // at the end takes them too.
  const engine::recovery::SessionFolder session{folder / "session-bench01", "session-bench01"};
  std::filesystem::create_directories(session.folder);
  const base::fs::TemporaryLedger ledger(folder / "temporaries.list");
  const bool recorded = state.range(0) != 0;
  for (auto _ : state) {
    if (recorded) (void)engine::recovery::recovery_store::write_save_record(session, 1, folder / "song.tavrino", bytes);
    auto saved = pf::write_atomic(folder / "song.tavrino", bytes, recorded ? &ledger : nullptr);
    // Marks the run as failed and lets the loop end by itself, so the cleanup below is still
    // reached.
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  // With an error code the removal reports failure without throwing, and a leftover folder does
  // not spoil the result.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_SaveProject)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

