// The refusals and failures that reach the window, as the sources make them:
// every piece of their wording has its Simplified Chinese row (a whole text)
// or is a fixed piece of a translated message template, so an English text
// changed in the code without its row fails here.
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/i18n/project_open_sentences.hpp"
#include "app/i18n/tr.hpp"
#include "engine/domain/performance/piece.hpp"
#include "support/source_texts.hpp"

namespace {

using app::Language;
using app::i18n::tr_message;

// Where the failures that the window shows are made: export, opening and
// saving projects (with the document model's checks of an opened project and
// of its ties and chokes), the settings file, recovery, the audio session and
// the program's own file worker, dialogs and frame loop.
constexpr std::initializer_list<const char*> kRefusalSources = {
    "tavrino-engine/src/service/export",     "tavrino-engine/src/project_file",
    "tavrino-engine/src/domain/model/validation.cpp", "tavrino-engine/src/domain/model/pitch.cpp",
    "tavrino-engine/src/domain/intent/voicing_intent.cpp", "tavrino-engine/src/domain/performance/piece.cpp",
    "tavrino-engine/src/settings",           "tavrino-engine/src/service/preferences",
    "tavrino-engine/src/paths.cpp",          "tavrino-engine/src/infra/recovery",
    "tavrino-engine/src/infra/audio/session", "tavrino-engine/src/service/audio",
    "tavrino/src/state",                     "tavrino/src/frame_loop",
    "tavrino/src/shell/native/file_dialogs.cpp",
};

// Pieces of wording that stay English because they are not words: the
// quotes and separators that put a value into a message.
const std::set<std::string> kNotWords = {"\"", ": ", "; ", " ", " (", ")", "="};

// The end of the expression that starts at `open` (a bracket, or after an
// "=" up to its semicolon), string and character literals skipped.
std::size_t expression_end(const std::string& text, std::size_t open, bool to_semicolon) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (c == '(' || c == '{' || c == '[') ++depth;
    if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0 && !to_semicolon) return i + 1;
      if (depth < 0) return i;
    }
    if (c == ';' && depth == 0 && to_semicolon) return i;
  }
  return text.size();
}

// The wording inside an expression: each run of adjacent literals, and the
// texts of the named string constants it uses.
void wording_of(const std::string& expression, const std::map<std::string, std::vector<std::string>>& constants,
                std::vector<std::string>& out) {
  static const std::regex token(R"re(((?:"(?:[^"\\]|\\.)*"\s*)+)|\b(k[A-Z]\w*)\b)re");
  static const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  for (auto it = std::sregex_iterator(expression.begin(), expression.end(), token); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      const std::string run = (*it)[1];
      std::string literal;
      for (auto p = std::sregex_iterator(run.begin(), run.end(), piece); p != std::sregex_iterator(); ++p)
        literal += source_texts::unescape((*p)[1]);
      if (!literal.empty()) out.push_back(literal);
    } else if (const auto named = constants.find((*it)[2]); named != constants.end()) {
      out.insert(out.end(), named->second.begin(), named->second.end());
    }
  }
}

// The wording of every failure made in `text`: what is handed to
// std::unexpected, to the document model's refuse, to a failed reply or
// outcome, to a raised notice, what is
// stored as a notice, message, error or refusal, and the texts of the
// display_text functions.
std::vector<std::string> refusal_wording(const std::string& text,
                                         const std::map<std::string, std::vector<std::string>>& constants) {
  static const std::regex opener(
      R"re(\b(?:unexpected|refuse|Failed|ExportFailedOutcome|SaveError|open_failed|raise_notice)\s*[({]|\b(notice|message|error|refusal|last_error|preview_message)\s*=(?!=)|\bdisplay_text\s*\([^();]*\)\s*(?:noexcept\s*)?(\{))re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), opener); it != std::sregex_iterator(); ++it) {
    const bool assignment = (*it)[1].matched;
    const std::size_t open = assignment ? it->position() + it->length() : it->position() + it->length() - 1;
    const std::size_t end = expression_end(text, open, assignment);
    wording_of(text.substr(open, end - open), constants, out);
  }
  return out;
}

// The fixed pieces of the message templates, between their placeholders.
std::vector<std::string> template_pieces() {
  std::vector<std::string> pieces;
  static const std::regex placeholder(R"re(\{[a-z_]+\})re");
  for (const std::string_view pattern : app::i18n::message_templates()) {
    const std::string s(pattern);
    for (auto it = std::sregex_token_iterator(s.begin(), s.end(), placeholder, -1); it != std::sregex_token_iterator();
         ++it)
      if (it->length() > 0) pieces.push_back(*it);
  }
  return pieces;
}

// A piece of wording is translated when it is a whole text with its Chinese
// row, or part of a fixed piece of a message template (the template's own
// row is checked below).
bool translated(const std::string& wording, const std::vector<std::string>& pieces) {
  if (kNotWords.contains(wording)) return true;
  if (app::i18n::tr(Language::SimplifiedChinese, wording) != wording) return true;
  for (const std::string& piece : pieces)
    if (piece.find(wording) != std::string::npos) return true;
  return false;
}

std::map<std::string, std::vector<std::string>> all_constants() {
  std::map<std::string, std::vector<std::string>> constants;
  for (const auto& path : source_texts::sources({"tavrino/src", "tavrino/include", "tavrino-engine/src",
                                                 "tavrino-engine/include"}))
    for (auto& [name, values] : source_texts::constant_texts(source_texts::read(path)))
      constants[name].insert(constants[name].end(), values.begin(), values.end());
  return constants;
}

TEST(RefusalTexts, TheScannerFindsTheWordingOfEachFailure) {
  const std::map<std::string, std::vector<std::string>> constants = {{"kGone", {"The file is gone"}},
                                                                     {"kCount", {}}};
  const std::string code =
      "return std::unexpected(\"Choose a .\" + std::string(wanted) + \" destination\" \" for this export\");\n"
      "if (x) return std::unexpected(std::string(kGone)); notice = kCount;\n"
      "reply.kind = FileReply::Failed{std::string(\"The worker stopped\")}; if (error == kGone) {}\n"
      "std::string_view display_text(Error e) noexcept { switch (e) { case A: return \"First\"; } return \"Second\"; }\n"
      "if (n > 16) return refuse(\"Length must be 1\\u201316 beats\");\n"
      "f(\"not a failure\"); unrefused(\"nor this\");";
  EXPECT_EQ(refusal_wording(code, constants),
            (std::vector<std::string>{"Choose a .", " destination for this export", "The file is gone",
                                      "The worker stopped", "First", "Second", "Length must be 1–16 beats"}));
}

// Every piece of wording of a failure that reaches the window is translated.
TEST(RefusalTexts, EveryFailureReachingTheWindowHasItsRow) {
  const auto constants = all_constants();
  const auto pieces = template_pieces();
  std::size_t checked = 0;
  for (const auto& path : source_texts::sources(kRefusalSources)) {
    for (const std::string& wording : refusal_wording(source_texts::read(path), constants)) {
      ++checked;
      EXPECT_TRUE(translated(wording, pieces)) << "no Simplified Chinese row for \"" << wording << "\" in " << path;
    }
  }
  EXPECT_GT(checked, 0u);
}

// Each message template has its row: filled with values, it reads as
// something else in Simplified Chinese, holds every value, and stays
// byte for byte in English.
TEST(RefusalTexts, TemplatedMessagesTranslateWithTheirValues) {
  static const std::regex placeholder(R"re(\{([a-z_]+)\})re");
  for (const std::string_view pattern : app::i18n::message_templates()) {
    const std::string s(pattern);
    std::vector<std::string> values;
    std::string filled;
    std::size_t from = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it) {
      // A {reason} is a text of the system's, which stays as it is.
      values.push_back((*it)[1] == "reason" ? "Connection refused" : "v" + std::to_string(values.size()) + ".x");
      filled += s.substr(from, it->position() - from) + values.back();
      from = it->position() + it->length();
    }
    filled += s.substr(from);
    ASSERT_FALSE(values.empty()) << s;
    const std::string chinese = tr_message(Language::SimplifiedChinese, filled);
    EXPECT_NE(chinese, filled) << s;
    for (const std::string& value : values) EXPECT_NE(chinese.find(value), std::string::npos) << chinese;
    EXPECT_EQ(tr_message(Language::English, filled), filled);
  }
}

// Failures as the program shows them, whole.
TEST(RefusalTexts, FailuresShownInTheWindow) {
  const struct {
    std::string text;
    std::string chinese;
  } cases[] = {
      {"Choose a .mid destination for this export", "请为本次导出选择一个 .mid 文件作为目标"},
      {"Choose a .html destination for this export", "请为本次导出选择一个 .html 文件作为目标"},
      {"Choose every physical shape before printing", "打印前请为每一步选择一个确定的指型"},
      {"The file dialog could not be shown: no desktop display", "无法显示文件对话框：没有桌面显示"},
      {"Settings file \"/home/u/.config/tavrino/preferences.json\" is not valid: Audition level is outside its "
       "supported range",
       "设置文件“/home/u/.config/tavrino/preferences.json”无效：试听音量超出支持的范围"},
      {"audio device error: output device not found: Desk speakers; choose a device in Settings → Output device",
       "音频设备错误：找不到输出设备：Desk speakers；请在“设置 → 输出设备”中选择一个设备"},
      {"Recovery snapshot \"/r/s/snapshot.recovery.json\": Unsupported project schema 9; file preserved",
       "恢复快照 \"/r/s/snapshot.recovery.json\"：不支持的项目架构版本 9；文件已保留"},
      {"No sound output was found: start the sound server or connect an output device, then press Play (audio "
       "device error: no default output device available)",
       "没有找到声音输出：请启动声音服务器或连接输出设备，然后按“播放”（audio device error: no default output device "
       "available）"},
      {"A shape needs notes or a harmonic target", "指型需要音符或和声目标"},
      {"Step length must be 1–16 beats", "步骤长度必须为 1–16 拍"},
      {"unsupported tuning: Open Q", "不支持的调弦：Open Q"},
      {"The authored hand disagrees with its string positions: finger 5 on string 2",
       "编写的手型与其琴弦位置不一致：finger 5 on string 2"},
      {"Step 2 / string 6: A muted string or rest cannot seed or receive a Tie. Release the tie explicitly before "
       "changing its source.",
       "第 2 步 / 第 6 弦：静音弦或休止不能发起或接收连音。更改其音源前，请先明确解除连音。"},
      {"Step 12 / string 3: The tied ends must use the same physical string, fret and absolute pitch. Release the tie "
       "explicitly before changing its source.",
       "第 12 步 / 第 3 弦：连音两端必须使用相同的实际琴弦、品位和绝对音高。更改其音源前，请先明确解除连音。"},
      {"Sketch / string 5: An isolated sketch has no previous source. Use Repluck for a fresh start. Release the tie "
       "explicitly before changing its source.",
       "草稿 / 第 5 弦：独立草稿没有前一个音源。请使用“重拨”重新开始。更改其音源前，请先明确解除连音。"},
      // A reason without a row stays English inside the translated frame.
      {"Step 1 / string 4: A reason from a later release. Release the tie explicitly before changing its source.",
       "第 1 步 / 第 4 弦：A reason from a later release.更改其音源前，请先明确解除连音。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tr_message(Language::SimplifiedChinese, c.text), c.chinese);
    EXPECT_EQ(tr_message(Language::English, c.text), c.text);
  }
}

// Every string-performance refusal, as the document model words it for a
// step and for the sketch, reads wholly in Chinese and keeps its place.
TEST(RefusalTexts, EveryTieRefusalReadsInChinese) {
  using engine::domain::PieceError;
  using engine::domain::PieceReason;
  static const std::regex latin("[A-Za-z]");
  for (int r = 0; r <= static_cast<int>(PieceReason::SelectionMismatch); ++r) {
    const auto reason = static_cast<PieceReason>(r);
    for (const std::optional<std::size_t> step : {std::optional<std::size_t>(), std::optional<std::size_t>(6)}) {
      const std::string text = engine::domain::display_text(PieceError{step, 4, reason});
      const std::string chinese = tr_message(Language::SimplifiedChinese, text);
      EXPECT_FALSE(std::regex_search(chinese, latin)) << chinese;
      EXPECT_NE(chinese.find(app::i18n::tr(Language::SimplifiedChinese, engine::domain::display_text(reason))),
                std::string::npos)
          << chinese;
      EXPECT_NE(chinese.find("第 2 弦"), std::string::npos) << chinese;
      if (step) {
        EXPECT_NE(chinese.find("第 7 步"), std::string::npos) << chinese;
      }
      EXPECT_EQ(tr_message(Language::English, text), text);
    }
  }
  // As opening a project reports it: the words, then the refusal.
  EXPECT_EQ(tr_message(Language::SimplifiedChinese,
                       std::string(app::project_open::kDamaged) + " " +
                           engine::domain::display_text(PieceError{0, 0, PieceReason::ChokedSource})),
            "文件已损坏，或不是 Tavrino 项目。\n第 1 步 / 第 6 弦：止音会中断这根弦先前的音源。更改其音源前，请先明确解除连音。");
}

} // namespace
