#include "app/cli.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/service/acceptance/runner.hpp"

namespace {

// The exit code stays -1 if the process did not exit normally, for instance when a signal ended
// it, so it cannot be taken for a real exit code.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), n);
    std::fclose(f);
  }
  return text;
}

// Wraps an argument in single quotes so the shell passes it on unchanged, even when it is empty or
// has spaces. A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs the built executable with `args`; the window has no display to use here,
// so a window start must fail cleanly rather than hang.
ProcessResult run_tavrino(const std::vector<std::string>& args) {
  const std::string dir = ::testing::TempDir();
  static int counter = 0;
  // The process id separates test processes running at the same time, and the counter separates
  // runs within one process, so no run overwrites another's output files.
  const std::string stem = dir + "/cli_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const std::string out_path = stem + ".out";
  const std::string err_path = stem + ".err";
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + quote(TAVRINO_EXECUTABLE);
  for (const auto& a : args) cmd += " " + quote(a);
  // Each stream gets its own file so the two can be compared separately, and the empty input keeps
  // the program from waiting on a terminal.
  cmd += " >" + quote(out_path) + " 2>" + quote(err_path) + " </dev/null";
  const int status = std::system(cmd.c_str());
  ProcessResult result;
  // std::system returns a wait status, not the exit code itself, so it has to be unpacked first.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

const std::string kUsage(app::cli::kUsageText);
const std::string kUnknown(app::cli::kUnknownArguments);

TEST(CommandLine, ExecutableAnswersEveryRowOfTheTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // Flags are matched by exact spelling, number and position: two valid flags together, capitals
  // or --output-dir placed first are all refused. A refusal prints nothing on standard output.
  const std::vector<Case> cases = {
      {{"--help"}, 0, kUsage, ""},
      {{"--version"}, 0, "tavrino 0.2.2\n", ""},
      {{"--help", "--version"}, 2, "", kUnknown},
      {{"--version", "--help"}, 2, "", kUnknown},
      {{"--project"}, 2, "", kUnknown},
      {{"-x"}, 2, "", kUnknown},
      {{"--HELP"}, 2, "", kUnknown},
      {{"a.tavrino", "b.tavrino"}, 2, "", kUnknown},
      {{"--output-dir", "--acceptance-smoke", "/tmp"}, 2, "", kUnknown},
      {{"--acceptance-smoke", "--output-dir", "/tmp", "extra"}, 2, "", kUnknown},
      {{"a", "b", "c", "d"}, 2, "", kUnknown},
  };
  for (const auto& c : cases) {
    const auto r = run_tavrino(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(CommandLine, UsageIsExactlyThreeLines) {
  const auto r = run_tavrino({"--help"});
  ASSERT_EQ(r.exit_code, 0);
  // The text is written out here because the table compares against the app's own constant and
  // would follow any change to it.
  EXPECT_EQ(r.out,
            "Tavrino\n\nUsage: tavrino [project.tavrino | --project <path> | --version | "
            "--acceptance-smoke --output-dir <existing-empty-directory>]\n");
}

TEST(CommandLine, ParseTakesPathsVerbatim) {
  using app::cli::Action;
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::optional<std::string> project;
  };
  // Whatever follows --project is taken as the path, even if it looks like a flag. An empty
  // argument is still a given path, unlike no argument at all.
  const std::vector<Case> cases = {
      {{}, Action::StartWindow, std::nullopt},
      {{"my song.tavrino"}, Action::StartWindow, "my song.tavrino"},
      {{""}, Action::StartWindow, ""},
      {{"--project", "-odd.tavrino"}, Action::StartWindow, "-odd.tavrino"},
      {{"--project", ""}, Action::StartWindow, ""},
      {{"--project", "--help"}, Action::StartWindow, "--help"},
  };
  for (const auto& c : cases) {
    const auto cmd = app::cli::parse(c.args);
    EXPECT_EQ(cmd.action, c.action);
    EXPECT_EQ(cmd.project, c.project);
  }
  const std::vector<std::string> smoke = {"--acceptance-smoke", "--output-dir", "out dir"};
  const auto cmd = app::cli::parse(smoke);
  EXPECT_EQ(cmd.action, Action::RunAcceptance);
  EXPECT_EQ(cmd.output_dir, "out dir");
}

TEST(CommandLine, MissingPartsAreStartFailuresNotSuccess) {
  // With the display variables removed the window cannot open, with or without a project. The
  // reason may vary, so only the start of the message is compared.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--project", "x.tavrino"}}) {
    const auto r = run_tavrino(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Tavrino could not start: ", 0), 0u) << r.err;
  }
  // The runs above have left their output files in this directory, so it is not the empty one that
  // acceptance needs.
  const auto r = run_tavrino({"--acceptance-smoke", "--output-dir", ::testing::TempDir()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Tavrino acceptance smoke: ", 0), 0u) << r.err;
}

TEST(CommandLine, BuiltAcceptanceWritesItsReportAndPrintsIt) {
  std::string folder = (std::filesystem::path(::testing::TempDir()) / "smoke-XXXXXX").string();
  // mkdtemp replaces the X's in place, so folder must be writable and afterwards holds the real
  // name of a new, empty directory.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const auto r = run_tavrino({"--acceptance-smoke", "--output-dir", folder});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // On empty output the next check would pass by accident: find returns npos, and size() - 1 wraps
  // around to the same value.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_TRUE(r.out.starts_with("{\"artifactBudget\":"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folder) / "report.json"));
  std::filesystem::remove_all(folder);
}

TEST(CommandLine, AcceptanceReportIsOneLineOfJson) {
  std::vector<std::string> args = {"--acceptance-smoke", "--output-dir", "/out"};
  app::cli::Runners runners;
  // Echoing the directory shows that the value after --output-dir reaches the runner. The newline
  // in the expected output is added by run.
  runners.acceptance = [](const std::string& dir, std::string&) -> std::optional<std::string> {
    return "{\"dir\":\"" + dir + "\"}";
  };
  std::ostringstream out, err;
  EXPECT_EQ(app::cli::run(args, runners, out, err), 0);
  EXPECT_EQ(out.str(), "{\"dir\":\"/out\"}\n");
  EXPECT_EQ(err.str(), "");

  // A runner reports failure by returning no text and filling in the error, which run prints after
  // its prefix.
  runners.acceptance = [](const std::string&, std::string& error) -> std::optional<std::string> {
    error = "The output directory is not empty";
    return std::nullopt;
  };
  // New streams keep the first run's output out of this comparison.
  std::ostringstream out2, err2;
  EXPECT_EQ(app::cli::run(args, runners, out2, err2), 1);
  EXPECT_EQ(err2.str(), "Tavrino acceptance smoke: The output directory is not empty\n");
}

} // namespace
