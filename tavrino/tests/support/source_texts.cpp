/*
 * Reads source files and pulls out the texts of the string constants they define. A caller gets
 * paths from sources, loads each with read and hands the content to constant_texts, which finds
 * definitions by regular expression and resolves each literal through unescape. It matches text
 * and does not parse C++.
 */
#include "support/source_texts.hpp"

#include <fstream>
#include <regex>
#include <sstream>

namespace source_texts {

// A file that cannot be opened gives an empty string, not an error.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// A code point as UTF-8.
void append_escaped_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For example U+00B7 becomes C2 B7: the upper bits go into the lead byte, the lower six into
    // the next.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

} // namespace

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      // \uXXXX and \UXXXXXXXX name a code point in exactly that many digits.
      const std::size_t digits = c == 'u' ? 4 : c == 'U' ? 8 : 0;
      // A find result of npos means hex digits up to the end and passes the comparison too. With
      // too few digits the letter itself is kept below.
      if (digits != 0 && i + digits < s.size() &&
          s.find_first_not_of("0123456789abcdefABCDEF", i + 1) >= i + 1 + digits) {
        append_escaped_code_point(out, static_cast<char32_t>(std::stoul(s.substr(i + 1, digits), nullptr, 16)));
        i += digits;
        continue;
      }
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> constant_texts(const std::string& text) {
  static const std::regex definition(
      R"re(\b(k[A-Z]\w*)\s*(?:\[[^\]]*\])?\s*(?:=\s*\{?|\{)((?:\s*"(?:[^"\\]|\\.)*"\s*,?)+))re");
  static const std::regex piece(R"re("((?:[^"\\]|\\.)*)"\s*(,?))re");
  std::map<std::string, std::vector<std::string>> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), definition); it != std::sregex_iterator(); ++it) {
    // A name defined more than once collects its texts in one list.
    std::vector<std::string>& values = found[(*it)[1]];
    const std::string list = (*it)[2];
    std::string literal;
    for (auto p = std::sregex_iterator(list.begin(), list.end(), piece); p != std::sregex_iterator(); ++p) {
      literal += unescape((*p)[1]);
      // A comma ends a value, so "a" "b", "c" gives ab and c.
      if ((*p)[2].length() > 0) {
        values.push_back(literal);
        literal.clear();
      }
    }
    // The last value may have no comma after it.
    if (!literal.empty()) values.push_back(literal);
  }
  return found;
}

std::vector<std::filesystem::path> sources(std::initializer_list<const char*> folders) {
  std::vector<std::filesystem::path> out;
  const auto wanted = [](const std::filesystem::path& path) {
    const auto ext = path.extension();
    return (ext == ".cpp" || ext == ".hpp") && path.filename() != "catalogue.cpp";
  };
  for (const char* folder : folders) {
    const std::filesystem::path root = std::string(TAVRINO_SOURCE_DIR "/") + folder;
    // A single file passes the same filter as the files found in a folder.
    if (std::filesystem::is_regular_file(root)) {
      if (wanted(root)) out.push_back(root);
      continue;
    }
    // The order of entries is unspecified, and a missing folder throws.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      if (entry.is_regular_file() && wanted(entry.path())) out.push_back(entry.path());
  }
  return out;
}

} // namespace source_texts
