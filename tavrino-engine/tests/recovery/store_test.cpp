/*
 * Runs the recovery store against real temporary folders: bounded reads, session claims, markers,
 * snapshots, save records and the listing of sessions left by earlier runs. The fixture's
 * make_session lays out a session folder, tests then damage or extend it, and list_all drives the
 * listing to its end and gathers candidates and notes. Most checks come in pairs: what the call
 * reports, and that the bytes of refused files are unchanged. FIFOs, a socket and forked children
 * stand for entries that could block a reader and for writers that die halfway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "base/fs.hpp"
#include "engine/infra/recovery/store.hpp"
#include "recovery/fixture.hpp"

namespace {

using namespace engine::recovery;
namespace store = engine::recovery::recovery_store;
using namespace recovery_test;
using engine_test::temporary_files;

// Result of a complete listing; `steps` lets a test check that the work was split up.
struct Listed {
  std::vector<RecoveryCandidate> candidates;
  std::vector<std::string> notes;
  int steps = 0;
};

// Runs a listing until it reports itself finished. `own` names the running session, which is left
// out; the default leaves out none.
Listed list_all(const std::filesystem::path& root, const std::string& own = "") {
  Listed out;
  auto listing = store::list_sessions(root, own);
  EXPECT_TRUE(listing.has_value());
  while (!listing->finished) {
    // Each step returns its own notes, so they are joined here in the order they arrive.
    auto notes = store::listing_step(*listing);
    for (const auto& n : notes.entries()) out.notes.push_back(n);
    ++out.steps;
  }
  out.candidates = listing->candidates;
  return out;
}

// Keeps the listing's order, so a test can compare the order as well as the set.
std::vector<std::string> ids(const Listed& l) {
  std::vector<std::string> out;
  for (const auto& c : l.candidates) out.push_back(c.session_id);
  return out;
}

TEST(RecoveryStore, ReadBoundedRefusesEverythingButRegularFilesWithoutBlocking) {
  TempFolder tmp;
  const auto fifo = tmp / "fifo";
  // No process ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = tmp / "sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding is what creates the socket's entry in the folder; the descriptor stays open until the
  // loop below is done.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_directory(tmp / "dir");
  write_file(tmp / "file", "abc");
  std::filesystem::create_symlink(tmp / "file", tmp / "link");
  std::filesystem::create_symlink(tmp / "fifo", tmp / "fifo-link");
  std::filesystem::create_symlink(tmp / "absent", tmp / "dangling");
  // Links are judged by their target, so a link to a FIFO fails like the FIFO. /dev/zero never
  // ends, so it must be refused by its type and not by reading up to the limit.
  for (const auto& p : {fifo, sock, tmp / "dir", tmp / "fifo-link", tmp / "dangling", std::filesystem::path("/dev/zero")}) {
    auto got = store::read_bounded(p, 100);
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error(), "Recovery entry '" + p.string() + "' is not a regular file; it was preserved");
  }
  ::close(fd);
  // The limit is inclusive: three bytes pass with a limit of 3 and fail with 2.
  EXPECT_EQ(*store::read_bounded(tmp / "file", 3), "abc");
  EXPECT_EQ(*store::read_bounded(tmp / "link", 3), "abc");
  EXPECT_EQ(store::read_bounded(tmp / "file", 2).error(),
            "Recovery entry '" + (tmp / "file").string() + "' exceeds its size limit; it was preserved");
  // A missing entry gives the system's error, unlike the dangling link above, which exists as an
  // entry and counts as not regular.
  EXPECT_TRUE(store::read_bounded(tmp / "missing", 2).error().starts_with("No such file or directory"));
}

TEST(RecoveryStore, MarkerReadIsBoundedTo16KiB) {
  TempFolder tmp;
  const std::string id = "session-abc123";
  std::string text = marker_text(id, 4, Disposition::Saved);
  // Pads the marker with blanks to exactly the limit. Blanks after a JSON value are legal, so it
  // must still parse; one more blank must be refused for size.
  text.append(kMarkerLimit - text.size(), ' ');
  write_file(tmp / "state.json", text);
  EXPECT_EQ(store::read_marker(tmp / "state.json", id)->through_revision, 4u);
  write_file(tmp / "state.json", text + " ");
  EXPECT_EQ(store::read_marker(tmp / "state.json", id).error(),
            "Recovery entry '" + (tmp / "state.json").string() + "' exceeds its size limit; it was preserved");
}

TEST(RecoveryStore, CreateSessionWritesCompactMarkerAndHoldsTheLock) {
  TempFolder tmp;
  // Neither `a` nor `recovery` exists yet, so creating the session must also create its parent
  // folders.
  const auto root = tmp / "a" / "recovery";
  auto claim = store::create_session(root);
  ASSERT_TRUE(claim.has_value()) << claim.error();
  // Eight characters for "session-" and six more, as in "session-abc123".
  EXPECT_EQ(claim->identity.size(), 14u);
  EXPECT_TRUE(is_valid_identity(claim->identity));
  // Compared byte for byte: no blanks, a fixed key order, and a new session that is settled
  // through 0.
  EXPECT_EQ(read_file(claim->folder / "state.json"),
            R"({"schema":1,"session_id":")" + claim->identity +
                R"(","through_revision":0,"disposition":"Unsaved"})");
  // The file stays empty: ownership is the lock held on it, not anything written in it.
  EXPECT_EQ(std::filesystem::file_size(claim->folder / "ownership.lock"), 0u);
  // A second descriptor in this same process is refused like another process.
  EXPECT_TRUE(std::holds_alternative<ClaimLocked>(store::claim_ownership(root, claim->identity)));
  // Copied first, because the claim is moved away and destroyed on the next line, which releases
  // the lock.
  const std::string id = claim->identity;
  { auto dropped = std::move(*claim); }
  auto again = store::claim_ownership(root, id);
  ASSERT_TRUE(std::holds_alternative<SessionClaim>(again));
  // The new claim in `again` is still alive, so the session is locked once more.
  EXPECT_TRUE(std::holds_alternative<ClaimLocked>(store::claim_ownership(root, id)));
}

TEST(RecoveryStore, ClaimRefusals) {
  TempFolder tmp;
  std::filesystem::create_directories(tmp / "session-nolock");
  std::filesystem::create_directories(tmp / "session-dirlock" / "ownership.lock");
  std::filesystem::create_directories(tmp / "session-fifo");
  ASSERT_EQ(::mkfifo((tmp / "session-fifo" / "ownership.lock").c_str(), 0600), 0);
  write_file(tmp / "session-file", "");
  // Gives the refusal's message, or a fixed text for another outcome, so that a wrong result shows
  // up as a plain text mismatch.
  auto refused = [&](std::string_view name) {
    auto r = store::claim_ownership(tmp.path(), name);
    return std::holds_alternative<ClaimRefused>(r) ? std::get<ClaimRefused>(r).message : std::string("(not refused)");
  };
  // No such folder exists here, yet the answer is about the name and not about a missing entry.
  EXPECT_EQ(refused("session- x"), kInvalidIdentity);
  EXPECT_EQ(refused("session-file"), kSessionNotDirectory);
  EXPECT_EQ(refused("session-dirlock"), kOwnershipNotRegular);
  EXPECT_EQ(refused("session-fifo"), kOwnershipNotRegular);
  // Claiming never creates a missing lock file; only a session that already has one can be
  // claimed.
  EXPECT_TRUE(refused("session-nolock").starts_with("No such file or directory")) << refused("session-nolock");
}

TEST(RecoveryStore, RootThatIsALinkIsRefused) {
  TempFolder tmp;
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "root");
  // The link leads to a proper directory and is refused all the same; the empty target shows that
  // nothing was created through it.
  EXPECT_EQ(store::create_session(tmp / "root").error(), kRootNotDirectory);
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "real"));
}

TEST(RecoveryStore, MarkersNeverMoveBackwardsAndForeignOnesStay) {
  TempFolder tmp;
  const std::string id = "session-abc123";
  ASSERT_TRUE(store::write_marker(tmp.path(), id, kStateFile, 5, Disposition::Unsaved));
  // Going back from 5 to 3 succeeds as a call but leaves the file as it was. At an equal revision,
  // as in the next write, the new disposition replaces the old one.
  ASSERT_TRUE(store::write_marker(tmp.path(), id, kStateFile, 3, Disposition::Saved));
  EXPECT_EQ(read_file(tmp / "state.json"), marker_text(id, 5, Disposition::Unsaved));
  ASSERT_TRUE(store::write_marker(tmp.path(), id, kStateFile, 5, Disposition::Saved));
  EXPECT_EQ(read_file(tmp / "state.json"), marker_text(id, 5, Disposition::Saved));

  const std::string foreign = marker_text("session-other1", 1, Disposition::Unsaved);
  write_file(tmp / "dismissed.json", foreign);
  // The file names another session, so even the higher revision 9 may not overwrite it.
  EXPECT_EQ(store::write_marker(tmp.path(), id, kDismissedFile, 9, Disposition::Discarded).error(),
            "Unsupported or mismatched recovery state '" + (tmp / "dismissed.json").string() + "'; file preserved");
  EXPECT_EQ(read_file(tmp / "dismissed.json"), foreign);
}

TEST(RecoveryStore, SnapshotDecodingErrorsArePreserved) {
  TempFolder tmp;
  const std::string id = "session-abc123";
  // Only the project's schema number is altered. The envelope around it stays valid, so the error
  // must come from decoding the document and be wrapped with the snapshot's path.
  json::Value doc = *engine::project_file::encode_value(document(1));
  doc["schema"] = std::uint64_t{7};
  write_file(tmp / "snapshot.recovery.json", envelope_value_text(id, 1, 2, doc));
  const auto path = (tmp / "snapshot.recovery.json").string();
  EXPECT_EQ(store::read_envelope(tmp.path(), id).error(),
            "Recovery snapshot '" + path + "': Unsupported project schema 7; file preserved");
  // One byte over the limit. The size error, not a parse error, is expected although blanks are no
  // JSON either.
  const std::string oversize(kSnapshotLimit + 1, ' ');
  write_file(tmp / "snapshot.recovery.json", oversize);
  EXPECT_EQ(store::read_envelope(tmp.path(), id).error(),
            "Recovery entry '" + path + "' exceeds its size limit; it was preserved");
  EXPECT_EQ(read_file(tmp / "snapshot.recovery.json"), oversize);
}

TEST(RecoveryStore, OversizedSnapshotKeepsThePreviousOne) {
  TempFolder tmp;
  Envelope e;
  e.session_id = "session-abc123";
  e.revision = 1;
  e.document = *engine::project_file::encode_value(document(1));
  ASSERT_TRUE(store::write_snapshot(tmp.path(), e));
  const std::string first = read_file(tmp / "snapshot.recovery.json");
  e.revision = 2;
  // The padding alone fills the limit, so the encoded envelope is certain to exceed it.
  e.document["padding"] = std::string(kSnapshotLimit, 'x');
  EXPECT_EQ(store::write_snapshot(tmp.path(), e).error(), kRecordTooLarge);
  EXPECT_EQ(read_file(tmp / "snapshot.recovery.json"), first);
  // The refused write leaves no temporary behind, and the first snapshot still decodes as revision
  // 1.
  EXPECT_EQ(temporary_files(tmp.path()), 0);
  EXPECT_EQ(store::read_envelope(tmp.path(), "session-abc123")->candidate.revision, 1u);
}

TEST(RecoveryListing, SettlingMarkersDecideWhatIsOffered) {
  TempFolder tmp;
  const auto root = tmp.path();
  // Saved through 9: snapshot 9 is settled, snapshot 10 is not.
  write_file(make_session(root, "session-saved9", 9, 100) / "state.json", marker_text("session-saved9", 9, Disposition::Saved));
  // The marker settles through 9 and the snapshot is 10, so one revision of unsaved work remains
  // and is offered.
  write_file(make_session(root, "session-save10", 10, 100) / "state.json", marker_text("session-save10", 9, Disposition::Saved));
  // A garbage state.json never hides a snapshot.
  write_file(make_session(root, "session-garbag", 3, 90) / "state.json", "garbage");
  // Dismissed at or above the snapshot: never offered, whatever state.json says.
  const auto dismissed = make_session(root, "session-dismis", 4, 80);
  // The dismissal covers 4, the snapshot's own revision, which is enough; state.json alone would
  // have left it on offer.
  write_file(dismissed / "dismissed.json", marker_text("session-dismis", 4, Disposition::Discarded));
  // Saved in state.json but an unreadable dismissal: offered.
  const auto both = make_session(root, "session-bothxx", 2, 70);
  write_file(both / "state.json", marker_text("session-bothxx", 2, Disposition::Saved));
  // A damaged dismissal outweighs the valid Saved marker beside it: when in doubt the work is
  // offered.
  write_file(both / "dismissed.json", "{");
  // Names: one letter is fine; a capital S and a blank are not.
  make_session(root, "session-q", 1, 60);
  make_session(root, "Session-abc123", 1, 50);
  make_session(root, "session- x", 1, 50);
  make_session(root, "session-" + std::string(80, 'z'), 1, 50);
  std::filesystem::create_directories(root / "session-nolock");
  // A session with a lock but no snapshot has nothing to offer and adds no note.
  std::filesystem::create_directories(root / "session-nosnap");
  write_file(root / "session-nosnap" / "ownership.lock", "");
  // A FIFO in place of a snapshot is refused without blocking.
  const auto fifo = root / "session-fifoxx";
  std::filesystem::create_directories(fifo);
  write_file(fifo / "ownership.lock", "");
  ASSERT_EQ(::mkfifo((fifo / "snapshot.recovery.json").c_str(), 0600), 0);
  // This run's own session is never listed.
  make_session(root, "session-myself", 1, 999);

  // The own session has the latest save time, 999, and would lead the list if it were not left
  // out.
  const Listed l = list_all(root, "session-myself");
  // Newest save first: times 100, 90, 70 and 60. The dismissed session, at 80, is absent.
  EXPECT_EQ(ids(l), (std::vector<std::string>{"session-save10", "session-garbag", "session-bothxx", "session-q"}));
  auto has_note = [&](const std::string& want) {
    return std::find(l.notes.begin(), l.notes.end(), want) != l.notes.end();
  };
  auto note_starting = [&](const std::string& prefix) {
    return std::any_of(l.notes.begin(), l.notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  };
  EXPECT_TRUE(note_starting("Unreadable recovery state '" + (root / "session-garbag" / "state.json").string() + "': "));
  EXPECT_TRUE(note_starting("Unreadable recovery state '" + (both / "dismissed.json").string() + "': "));
  // Three of the folders above have bad names, but only two are reported; the other is passed over
  // without a note.
  EXPECT_EQ(std::count(l.notes.begin(), l.notes.end(), std::string(kInvalidIdentity)), 2);
  EXPECT_TRUE(note_starting("No such file or directory (os error 2) at path \"" +
                            (root / "session-nolock" / "ownership.lock").string()));
  EXPECT_TRUE(has_note("Recovery entry '" + (fifo / "snapshot.recovery.json").string() +
                       "' is not a regular file; it was preserved"));
  // Two unreadable markers, two bad names, one missing lock and one FIFO make six, so no other
  // session added a note.
  EXPECT_EQ(l.notes.size(), 6u);
  // Listing leaves no session locked.
  EXPECT_TRUE(std::holds_alternative<SessionClaim>(store::claim_ownership(root, "session-save10")));
}

// A session of an ended run whose snapshot names `source` as its project.
std::filesystem::path make_session_of(const std::filesystem::path& root, const std::string& id,
                                      const std::filesystem::path& source,
                                      const engine::domain::Document& doc) {
  // make_session supplies the lock and the marker. Its snapshot is then replaced by one with the
  // same revision and time that also names a project file.
  const auto folder = make_session(root, id, 4, 100);
  Envelope e;
  e.session_id = id;
  e.revision = 4;
  e.saved_at_unix_ms = 100;
  e.source = stored_path(source);
  e.document = *engine::project_file::encode_value(doc);
  write_file(folder / "snapshot.recovery.json", *encode_envelope(e));
  return folder;
}

// A snapshot whose project file already holds exactly its document (the
// program ended after the save and before the marker) is settled as saved
// and not offered; any other project file, or none, leaves it offered.
TEST(RecoveryListing, ASnapshotTheProjectFileHoldsIsSettledNotOffered) {
  TempFolder tmp;
  const auto root = tmp / "root";
  const auto snapshot_doc = document(7);
  // Holds the snapshot's own document, so a session pointing here has no unsaved work.
  ASSERT_TRUE(engine::project_file::save(tmp / "same.tavrino", snapshot_doc));
  ASSERT_TRUE(engine::project_file::save(tmp / "older.tavrino", document(6)));
  write_file(tmp / "garbage.tavrino", "{");
  // A project path can also lead to a FIFO; the listing must neither block on it nor take it for a
  // saved file.
  ASSERT_EQ(::mkfifo((tmp / "pipe.tavrino").c_str(), 0600), 0);
  const auto saved = make_session_of(root, "session-saved1", tmp / "same.tavrino", snapshot_doc);
  make_session_of(root, "session-older1", tmp / "older.tavrino", snapshot_doc);
  make_session_of(root, "session-gone01", tmp / "missing.tavrino", snapshot_doc);
  make_session_of(root, "session-garbg1", tmp / "garbage.tavrino", snapshot_doc);
  make_session_of(root, "session-pipe01", tmp / "pipe.tavrino", snapshot_doc);
  // An unreadable marker never hides a snapshot, even one the file holds.
  const auto damaged = make_session_of(root, "session-damag1", tmp / "same.tavrino", snapshot_doc);
  write_file(damaged / "state.json", "garbage");

  Listed l = list_all(root);
  std::vector<std::string> offered = ids(l);
  // Sorted because this test checks which sessions are offered, not their order.
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"session-damag1", "session-garbg1", "session-gone01",
                                               "session-older1", "session-pipe01"}));
  // The listing itself wrote this marker: Saved through 4, the revision of the snapshot it
  // compared.
  EXPECT_EQ(read_file(saved / "state.json"), marker_text("session-saved1", 4, Disposition::Saved));
  EXPECT_EQ(read_file(damaged / "state.json"), "garbage");
  EXPECT_EQ(read_file(tmp / "garbage.tavrino"), "{");
  // Settled for good: the next listing does not need the project file.
  std::filesystem::remove(tmp / "same.tavrino");
  // The project file is gone, so only the marker from the first listing can keep the session off
  // the list.
  l = list_all(root);
  EXPECT_EQ(std::count_if(l.candidates.begin(), l.candidates.end(),
                          [](const RecoveryCandidate& c) { return c.session_id == "session-saved1"; }),
            0);
}

// A session whose last save recorded what it wrote is settled as saved only
// when the project file holds exactly those bytes and the save is no older
// than the snapshot; in every other case the snapshot is offered, so that
// work that exists only there is never hidden.
TEST(RecoveryListing, ASaveRecordSettlesASessionOnlyWhenItsFileHoldsTheNewerWork) {
  TempFolder tmp;
  const auto root = tmp / "root";
  // Three states of one project: 6 is older than the snapshot, 7 is the snapshot and 8 is newer.
  const auto snapshot_doc = document(7); // the snapshot: revision 4
  const std::string newer = *engine::project_file::encode(document(8));
  const std::string older = *engine::project_file::encode(document(6));
  ASSERT_EQ(::mkfifo((tmp / "pipe.tavrino").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::uint64_t save_revision; // what the save recorded
    std::string recorded;        // the bytes it wrote
    std::optional<std::string> on_disk; // what the project file holds now (none: no regular file)
    bool offered;
  };
  // With the snapshot at revision 4, a save at 5 covers it and a save at 3 does not, even though
  // its file matches. In "killed" the record was written but the project file still holds an
  // earlier document, so the recorded bytes are not there.
  const Row rows[] = {
      {"newer", 5, newer, newer, false},
      {"older", 3, older, older, true},
      {"missing", 5, newer, std::nullopt, true},
      {"unreadable", 5, newer, std::nullopt, true},
      {"other", 5, newer, *engine::project_file::encode(document(9)), true},
      {"killed", 5, newer, *engine::project_file::encode(document(2)), true},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    const std::string id = std::string("session-") + row.name;
    // The unreadable row points at the FIFO, which exists but cannot be read as a file; the others
    // get a project file named after the row.
    const auto project = std::string(row.name) == "unreadable" ? tmp / "pipe.tavrino" : tmp / (std::string(row.name) + ".tavrino");
    if (row.on_disk) write_file(project, *row.on_disk);
    const auto folder = make_session_of(root, id, project, snapshot_doc);
    ASSERT_TRUE(store::write_save_record(SessionFolder{folder, id}, row.save_revision, project, row.recorded));
    if (row.offered) expected.push_back(id);
  }
  // An untitled document saved under a new name: its snapshot has no project file.
  write_file(tmp / "untitled.tavrino", newer);
  const auto untitled = make_session(root, "session-untitled", 4, 100);
  // Only the save record can lead to the project file here, so settling this session shows that
  // the record's own path is used.
  ASSERT_TRUE(store::write_save_record(SessionFolder{untitled, "session-untitled"}, 5, tmp / "untitled.tavrino", newer));
  // The record of another session, a damaged record and an unreadable marker
  // prove nothing, even beside a project file that holds the saved bytes.
  write_file(tmp / "proven.tavrino", newer);
  const auto copied = make_session_of(root, "session-copied", tmp / "proven.tavrino", snapshot_doc);
  ASSERT_TRUE(store::write_save_record(SessionFolder{tmp / "root" / "session-newer", "session-newer"}, 5,
                                       tmp / "newer.tavrino", newer));
  // A valid record in the wrong folder: it names session-newer, so it may not settle
  // session-copied.
  std::filesystem::copy_file(root / "session-newer" / kSaveFile, copied / kSaveFile);
  const auto damaged = make_session_of(root, "session-damaged", tmp / "proven.tavrino", snapshot_doc);
  write_file(damaged / kSaveFile, "{");
  const auto marker = make_session_of(root, "session-marker", tmp / "proven.tavrino", snapshot_doc);
  ASSERT_TRUE(store::write_save_record(SessionFolder{marker, "session-marker"}, 5, tmp / "proven.tavrino", newer));
  // The record beside it is valid and matches the file, but the unreadable marker still keeps the
  // session on offer.
  write_file(marker / kStateFile, "garbage");
  expected.insert(expected.end(), {"session-copied", "session-damaged", "session-marker"});

  const Listed l = list_all(root);
  std::vector<std::string> offered = ids(l);
  std::sort(offered.begin(), offered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(offered, expected);
  // Settled through 5, the revision of the save, and not 4, that of the snapshot.
  EXPECT_EQ(read_file(root / "session-newer" / kStateFile), marker_text("session-newer", 5, Disposition::Saved));
  EXPECT_EQ(read_file(untitled / kStateFile), marker_text("session-untitled", 5, Disposition::Saved));
  for (const std::string& id : {"session-older", "session-missing", "session-other", "session-copied"}) {
    // Sessions that stay on offer keep the marker they were made with.
    EXPECT_EQ(read_file(root / id / kStateFile), marker_text(id, 4, Disposition::Unsaved)) << id;
  }
  auto note_starting = [&](const std::string& prefix) {
    return std::any_of(l.notes.begin(), l.notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
  };
  // A record that parses but belongs elsewhere and one that does not parse get different notes.
  EXPECT_TRUE(note_starting("Unsupported or mismatched recovery save record '" + (copied / kSaveFile).string() + "'"));
  EXPECT_TRUE(note_starting("Unreadable recovery save record '" + (damaged / kSaveFile).string() + "': "));
  EXPECT_EQ(read_file(damaged / kSaveFile), "{");
  EXPECT_EQ(read_file(tmp / "other.tavrino"), *engine::project_file::encode(document(9)));
}

// A marker or snapshot write that was killed leaves its hidden temporary in
// the session folder; the next marker written there removes the leftovers of
// all three records, but neither a temporary that is still being written nor
// anything of another name.
TEST(RecoveryStore, TheNextMarkerRemovesWhatKilledRecordWritesLeft) {
  TempFolder tmp;
  const std::string id = "session-killed";
  const auto folder = make_session(tmp.path(), id, 3, 100);
  // Each child starts a record write the way the atomic writer does and dies in it.
  auto killed_write = [&](std::string_view record) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto file = base::fs::TempFile::create_beside(folder / record);
      // Writes only the start of a record. An early exit here is a normal exit, which the parent's
      // signal check turns into a failure.
      if (!file || !file->write(std::string_view("{\"schema\":1,\"sess"))) ::_exit(1);
      ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by signal runs no destructors, so the child's temporary is certain to stay behind.
    ASSERT_TRUE(WIFSIGNALED(status));
  };
  killed_write(kStateFile);
  killed_write(kSnapshotFile);
  ASSERT_EQ(temporary_files(folder), 2);
  // Shaped like a temporary but for a name that is not a record, so the cleanup must leave it
  // alone.
  write_file(folder / ".notes.txt.tmpAbCdEf", "not ours");
  // A writer that is still at work on the dismissal holds its temporary.
  int report[2];
  // The pipe carries the temporary's name from the child. As the child sends it only after
  // creating the file, the parent's read also waits until the file exists.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto file = base::fs::TempFile::create_beside(folder / kDismissedFile);
    if (!file) ::_exit(1);
    const std::string name = file->path().filename().string();
    if (::write(report[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 and the test fail instead of hang.
  std::string live_name(64, '\0');
  const ssize_t got = ::read(report[0], live_name.data(), live_name.size());
  ::close(report[0]);
  ASSERT_GT(got, 0);
  live_name.resize(static_cast<std::size_t>(got));

  // Runs while the holder is still alive, since its temporary must count as in use. Killing the
  // holder afterwards leaves that file in place for the check.
  ASSERT_TRUE(store::write_marker(folder, id, kDismissedFile, 3, Disposition::Discarded));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The temporaries of the two killed writes are gone; the live one stays, although it belongs to
  // the very record just written.
  std::vector<std::string> expected = {".notes.txt.tmpAbCdEf", live_name,   "dismissed.json",
                                       "ownership.lock",        "snapshot.recovery.json", "state.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // The killed write never reached the real file, which still has the marker it was made with.
  EXPECT_EQ(read_file(folder / "state.json"), marker_text(id, 3, Disposition::Unsaved));
}

TEST(RecoveryListing, FortySessionsOfferTheNewest32InSteps) {
  TempFolder tmp;
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "session-s%02d", i);
    // Save times run from 1000 to 1039, so a higher number in the name means a newer session.
    make_session(tmp.path(), name, 5, 1000 + i);
  }
  // Same millisecond: higher revision first, then identity.
  make_session(tmp.path(), "session-tieb", 5, 5000);
  make_session(tmp.path(), "session-tiea", 5, 5000);
  make_session(tmp.path(), "session-tiec", 6, 5000);
  const Listed l = list_all(tmp.path());
  ASSERT_EQ(l.candidates.size(), 32u);
  // More than one step shows that the listing hands control back before it is finished.
  EXPECT_GE(l.steps, 2);
  EXPECT_EQ(l.candidates[0].session_id, "session-tiec");
  EXPECT_EQ(l.candidates[1].session_id, "session-tiea");
  EXPECT_EQ(l.candidates[2].session_id, "session-tieb");
  EXPECT_EQ(l.candidates[3].session_id, "session-s39");
  // The three ties at 5000 take the first places, which leaves 29 for the series: s39 down to s11.
  EXPECT_EQ(l.candidates[31].session_id, "session-s11");
  EXPECT_EQ(l.candidates[31].saved_at_unix_ms, 1011u);
  EXPECT_EQ(l.candidates[31].revision, 5u);
  EXPECT_EQ(l.candidates[31].document_schema, 3u);
  EXPECT_EQ(l.candidates[31].snapshot_path, tmp / "session-s11" / "snapshot.recovery.json");
  // Eleven of the 43 sessions are cut off, but a single note covers them.
  EXPECT_EQ(l.notes, std::vector<std::string>{std::string(kOnlyNewestListed)});
}

TEST(RecoveryNotices, SixteenNewestClamped) {
  NoticeList list;
  for (int i = 0; i < 20; ++i) list.push(std::to_string(i));
  ASSERT_EQ(list.entries().size(), 16u);
  // Of the entries 0 to 19 the oldest four were dropped, so the list now starts with 4.
  EXPECT_EQ(list.entries().front(), "4");
  list.push(std::string(5000, 'x'));
  // The limit counts bytes and includes the ellipsis: in UTF-8 that takes three, which leaves 4093
  // of the 5000 letters.
  EXPECT_EQ(list.entries().back().size(), 4096u);
  EXPECT_TRUE(list.entries().back().ends_with("…"));
}

} // namespace
