/*
 * Builds test data in layers: a document becomes a JSON value, that value goes into an envelope,
 * and the envelope text is written beside a marker in a session folder. The real encoders produce
 * these texts, so the files follow the format the service reads.
 */
#pragma once
// Shared pieces of the recovery tests: a fake clock, small documents and
// abandoned session folders written the way an earlier run leaves them.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "base/clock.hpp"
#include "engine/infra/recovery/records.hpp"
#include "engine/project_file/project_file.hpp"
#include "project_file/fixtures.hpp"
#include "preferences/temp_folder.hpp"

namespace recovery_test {

using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::write_file;

// Time starts at zero and moves only when a test sets it. The value is absolute, so it can also go
// back.
class FakeClock final : public base::Clock {
public:
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void set_ms(std::int64_t ms) { ns_ = ms * 1'000'000; }

private:
  // Atomic, so a test can move the time while another thread reads it.
  std::atomic<std::int64_t> ns_{0};
};

// A valid project that differs for every `marker`.
inline engine::domain::Document document(std::uint64_t marker, std::size_t library = 1) {
  engine::domain::Document d = project_file_test::rich_document();
  // Keeps the tempo between 30 and 240. It repeats every 211 markers (0 and 211 both give 30), so
  // the library names below are what tell such documents apart.
  d.bpm = static_cast<std::uint16_t>(30 + marker % 211);
  const auto entry = d.library.at(0);
  d.library.clear();
  for (std::size_t i = 0; i < library; ++i) {
    auto saved = entry;
    saved.id = i + 1;
    saved.name = "Shape " + std::to_string(marker) + "." + std::to_string(i);
    d.library.push_back(std::move(saved));
  }
  return d;
}

// Takes a raw JSON value, so a test can also store a document that the project encoder would not
// produce. The source stays unset.
inline std::string envelope_value_text(const std::string& id, std::uint64_t revision, std::uint64_t saved_at,
                                       json::Value doc) {
  engine::recovery::Envelope e;
  e.session_id = id;
  e.revision = revision;
  e.saved_at_unix_ms = saved_at;
  e.document = std::move(doc);
  return *engine::recovery::encode_envelope(e);
}

inline std::string envelope_text(const std::string& id, std::uint64_t revision, std::uint64_t saved_at,
                                 const engine::domain::Document& doc = document(1)) {
  return envelope_value_text(id, revision, saved_at, *engine::project_file::encode_value(doc));
}

inline std::string marker_text(const std::string& id, std::uint64_t through, engine::recovery::Disposition d) {
  return *engine::recovery::encode_marker(engine::recovery::Marker{1, id, through, d});
}

// A session folder of an ended run: unlocked lock file, snapshot and state.
inline std::filesystem::path make_session(const std::filesystem::path& root, const std::string& id,
                                          std::uint64_t revision, std::uint64_t saved_at) {
  const auto folder = root / id;
  std::filesystem::create_directories(folder);
  write_file(folder / "ownership.lock", "");
  write_file(folder / "snapshot.recovery.json", envelope_text(id, revision, saved_at));
  write_file(folder / "state.json", marker_text(id, revision, engine::recovery::Disposition::Unsaved));
  return folder;
}

} // namespace recovery_test
