/*
 * Fills named placeholders in a text pattern. The pattern is first cut into literal and
 * placeholder pieces, which are views into it, and the pieces are then joined with argument values
 * in place of names. Malformed or unknown placeholders stay in the output as written.
 */
#include <vector>

#include "kit/catalog.hpp"

namespace kit::catalog_format {
namespace {

struct Segment {
  std::string_view text;
  bool placeholder = false;  // text is the name without braces
};

bool is_name(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s.substr(1))
    if (!letter(c) && !digit(c)) return false;
  return true;
}

std::vector<Segment> segments(std::string_view t) {
  std::vector<Segment> out;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t brace = t.find_first_of("{}", i);
    if (brace == std::string_view::npos) {
      out.push_back({t.substr(i)});
      break;
    }
    if (brace > i) out.push_back({t.substr(i, brace - i)});
    // From here t[i] is a brace; the text before it has already been emitted.
    i = brace;
    if (t[i] == '}') {
      // "}}" is one literal brace; a lone "}" stays as written.
      out.push_back({t.substr(i, 1)});
      i += i + 1 < t.size() && t[i + 1] == '}' ? 2 : 1;
      continue;
    }
    // A doubled opening brace yields one literal brace, so "{{x}}" becomes "{x}".
    if (i + 1 < t.size() && t[i + 1] == '{') {
      out.push_back({t.substr(i, 1)});
      i += 2;
      continue;
    }
    const std::size_t close = t.find('}', i + 1);
    if (close == std::string_view::npos) {
      out.push_back({t.substr(i)});
      break;
    }
    const std::size_t inner_open = t.find('{', i + 1);
    // Another opening brace before the close makes the first one literal: "{a{b}" gives the text
    // "{a" and then the placeholder b.
    if (inner_open != std::string_view::npos && inner_open < close) {
      out.push_back({t.substr(i, inner_open - i)});
      i = inner_open;
      continue;
    }
    const std::string_view name = t.substr(i + 1, close - i - 1);
    if (is_name(name)) out.push_back({name, true});
    else out.push_back({t.substr(i, close - i + 1)});
    i = close + 1;
  }
  return out;
}

}  // namespace

std::string format(std::string_view pattern, std::span<const Argument> arguments) {
  const std::vector<Segment> parts = segments(pattern);
  std::string out;
  out.reserve(pattern.size());
  for (const Segment& s : parts) {
    if (!s.placeholder) {
      out += s.text;
      continue;
    }
    const Argument* found = nullptr;
    // The first argument with a matching name wins. Its value is appended without being scanned
    // again, so braces inside a value stay literal.
    for (const Argument& a : arguments)
      if (a.name == s.text) {
        found = &a;
        break;
      }
    if (found != nullptr) {
      out += found->value;
    } else {
      out += '{';
      out += s.text;
      out += '}';
    }
  }
  return out;
}

}  // namespace kit::catalog_format
