#pragma once
// Runs a check as an ordinary user. Under root the check runs in a forked
// child that has become "nobody" (65534), so that permission rules which root
// bypasses can be exercised; otherwise it runs in this process. The check's
// text comes back through a pipe.
#include <unistd.h>

#include <functional>
#include <string>

#include "preferences/child_output.hpp"

namespace engine_test {

inline constexpr uid_t kNobody = 65534;

inline std::string as_ordinary_user(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  auto out = run_in_child(
      [&] { return (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) ? check() : "could not become nobody"; });
  if (!out) return out.error();
  if (!WIFEXITED(out->status)) return "the check's process ended abnormally";
  return out->text;
}

} // namespace engine_test
