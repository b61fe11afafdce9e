#pragma once
// Runs a shell command from a test and returns what it printed on standard
// output. Tests build the command only from paths of folders they made, so no
// quoting beyond single quotes is needed.
#include <cstdio>
#include <string>

namespace test_support {

inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

} // namespace test_support
