#include <sys/utsname.h>

#include "kit/dialogs/info_panel.hpp"

namespace kit {
namespace {

DialogTexts make_english() {
  DialogTexts t;
  t.slot[DialogTexts::kClose] = "Close";
  t.slot[DialogTexts::kCopy] = "Copy";
  t.slot[DialogTexts::kCopied] = "Copied";
  t.slot[DialogTexts::kBuild] = "Build";
  t.slot[DialogTexts::kPlatform] = "Platform";
  t.slot[DialogTexts::kBuildKind] = "Official Direct Release";
  t.slot[DialogTexts::kCopyInfo] = "Copy Info";
  t.slot[DialogTexts::kNotices] = "Notices";
  t.slot[DialogTexts::kShortcuts] = "Shortcuts";
  t.slot[DialogTexts::kWebsite] = "Website";
  t.slot[DialogTexts::kPrivacy] = "Privacy Policy";
  return t;
}

DialogTexts make_chinese() {
  DialogTexts t;
  t.slot[DialogTexts::kClose] = "关闭";
  t.slot[DialogTexts::kCopy] = "复制";
  t.slot[DialogTexts::kCopied] = "已复制";
  t.slot[DialogTexts::kBuild] = "版本类型";
  t.slot[DialogTexts::kPlatform] = "平台";
  t.slot[DialogTexts::kBuildKind] = "官方直装版";
  t.slot[DialogTexts::kCopyInfo] = "复制信息";
  t.slot[DialogTexts::kNotices] = "声明";
  t.slot[DialogTexts::kShortcuts] = "快捷键";
  t.slot[DialogTexts::kWebsite] = "网站";
  t.slot[DialogTexts::kPrivacy] = "隐私政策";
  return t;
}

Id maker_key() { return id_of("quelm-maker-settings"); }

}  // namespace

const DialogTexts& DialogTexts::english() {
  static const DialogTexts t = make_english();
  return t;
}

// Every language other than ZhCn gets English. The returned reference stays valid until the
// program ends, because both tables are function-local statics.
const DialogTexts& DialogTexts::for_language(KitLanguage language) {
  static const DialogTexts zh = make_chinese();
  return language == KitLanguage::ZhCn ? zh : english();
}

DialogTexts DialogTexts::current(ImGuiContext* ctx) {
  const std::optional<KitLanguage> language = i18n::active_kit_language(ctx);
  DialogTexts t = language ? for_language(*language) : english();
  const MakerSettings* maker = memory(ctx).get<MakerSettings>(maker_key());
  if (maker != nullptr) t.slot[kCopyright] = maker->copyright;
  return t;
}

namespace dialogs {

void set_maker_settings(ImGuiContext* ctx, MakerSettings settings) {
  memory(ctx).insert_temp(maker_key(), std::move(settings));
}

// Falls back to default settings when none were stored, so callers need no null check.
MakerSettings maker_settings(ImGuiContext* ctx) {
  const MakerSettings* m = memory(ctx).get<MakerSettings>(maker_key());
  return m != nullptr ? *m : MakerSettings{};
}

const std::string& platform_text() {
  // The system is asked once and the answer kept, for example "Linux · x86_64". If uname fails,
  // the text is "Unknown · unknown".
  static const std::string text = [] {
    struct utsname u {};
    std::string system = "Unknown", machine = "unknown";
    if (uname(&u) == 0) {
      system = u.sysname;
      machine = u.machine;
    }
    return system + " \u00B7 " + machine;
  }();
  return text;
}

}  // namespace dialogs

namespace diagnostics {

// The first line is the name and version; the others read "key: value", with the info's own rows
// in their given order and the path last. Each line ends with a newline, the last one too.
std::string text(const AboutInfo& info, const DialogTexts& texts) {
  const std::string_view platform = dialogs::platform_text();
  // Counts 2 for ": " and 1 for the newline: "Build" with "Official Direct Release" takes 5 + 2 +
  // 23 + 1 = 31. The sum only sizes the reservation, so it should follow the lines appended below.
  auto line_size = [](std::string_view k, std::string_view v) { return k.size() + 2 + v.size() + 1; };
  std::size_t size = info.name.size() + 2 + info.version.size() + 1;
  size += line_size(texts[DialogTexts::kBuild], texts[DialogTexts::kBuildKind]);
  size += line_size(texts[DialogTexts::kPlatform], platform);
  for (const DetailRow& r : info.rows) size += line_size(r.key, r.value);
  if (info.path_row) size += line_size(info.path_row->label, info.path_row->path);

  std::string out;
  out.reserve(size);
  auto line = [&](std::string_view k, std::string_view v) {
    out += k;
    out += ": ";
    out += v;
    out += '\n';
  };
  out += info.name;
  out += " v";
  out += info.version;
  out += '\n';
  line(texts[DialogTexts::kBuild], texts[DialogTexts::kBuildKind]);
  line(texts[DialogTexts::kPlatform], platform);
  for (const DetailRow& r : info.rows) line(r.key, r.value);
  if (info.path_row) line(info.path_row->label, info.path_row->path);
  out.shrink_to_fit();
  return out;
}

}  // namespace diagnostics
}  // namespace kit
