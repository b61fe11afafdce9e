#pragma once
// The application catalogue's rows: the English literal, its English display
// text (empty when it is the literal itself) and its Simplified Chinese text.
#include <span>
#include <string_view>

namespace app::i18n::catalogue {

struct Row {
  std::string_view key;
  std::string_view english;
  std::string_view chinese;
};

std::span<const Row> rows();

} // namespace app::i18n::catalogue
