/*
 * Turns a scene error into display text; I/O errors carry their own message, and an unknown kind
 * reads as a noncanonical file.
 */
#include "synth/scene/error.hpp"

namespace synth {

std::string display_text(const SceneError& error) {
  switch (error.kind) {
    case SceneError::Kind::Limit:
      return std::string(display_text(SceneAppendError::LimitReached));
    case SceneError::Kind::Noncanonical:
      return "invalid or noncanonical scene file";
    case SceneError::Kind::Io:
      return error.io_text;
  }
  return "invalid or noncanonical scene file";
}

}  // namespace synth
