#pragma once
// Reading the program's own sources in tests: the texts of its string
// literals and named string constants, as the compiler would see them.
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace source_texts {

std::string read(const std::filesystem::path& p);

// A literal's body with its escapes resolved (\n, \t, \", \\, and \u and \U as UTF-8).
std::string unescape(const std::string& s);

// The texts of string constants and arrays of strings defined in `text`:
// kName = "…", kName{"…"} and kNames[] = {"…", "…"}; adjacent literals join.
std::map<std::string, std::vector<std::string>> constant_texts(const std::string& text);

// The .cpp and .hpp files under the given folders or files of the
// repository, the catalogue itself left out.
std::vector<std::filesystem::path> sources(std::initializer_list<const char*> folders);

} // namespace source_texts
