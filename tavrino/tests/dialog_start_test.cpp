// Where the file dialogs open and which name a save proposes.
#include "app/state/dialog_start.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/state/file_worker.hpp"
#include "file_fakes.hpp"

namespace {

namespace fs = std::filesystem;

// A throwaway home with an empty .config folder. The tests pass its path to folder() as an
// argument, so the real home of whoever runs them plays no part, and dir removes the whole tree
// when the struct goes.
struct Home {
  app::test::TempDir dir;
  fs::path home() const { return dir.path / "home"; }
  fs::path config() const { return dir.path / "home" / ".config"; }
  Home() { fs::create_directories(config()); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before folder() looks for it.
  void user_dirs(const std::string& text) const { std::ofstream(config() / "user-dirs.dirs") << text; }
};

TEST(DialogStart, ProjectFolderThenDocumentsThenHome) {
  const Home h;
  const fs::path songs = h.dir.path / "songs";
  fs::create_directories(songs);
  // Docs exists but Documents is never created, which is how the row with the missing documents
  // folder comes to expect the home folder.
  fs::create_directories(h.home() / "Docs");
  fs::create_directories(h.dir.path / "elsewhere" / "Papers");
  const std::string home = h.home().string();
  // One row per rule. user_dirs is the text put into the home's own .config, xdg_config is another
  // config folder, and an empty optional means the file or the setting is absent.
  const struct Case {
    const char* what;
    std::optional<fs::path> project;
    std::optional<std::string> user_dirs;
    std::optional<std::string> xdg_config;
    fs::path expected;
  } cases[] = {
      {"the project's folder", songs / "a.tavrino", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", {}, songs},
      {"a project whose folder is gone", h.dir.path / "gone" / "a.tavrino", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", {},
       h.home() / "Docs"},
      {"no project: documents", {}, "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                    "  XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", {}, h.home() / "Docs"},
      {"an absolute documents folder", {}, "XDG_DOCUMENTS_DIR=\"" + (h.dir.path / "elsewhere" / "Papers").string() + "\"\n",
       {}, h.dir.path / "elsewhere" / "Papers"},
      {"documents folder missing", {}, "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", {}, h.home()},
      {"documents set to home", {}, "XDG_DOCUMENTS_DIR=\"$HOME\"\n", {}, h.home()},
      {"a relative documents entry", {}, "XDG_DOCUMENTS_DIR=\"Docs\"\n", {}, h.home()},
      {"an unclosed quote", {}, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", {}, h.home()},
      {"no user-dirs file", {}, {}, {}, h.home()},
      {"XDG_CONFIG_HOME elsewhere", {}, {}, (h.dir.path / "cfg").string(), h.home() / "Docs"},
  };
  for (const Case& c : cases) {
    // All rows share one home. Without this removal the row with no user-dirs file would read the
    // text left by the row before it.
    fs::remove(h.config() / "user-dirs.dirs");
    if (c.user_dirs) h.user_dirs(*c.user_dirs);
    // The home's .config has no file in this row, so the expected Docs can only come from the
    // folder named here.
    if (c.xdg_config) {
      fs::create_directories(*c.xdg_config);
      std::ofstream(fs::path(*c.xdg_config) / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    }
    std::optional<std::string_view> xdg;
    if (c.xdg_config) xdg = *c.xdg_config;
    EXPECT_EQ(app::dialog_start::folder(c.project, xdg, home), c.expected) << c.what;
  }
  // Without a usable home nothing is named and the toolkit chooses.
  EXPECT_EQ(app::dialog_start::folder(std::nullopt, std::nullopt, std::nullopt), fs::path());
  // A relative home counts as no home, just like an absent one.
  EXPECT_EQ(app::dialog_start::folder(std::nullopt, std::nullopt, std::string_view("relative")), fs::path());
}

TEST(DialogStart, ProposedName) {
  EXPECT_EQ(app::dialog_start::proposed_name(std::nullopt), "Untitled.tavrino");
  EXPECT_EQ(app::dialog_start::proposed_name(fs::path("/music/My song.tavrino")), "My song.tavrino");
}

// Save as and Open of a project stored elsewhere start in that project's
// folder (not the working directory); save as proposes the project's name.
TEST(DialogStart, WorkerHandsTheFolderAndNameToTheDialogs) {
  app::test::TempDir dir;
  const fs::path project = dir.path / "Blues in A.tavrino";
  app::test::ScriptedDialogs dialogs; // dismissed: nothing is written
  // Neither flag is ever set, so the Cancelled replies below come from the dialogs having no
  // answer.
  std::atomic<bool> cancel{false}, shutdown{false};

  // The Save has no path of its own, which sends the worker to the dialog. The last member is the
  // current project, from which folder and name are taken.
  app::FileRequest save{app::FileRequest::Save{engine::domain::Document{}, "Tavrino project", std::nullopt}, 0, project};
  auto reply = app::file_worker::handle(save, cancel, shutdown, dialogs);
  EXPECT_TRUE(std::holds_alternative<app::FileReply::Cancelled>(reply.kind));
  EXPECT_EQ(dialogs.folder, dir.path);
  EXPECT_EQ(dialogs.proposed, "Blues in A.tavrino");

  app::FileRequest open{app::FileRequest::Open{"Tavrino project", std::nullopt}, 0, project};
  // Cleared so that the next check cannot pass on the folder the save left behind.
  dialogs.folder.clear();
  reply = app::file_worker::handle(open, cancel, shutdown, dialogs);
  EXPECT_TRUE(std::holds_alternative<app::FileReply::Cancelled>(reply.kind));
  EXPECT_EQ(dialogs.folder, dir.path);

  // No project this time. proposed still holds the name from the first save, so the default name
  // proves that it was set anew.
  app::FileRequest untitled{app::FileRequest::Save{engine::domain::Document{}, "Tavrino project", std::nullopt}, 0};
  reply = app::file_worker::handle(untitled, cancel, shutdown, dialogs);
  EXPECT_EQ(dialogs.proposed, "Untitled.tavrino");
  EXPECT_NE(dialogs.folder, fs::current_path());
}

} // namespace
