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
#include "preferences/temp_folder.hpp"

namespace recovery_test {

using engine_test::read_file;
using engine_test::TempFolder;
using engine_test::write_file;

class FakeClock final : public base::Clock {
public:
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void set_ms(std::int64_t ms) { ns_ = ms * 1'000'000; }

private:
  std::atomic<std::int64_t> ns_{0};
};

inline json::Value document(std::uint64_t marker) {
  json::Value d = json::Value::object();
  d["schema"] = std::uint64_t{3};
  d["tempo"] = std::uint64_t{96};
  d["title"] = "Étude " + std::to_string(marker);
  json::Value steps = json::Value::array();
  for (std::uint64_t i = 0; i < 3; ++i) steps.push_back(json::Value(marker * 10 + i));
  d["steps"] = std::move(steps);
  return d;
}

inline std::string envelope_text(const std::string& id, std::uint64_t revision, std::uint64_t saved_at,
                                 const json::Value& doc = document(1)) {
  engine::recovery::Envelope e;
  e.session_id = id;
  e.revision = revision;
  e.saved_at_unix_ms = saved_at;
  e.document = doc;
  return *engine::recovery::encode_envelope(e);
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
