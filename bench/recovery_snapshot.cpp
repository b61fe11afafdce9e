// bench-deps: tavrino-engine
// Recovery snapshots of a large project (64 steps, a library of 256 shapes):
// building the envelope text, writing it durably, reading and decoding it
// back, and one listing step over 32 abandoned sessions.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/fs.hpp"
#include "engine/infra/recovery/store.hpp"
#include "engine/project_file/project_file.hpp"
#include "support/large_document.hpp"

namespace {

using bench_support::large_document;

using engine::domain::Document;
namespace recovery = engine::recovery;
namespace store = engine::recovery::recovery_store;


// Times the life of a recovery snapshot: making its text, writing it, reading it back and listing
// many sessions. The cases that touch the disk work in a fresh temporary directory held by this
// class, which creates it on construction and deletes it with its contents on destruction, so each
// case starts from an empty directory. A shared helper fills a complete envelope around the
// encoded large document, and the stored files are prepared before the timed loops that read them.
class Folder {
public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrino-bench-XXXXXX").string();
    // A constructor has no result to return and the benchmarks cannot run without a directory, so
    // failure ends the process.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

recovery::Envelope envelope(const std::string& id) {
  recovery::Envelope e;
  e.session_id = id;
  // The same revision that the listing benchmark passes to the marker beside each snapshot.
  e.revision = 7;
  e.saved_at_unix_ms = recovery::unix_ms_now();
  e.source = recovery::stored_path("/home/user/songs/large.tavrino");
  e.document = *engine::project_file::encode_value(large_document());
  return e;
}

void BM_SnapshotText(benchmark::State& state) {
  const Document d = large_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The envelope is rebuilt on every pass, so the time covers turning the document into a value
    // as well as turning the envelope into text. Only building the document itself stays outside.
    recovery::Envelope e;
    e.session_id = "session-bench1";
    e.document = *engine::project_file::encode_value(d);
    auto text = recovery::encode_envelope(e);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotText)->Unit(benchmark::kMillisecond);

void BM_SnapshotWriteDurable(benchmark::State& state) {
  Folder folder;
  // Built once, so the loop measures the write alone. Each pass writes the same session into the
  // same folder.
  const recovery::Envelope e = envelope("session-bench1");
  for (auto _ : state) benchmark::DoNotOptimize(store::write_snapshot(folder.path(), e));
}
BENCHMARK(BM_SnapshotWriteDurable)->Unit(benchmark::kMillisecond);

void BM_SnapshotReadAndDecode(benchmark::State& state) {
  Folder folder;
  (void)store::write_snapshot(folder.path(), envelope("session-bench1"));
  for (auto _ : state) {
    auto snapshot = store::read_envelope(folder.path(), "session-bench1");
    // A failed read would otherwise be timed as a very fast one.
    if (!snapshot) state.SkipWithError(snapshot.error().c_str());
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_SnapshotReadAndDecode)->Unit(benchmark::kMillisecond);

void BM_ListingStepOf32Sessions(benchmark::State& state) {
  Folder root;
  for (int i = 0; i < 32; ++i) {
    // Starting at 1000 gives every id the same length, from session-b1000 to session-b1031. The id
    // also names the folder, so the sessions do not collide.
    const std::string id = "session-b" + std::to_string(1000 + i);
    const auto folder = root.path() / id;
    std::filesystem::create_directories(folder);
    (void)engine::fs::write_atomic(folder / "ownership.lock", "");
    (void)store::write_snapshot(folder, envelope(id));
    (void)store::write_marker(folder, id, recovery::kStateFile, 7, recovery::Disposition::Unsaved);
  }
  for (auto _ : state) {
    // The listing is made anew on each pass, so the time covers both finding the sessions and the
    // step over them.
    auto listing = store::list_sessions(root.path(), "");
    auto notes = store::listing_step(*listing);
    // Guards the figure: if any of the 32 prepared sessions were passed over, the loop would be
    // timing less work than its name promises.
    if (listing->candidates.size() != 32) state.SkipWithError("not every session was listed");
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(BM_ListingStepOf32Sessions)->Unit(benchmark::kMillisecond);

} // namespace
