#include "engine/service/acceptance/string_context.hpp"

namespace engine::acceptance::string_context {

std::expected<void, std::string> ensure(bool condition, std::string_view message) {
  if (condition) return {};
  return std::unexpected(std::string(message));
}

std::expected<domain::Model, std::string> model_for_document(const domain::Document& document) {
  domain::Model model;
  if (auto opened = model.open_document(document); !opened) return std::unexpected(std::move(opened.error().text));
  return model;
}

} // namespace engine::acceptance::string_context
