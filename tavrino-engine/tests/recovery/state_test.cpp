#include <gtest/gtest.h>

#include <limits>

#include "engine/infra/recovery/state.hpp"
#include "recovery/fixture.hpp"
#include "recovery/signal.hpp"

namespace {

using namespace engine::recovery;
using namespace recovery_test;

TEST(RecoveryState, NumbersPublishesAndSettles) {
  TempFolder tmp;
  auto signal = std::make_shared<Signal>();
  RecoveryState state;
  state.start(tmp / "recovery", [signal] { signal->notify(); });
  ASSERT_NE(state.service(), nullptr);
  EXPECT_FALSE(state.start_message().has_value());

  ASSERT_TRUE(state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(state.revision(), 1u);
  ASSERT_TRUE(state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(state.revision(), 1u);
  ASSERT_TRUE(state.note_document(document(1), std::filesystem::path("/a.tavrino"), true));
  EXPECT_EQ(state.revision(), 2u);
  ASSERT_TRUE(state.note_document(document(2), std::filesystem::path("/a.tavrino"), true));
  EXPECT_EQ(state.revision(), 3u);
  EXPECT_EQ(state.service()->status().pending_revision, 3u);

  // Saved: the session is settled through the current revision, once.
  ASSERT_TRUE(state.note_document(document(2), std::filesystem::path("/a.tavrino"), false));
  ASSERT_TRUE(state.note_document(document(2), std::filesystem::path("/a.tavrino"), false));
  RecoveryService& service = *state.service();
  ASSERT_TRUE(signal->wait_for([&] { return service.status().settled_through == 3u; }));
  const auto status = service.status();
  EXPECT_FALSE(status.written_through.has_value());
  EXPECT_EQ(read_file(tmp / "recovery" / *status.session_id / "state.json"),
            marker_text(*status.session_id, 3, Disposition::Saved));
  EXPECT_TRUE(service.shutdown().has_value());
}

TEST(RecoveryState, FollowsTheEditingModel) {
  TempFolder tmp;
  auto signal = std::make_shared<Signal>();
  RecoveryState state;
  state.start(tmp / "recovery", [signal] { signal->notify(); });
  engine::domain::Model model;
  ASSERT_TRUE(model.open_document(document(1)));
  const std::optional<std::filesystem::path> path = std::filesystem::path("/songs/a.tavrino");
  ASSERT_TRUE(state.note_document(model, path));
  EXPECT_FALSE(state.service()->status().pending_revision.has_value());
  model.commit(document(2));
  ASSERT_TRUE(state.note_document(model, path));
  EXPECT_EQ(state.revision(), 2u);
  RecoveryService& service = *state.service();
  ASSERT_TRUE(signal->wait_for([&] { return service.status().written_through == 2u; }));
  const auto session = *service.status().session_id;
  auto snapshot = engine::recovery::recovery_store::read_envelope(tmp / "recovery" / session, session);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->document, document(2));
  EXPECT_EQ(snapshot->candidate.source, path);
  model.mark_saved(model.document());
  ASSERT_TRUE(state.note_document(model, path));
  ASSERT_TRUE(signal->wait_for([&] { return service.status().settled_through == 2u; }));
  EXPECT_TRUE(service.shutdown().has_value());
}

TEST(RecoveryState, RevisionsAreExhaustedInsteadOfWrapping) {
  RecoveryState state;
  state.start(std::unexpected(std::string(engine::paths::kNoLocalDataDirectory)), {});
  EXPECT_EQ(state.service(), nullptr);
  EXPECT_EQ(state.start_message(), std::string(engine::paths::kNoLocalDataDirectory));
  state.set_revision_for_testing(std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(state.note_document(document(2), std::nullopt, true).error(), kRevisionsExhausted);
  EXPECT_TRUE(state.note_document(document(1), std::nullopt, true).has_value());
}

} // namespace
