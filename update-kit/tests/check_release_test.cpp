/*
 * Feeds hand-made server replies to the release check and compares the verdict, which is a
 * download record, "no update" or one fixed failure. The table test starts from a default reply
 * that passes, lets a row alter some fields, turns the fields into JSON and checks the result for
 * a caller running 0.2.2. Further tests compare a complete record field by field, send bodies that
 * are not one well-formed object, and let the caller itself pass an odd product or version. The
 * last test pins the exact query and path text of the request. The tests share constants but no
 * mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/replies.hpp"
#include "update/release/feed.hpp"

namespace {

using update::ReleasePlatform;
using update::feed::check_release;
using update::feed::CheckResult;
using update::feed::NoUpdate;
using update_test::ReplyFields;
using update_test::reply_json;

// Goes both into reply_json and into check_release, so an unchanged reply points at the same host
// and port the caller uses. The row "url on another host" departs from it by a single digit of the
// address. No test here starts a server on it.
constexpr const char* kBase = "https://127.0.0.1:9";

// The three verdicts a row can ask for. The switch in the table test maps them to the variant's
// alternatives, and Inconsistent also demands the exact failure text.
enum class Expect { Release, NoUpdate, Inconsistent };

// An aggregate filled by position, so the order of the fields matters to the rows below. The
// platform comes last with a default, which lets the Linux rows leave it out.
struct Case {
  const char* name;
  // Edits a fresh set of fields in place before they become JSON; an empty body keeps the valid
  // default reply.
  std::function<void(ReplyFields&)> change;
  Expect expect;
  ReleasePlatform platform = ReleasePlatform::Linux;
};

std::string windows_name() { return "tavrino-0.3.0-windows-x64-setup.exe"; }

// Changes the three fields in which a valid Windows reply differs from the default one. Failing
// Windows rows call it first and then spoil one more thing, so the refusal is not merely due to a
// Linux name or platform left behind.
void windows_row(ReplyFields& f) {
  f.file_name = windows_name();
  f.platform = "windows-x64";
  f.kind = "nsis";
}

// The first row proves that the unchanged reply is accepted, so a failing row can be blamed on
// what that row changed. The size rows sit on both sides of the limit: 4294967296 is accepted and
// 4294967297 is refused.
TEST(CheckRelease, TableOfReplies) {
  // Rows that try another version change the file name along with it. "downgrade offered", for
  // example, sets latest and version to 0.2.1 and names the file tavrino-0.2.1, so that the
  // version itself is what gets judged and not a name that disagrees with it. A new version row
  // should do the same.
  const Case cases[] = {
      {"valid linux release", [](ReplyFields&) {}, Expect::Release},
      {"valid windows release", windows_row, Expect::Release, ReleasePlatform::Windows},
      {"same version, not offered", [](ReplyFields& f) { f.latest = f.version = "0.2.2"; f.update_available = "false"; f.with_download = false; }, Expect::NoUpdate},
      {"greater, not offered", [](ReplyFields& f) { f.update_available = "false"; f.with_download = false; }, Expect::NoUpdate},
      {"same version, update flag", [](ReplyFields& f) { f.latest = "0.2.2"; f.with_download = false; }, Expect::Inconsistent},
      {"same version, with download", [](ReplyFields& f) { f.latest = "0.2.2"; f.update_available = "false"; }, Expect::Inconsistent},
      {"downgrade offered", [](ReplyFields& f) { f.latest = f.version = "0.2.1"; f.file_name = "tavrino-0.2.1-linux-x64.AppImage"; }, Expect::Inconsistent},
      {"greater, flag but no download", [](ReplyFields& f) { f.with_download = false; }, Expect::Inconsistent},
      {"greater, download but flag false", [](ReplyFields& f) { f.update_available = "false"; }, Expect::Inconsistent},
      {"pre-release latest", [](ReplyFields& f) { f.latest = f.version = "0.3.0-beta.1"; f.file_name = "tavrino-0.3.0-beta.1-linux-x64.AppImage"; }, Expect::Inconsistent},
      {"build metadata latest", [](ReplyFields& f) { f.latest = f.version = "0.3.0+build.7"; f.file_name = "tavrino-0.3.0+build.7-linux-x64.AppImage"; }, Expect::Inconsistent},
      {"leading v", [](ReplyFields& f) { f.latest = f.version = "v0.3.0"; f.file_name = "tavrino-v0.3.0-linux-x64.AppImage"; }, Expect::Inconsistent},
      {"leading zero", [](ReplyFields& f) { f.latest = f.version = "0.03.0"; f.file_name = "tavrino-0.03.0-linux-x64.AppImage"; }, Expect::Inconsistent},
      {"current with trailing space", [](ReplyFields& f) { f.current = "0.2.2 "; }, Expect::Inconsistent},
      {"other channel", [](ReplyFields& f) { f.channel = "beta"; }, Expect::Inconsistent},
      {"other product", [](ReplyFields& f) { f.product = "tavrino-pro"; }, Expect::Inconsistent},
      {"version differs from latest", [](ReplyFields& f) { f.version = "0.3.1"; }, Expect::Inconsistent},
      {"wrong file name", [](ReplyFields& f) { f.file_name = "tavrino-0.3.0-linux-x64.appimage"; }, Expect::Inconsistent},
      {"upper-case digest", [](ReplyFields& f) { f.sha256 = std::string(64, 'A'); }, Expect::Inconsistent},
      {"63-character digest", [](ReplyFields& f) { f.sha256 = std::string(63, 'a'); }, Expect::Inconsistent},
      {"size 0", [](ReplyFields& f) { f.size = "0"; }, Expect::Inconsistent},
      {"size 2^32 + 1", [](ReplyFields& f) { f.size = "4294967297"; }, Expect::Inconsistent},
      {"size 2^32", [](ReplyFields& f) { f.size = "4294967296"; }, Expect::Release},
      {"negative size", [](ReplyFields& f) { f.size = "-1"; }, Expect::Inconsistent},
      {"url on another host", [](ReplyFields& f) { f.url = "https://127.0.0.2:9/downloads/tavrino/" + f.file_name; }, Expect::Inconsistent},
      {"repairs path on linux", [](ReplyFields& f) { f.url = std::string(kBase) + "/repairs/tavrino/0.3.0/" + f.sha256 + "/" + f.file_name; }, Expect::Release},
      {"repairs path with another digest", [](ReplyFields& f) { f.url = std::string(kBase) + "/repairs/tavrino/0.3.0/" + std::string(64, 'b') + "/" + f.file_name; }, Expect::Inconsistent},
      {"repairs path on windows", [](ReplyFields& f) { windows_row(f); f.url = std::string(kBase) + "/repairs/tavrino/0.3.0/" + f.sha256 + "/" + f.file_name; }, Expect::Inconsistent, ReleasePlatform::Windows},
      {"kind other than nsis on windows", [](ReplyFields& f) { windows_row(f); f.kind = "msi"; }, Expect::Inconsistent, ReleasePlatform::Windows},
      {"other platform", [](ReplyFields& f) { f.platform = "linux-arm64"; }, Expect::Inconsistent},
      {"other arch", [](ReplyFields& f) { f.arch = "aarch64"; }, Expect::Inconsistent},
      {"string flag", [](ReplyFields& f) { f.update_available = "\"true\""; }, Expect::Inconsistent},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's changes cannot leak into the next.
    ReplyFields fields;
    c.change(fields);
    // The caller's side stays fixed at tavrino 0.2.2; only the platform and the body vary from row
    // to row.
    const CheckResult result = check_release(kBase, "tavrino", "0.2.2", c.platform, reply_json(fields, kBase));
    switch (c.expect) {
    case Expect::Release:
      // Fatal on purpose of the next line: std::get throws when the variant holds something else.
      // A failure here ends the whole test, so later rows are not run.
      ASSERT_TRUE(std::holds_alternative<update::Download>(result)) << c.name;
      // Compared with the fields after the change, so the Windows row expects the Windows name
      // without a separate expected value.
      EXPECT_EQ(std::get<update::Download>(result).file_name, fields.file_name) << c.name;
      break;
    case Expect::NoUpdate: EXPECT_TRUE(std::holds_alternative<NoUpdate>(result)) << c.name; break;
    case Expect::Inconsistent:
      // Comparing whole variants checks the alternative and its text in one step; a Failure with
      // some other message would not pass.
      EXPECT_EQ(result, CheckResult(update::feed::Failure{std::string(update::feed::kInconsistent)})) << c.name;
      break;
    }
  }
}

// Compares the complete record, where the table above looks at the file name alone. A field that
// is dropped or swapped with its neighbour shows up here.
TEST(CheckRelease, KeepsEveryFieldOfTheRecord) {
  ReplyFields fields;
  // 2^32 is the largest size the table accepts and the first value that does not fit in 32 bits;
  // cut to 32 bits it would come out as 0.
  fields.size = "4294967296";
  const auto result = check_release(kBase, "tavrino", "0.2.2", ReleasePlatform::Linux, reply_json(fields, kBase));
  ASSERT_TRUE(std::holds_alternative<update::Download>(result));
  // Filled by position: version, file name, size, digest, URL, platform, arch, kind. Reordering
  // the record's members means reordering this list.
  const update::Download expected{"0.3.0", "tavrino-0.3.0-linux-x64.AppImage", 4294967296u, update_test::kDigest,
                                  std::string(kBase) + "/downloads/tavrino/tavrino-0.3.0-linux-x64.AppImage",
                                  "linux-x64", "x86_64", "appimage"};
  EXPECT_EQ(std::get<update::Download>(result), expected);
}

TEST(CheckRelease, MalformedBodiesAreInconsistent) {
  // A reply that is acceptable alone, so the two bodies that append to it are refused for what
  // follows the object.
  const std::string good = reply_json(ReplyFields{}, kBase);
  // A consistent "nothing newer" reply: latest equals current, the flag is false and there is no
  // download. The accepted variants at the end of the test are built from it.
  const std::string no_update = R"({"product":"tavrino","currentVersion":"0.2.2","latestVersion":"0.2.2","channel":"stable","updateAvailable":false})";
  // The duplicated product key carries the same value twice and is still refused, so repetition
  // itself counts as an error. The sixth body leaves the product out, and the last is a lone byte
  // that is not valid UTF-8.
  const std::string bodies[] = {
      "",
      "{",
      good + "x",
      good + " {}",
      R"({"product":"tavrino","product":"tavrino","currentVersion":"0.2.2","latestVersion":"0.2.2","channel":"stable","updateAvailable":false})",
      R"({"currentVersion":"0.2.2","latestVersion":"0.2.2","channel":"stable","updateAvailable":false})",
      "\xff",
  };
  for (const auto& body : bodies) {
    EXPECT_EQ(check_release(kBase, "tavrino", "0.2.2", ReleasePlatform::Linux, body),
              CheckResult(update::feed::Failure{std::string(update::feed::kInconsistent)}))
        << body;
  }
  // Whitespace around the object and unknown keys are fine.
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(
      check_release(kBase, "tavrino", "0.2.2", ReleasePlatform::Linux, " \n" + no_update + "\t\n")));
  std::string extra = no_update;
  // Position 1 is just behind the opening brace, and the inserted text brings its own comma, so
  // the result is still one valid object with a nested value under an unknown key.
  extra.insert(1, R"("extra":{"nested":[1,2]},)");
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(check_release(kBase, "tavrino", "0.2.2", ReleasePlatform::Linux, extra)));
}

// In both halves the reply repeats the value the caller passes, so agreement between the two is
// not enough: the value must be acceptable in itself.
TEST(CheckRelease, ProductIdentityAndCurrentVersionOfTheCaller) {
  ReplyFields upper;
  upper.product = "Tavrino";
  EXPECT_TRUE(std::holds_alternative<update::feed::Failure>(
      check_release(kBase, "Tavrino", "0.2.2", ReleasePlatform::Linux, reply_json(upper, kBase))));
  ReplyFields odd;
  // Two components instead of three. Only the kind of result is checked here, not the message.
  odd.current = "0.2";
  EXPECT_TRUE(std::holds_alternative<update::feed::Failure>(
      check_release(kBase, "tavrino", "0.2", ReleasePlatform::Linux, reply_json(odd, kBase))));
}

TEST(FeedRequest, QueryAndPathAreExact) {
  EXPECT_EQ(update::feed::latest_query("0.2.2", ReleasePlatform::Linux),
            "currentVersion=0.2.2&platform=linux-x64&arch=x86_64&channel=stable");
  EXPECT_EQ(update::feed::latest_query("0.2.2", ReleasePlatform::Windows),
            "currentVersion=0.2.2&platform=windows-x64&arch=x86_64&channel=stable");
  // A version with awkward characters shows the form encoding: "+" becomes %2B, the space becomes
  // "+", and "&" becomes %26 so that it cannot start a new parameter. Dots and hyphens stay as
  // they are. macOS also differs from the other two platforms in sending "universal" as its arch.
  EXPECT_EQ(update::feed::latest_query("1.0.0-rc.1+a b&c", ReleasePlatform::MacOs),
            "currentVersion=1.0.0-rc.1%2Ba+b%26c&platform=macos-universal&arch=universal&channel=stable");
  EXPECT_EQ(update::feed::latest_path("tavrino"), "/api/products/tavrino/updates/latest");
}

} // namespace
