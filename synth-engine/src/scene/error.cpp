/*
 * Builds, compares and words the scene errors; the kind selects the text, and some kinds take
 * detail from io_text or a shared setup error.
 */
#include "synth/scene/error.hpp"

#include "synth/engine/budget.hpp"

namespace synth {

SceneError SceneError::engine_setup(EngineSetupError error) {
  // The setup error sits behind a shared pointer to const, so copies of a SceneError can share it.
  return {Kind::EngineSetup, {}, std::make_shared<const EngineSetupError>(std::move(error))};
}

bool operator==(const SceneError& a, const SceneError& b) {
  if (a.kind != b.kind || a.io_text != b.io_text) return false;
  // With a null on either side only two nulls are equal; otherwise the contents are compared, so
  // separately made but equal setup errors match.
  if (a.setup == nullptr || b.setup == nullptr) return a.setup == b.setup;
  return *a.setup == *b.setup;
}

std::string display_text(const SceneError& error) {
  switch (error.kind) {
    case SceneError::Kind::SampleRate:
      return "scene sample rate must be 8..=384kHz";
    case SceneError::Kind::Limit:
      return std::string(display_text(SceneAppendError::LimitReached));
    case SceneError::Kind::Noncanonical:
      return "invalid or noncanonical scene file";
    case SceneError::Kind::Unsupported:
      return "unsupported scene schema or engine/work-model contract";
    case SceneError::Kind::ResolverRequired:
      return "streamed scene asset requires an explicit resolver";
    case SceneError::Kind::AssetDiffers:
      return "external scene asset content differs from its saved reference";
    case SceneError::Kind::PianoStreaming:
      return "scene source requires piano-streaming support";
    case SceneError::Kind::Description:
      // Despite its name, io_text also carries the detail of a faulty description.
      return "invalid scene description: " + error.io_text;
    case SceneError::Kind::EngineSetup:
      return error.setup ? display_text(*error.setup) : std::string();
    case SceneError::Kind::Io:
      return error.io_text;
  }
  // Reached only by a kind that no case above handles.
  return "invalid or noncanonical scene file";
}

}  // namespace synth
