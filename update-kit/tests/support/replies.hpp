/*
 * Builds the service's JSON reply from a set of fields whose defaults describe an available
 * update, so a test changes just the field it is about.
 */
#pragma once
// Reply bodies of the update service, built from a valid Linux release.
#include <cstdint>
#include <string>

namespace update_test {

inline const std::string kDigest = std::string(64, 'a');

struct ReplyFields {
  std::string product = "tavrino";
  std::string current = "0.2.2";
  std::string latest = "0.3.0";
  std::string channel = "stable";
  // Inserted without quotes, as `size` is, so a test can send a value of another JSON type, such
  // as null.
  std::string update_available = "true";
  bool with_download = true;
  std::string version = "0.3.0";
  std::string file_name = "tavrino-0.3.0-linux-x64.AppImage";
  std::string size = "1024";
  std::string sha256 = kDigest;
  std::string url; // empty: base + "/downloads/tavrino/" + file name
  std::string platform = "linux-x64";
  std::string arch = "x86_64";
  std::string kind = "appimage";
};

inline std::string reply_json(const ReplyFields& f, const std::string& base) {
  // Values are not escaped: a quote or backslash in a field becomes part of the JSON syntax.
  std::string s = "{\"product\":\"" + f.product + "\",\"currentVersion\":\"" + f.current + "\",\"latestVersion\":\"" +
                  f.latest + "\",\"channel\":\"" + f.channel + "\",\"updateAvailable\":" + f.update_available;
  // When false, the reply has no "download" key at all, rather than a null one.
  if (f.with_download) {
    const std::string url = f.url.empty() ? base + "/downloads/tavrino/" + f.file_name : f.url;
    s += ",\"download\":{\"version\":\"" + f.version + "\",\"fileName\":\"" + f.file_name + "\",\"size\":" + f.size +
         ",\"sha256\":\"" + f.sha256 + "\",\"url\":\"" + url + "\",\"platform\":\"" + f.platform + "\",\"arch\":\"" +
         f.arch + "\",\"kind\":\"" + f.kind + "\"}";
  }
  s += '}';
  return s;
}

} // namespace update_test
