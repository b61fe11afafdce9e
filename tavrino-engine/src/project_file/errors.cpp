/*
 * Returns messages within kMessageLimit unchanged and shortens longer ones with an ellipsis.
 */
#include "engine/project_file/errors.hpp"

#include "base/utf8.hpp"

namespace engine::errors {

std::string truncate_message(std::string text) {
  if (text.size() <= kMessageLimit) return text;
  return base::utf8::clamp_with_ellipsis(text, kMessageLimit);
}

} // namespace engine::errors
