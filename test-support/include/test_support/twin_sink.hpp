#pragma once
// A second null sink on a test server, described as the server's own
// ("Null Output", as two interfaces of one model are), loaded for the life
// of the object and unloaded after it.
#include <string>

#include "test_support/command.hpp"

namespace test_support {

inline constexpr const char* kTwinSink = "tavrino_null_2";

// `pactl ARGS` against the server at `server`; what it printed.
inline std::string pactl_at(const std::string& server, const std::string& args) {
  return run_command("PULSE_SERVER='" + server + "' pactl " + args + " 2>/dev/null");
}

class TwinSink {
public:
  explicit TwinSink(std::string server) : server_(std::move(server)) {
    module_ = pactl_at(server_, std::string("load-module module-null-sink sink_name=") + kTwinSink +
                                    " \"sink_properties=\\\"device.description='Null Output'\\\"\""
                                    " rate=48000 format=float32le norewinds=1");
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) module_.pop_back();
  }
  ~TwinSink() {
    if (loaded()) pactl_at(server_, "unload-module " + module_);
  }
  TwinSink(const TwinSink&) = delete;
  TwinSink& operator=(const TwinSink&) = delete;

  // Whether the server loaded it (it printed the module's number).
  bool loaded() const { return !module_.empty() && module_.find_first_not_of("0123456789") == std::string::npos; }

private:
  std::string server_;
  std::string module_;
};

} // namespace test_support
