/*
 * Asks the update service for the newest stable release of a product and decides whether it may be
 * offered. The request URL is built from the product, version and platform, and a receiver
 * collects the reply up to a size limit. The reply is then parsed and its claims are compared with
 * values worked out locally. A contradiction ends in one fixed failure text, a consistent reply
 * without an offer means no update, and a download is returned only after it has passed all the
 * checks.
 */
#include "update/release/feed.hpp"

#include <array>

#include "json/reader.hpp"
#include "update/release/http_client.hpp"
#include "update/release/semver.hpp"

namespace update::feed {
namespace {

constexpr std::string_view kProductPath = "/api/products/";
constexpr std::string_view kLatestPath = "/updates/latest";

// Encodes a value for a form-style query, where a space becomes a plus sign. A real plus must
// therefore be escaped: "1.2.0+b 7" becomes "1.2.0%2Bb+7".
void append_form_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : value) {
    // Bytes from 0x80 up can be negative as char and would give a negative index into kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: '+' is 0x2B, which gives "2" and then "B".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

// Holds the reply as sent; nothing in it has been compared with the request until check_release
// does so.
struct Reply {
  std::string product;
  std::string current_version;
  std::string latest_version;
  std::string channel;
  bool update_available = false;
  std::optional<Download> download;
};

constexpr std::array<json::FieldDef, 8> kDownloadFields{{
    {"version"}, {"fileName"}, {"size"}, {"sha256"}, {"url"}, {"platform"}, {"arch"}, {"kind"},
}};
constexpr json::RecordDef kDownloadRecord{"Download", kDownloadFields, true};

constexpr std::array<json::FieldDef, 6> kReplyFields{{
    {"product"},
    {"currentVersion"},
    {"latestVersion"},
    {"channel"},
    {"updateAvailable"},
    {"download", json::Rule::Optional},
}};
constexpr json::RecordDef kReplyRecord{"Reply", kReplyFields, true};

// Returns no result of its own: read errors show up in the reader that the node belongs to, which
// parse_reply asks at the end.
void read_download(const json::Node& node, Download& out) {
  constexpr json::FieldIndex at(kDownloadFields);
  auto rec = node.record(kDownloadRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("version"): f->value.read(out.version); break;
    case at("fileName"): f->value.read(out.file_name); break;
    case at("size"): f->value.read(out.size); break;
    case at("sha256"): f->value.read(out.sha256); break;
    case at("url"): f->value.read(out.url); break;
    case at("platform"): f->value.read(out.platform); break;
    case at("arch"): f->value.read(out.architecture); break;
    case at("kind"): f->value.read(out.kind); break;
    }
  }
}

std::optional<Reply> parse_reply(std::string_view body) {
  constexpr json::FieldIndex at(kReplyFields);
  json::Reader reader(body);
  Reply reply;
  auto rec = reader.root().record(kReplyRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("product"): f->value.read(reply.product); break;
    case at("currentVersion"): f->value.read(reply.current_version); break;
    case at("latestVersion"): f->value.read(reply.latest_version); break;
    case at("channel"): f->value.read(reply.channel); break;
    case at("updateAvailable"): f->value.read(reply.update_available); break;
    case at("download"):
      // An explicit null is treated like a missing field, so has_value later means that a download
      // object was sent.
      if (!f->value.is_null()) {
        Download d;
        read_download(f->value, d);
        reply.download = std::move(d);
      }
      break;
    }
  }
  if (!reader.ok()) return std::nullopt;
  return reply;
}

bool is_lower_hex_digest(std::string_view s) {
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits. Upper case is refused.
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Collects the reply body for fetch_latest. When it ends the transfer itself it leaves the reason
// in failure_, because the client reports such an end merely as Stopped.
class FeedReceiver final : public release::HttpReceiver {
public:
  explicit FeedReceiver(std::string url) : url_(std::move(url)) {}
  bool head(const release::HttpHead& head) override {
    // Other statuses go on to the body, which check_release then has to accept; that includes
    // redirects, as the client doesn't follow them.
    if (head.status >= 400 && head.status <= 599) {
      failure_ = release::status_text(head.status, url_);
      return false;
    }
    return true;
  }
  bool body(std::span<const char> chunk) override {
    // Tested before appending, so body_ never grows past kReplyLimit; a reply of exactly that size
    // is accepted.
    if (body_.size() + chunk.size() > kReplyLimit) {
      failure_ = std::string(kTooLarge);
      return false;
    }
    body_.append(chunk.data(), chunk.size());
    return true;
  }
  const std::string& failure() const { return failure_; }
  const std::string& text() const { return body_; }

private:
  std::string url_;
  std::string failure_;
  std::string body_;
};

} // namespace

std::string latest_path(std::string_view product) {
  std::string path(kProductPath);
  path += product;
  path += kLatestPath;
  return path;
}

// For version 1.2.0 on the Linux row this gives
// currentVersion=1.2.0&platform=linux-x64&arch=x86_64&channel=stable.
std::string latest_query(std::string_view current_version, ReleasePlatform platform) {
  const PlatformRow& r = row(platform);
  std::string q = "currentVersion=";
  append_form_encoded(q, current_version);
  q += "&platform=";
  append_form_encoded(q, r.platform);
  q += "&arch=";
  append_form_encoded(q, r.arch);
  q += "&channel=stable";
  return q;
}

CheckResult fetch_latest(const UpdateSettings& settings, std::string_view product, std::string_view current_version,
                         ReleasePlatform platform, const std::atomic<bool>* stop) {
  if (auto unusable = check_bases(settings)) return Failure{std::move(*unusable)};
  const std::string url = settings.service_base + latest_path(product) + "?" + latest_query(current_version, platform);
  auto client = release::http_client(settings);
  if (!client) return Failure{std::move(client.error())};
  FeedReceiver receiver(url);
  // Must come before get, which copies the pointer into the state of the transfer.
  client->set_stop(stop);
  auto sent = client->get(url, settings.feed_timeout, receiver);
  if (!sent) {
    if (sent.error().failure == release::HttpFailure::Stopped) {
      // Stopped has two causes: the receiver refused the reply and says why, or the stop flag was
      // set and the receiver has no text.
      return Failure{receiver.failure().empty() ? std::string(release::kStopped) : receiver.failure()};
    }
    return Failure{std::move(sent.error().text)};
  }
  return check_release(settings.download_base, product, current_version, platform, receiver.text());
}

CheckResult check_release(std::string_view download_base, std::string_view product, std::string_view current_version,
                          ReleasePlatform platform, std::string_view body) {
  const Failure inconsistent{std::string(kInconsistent)};
  const auto reply = parse_reply(body);
  if (!reply) return inconsistent;
  const auto latest = release::parse_version(reply->latest_version);
  const auto current = release::parse_version(current_version);
  if (!latest || !current) return inconsistent;
  if (!is_product_identity(product)) return inconsistent;
  if (reply->product != product) return inconsistent;
  if (reply->channel != "stable") return inconsistent;
  // The service must echo the version it was asked about, compared as text, so an answer to
  // another request is not used.
  if (reply->current_version != current_version) return inconsistent;
  // The stable channel carries plain versions such as 1.4.0; 1.4.0-rc.1 and 1.4.0+7 are refused.
  if (!latest->pre.empty() || !latest->build.empty()) return inconsistent;

  // Either sign counts as an offer here, so a half-made offer is noticed as a contradiction below.
  const bool offered = reply->download.has_value() || reply->update_available;
  // With latest and current both 1.2.0, a reply without an offer is NoUpdate, while one that still
  // offers something is inconsistent.
  if (release::compare(*latest, *current) <= 0) return offered ? CheckResult{inconsistent} : CheckResult{NoUpdate{}};
  // A newer version may exist with nothing to download; that is no error.
  if (!offered) return NoUpdate{};

  // From here on both signs are needed: the flag alone or the download alone is refused.
  if (!reply->download || !reply->update_available) return inconsistent;
  const Download& d = *reply->download;
  const PlatformRow& r = row(platform);
  if (d.version != reply->latest_version) return inconsistent;
  const std::string expected_name = installer_file_name(product, reply->latest_version, platform);
  if (d.file_name != expected_name) return inconsistent;
  // The address is rebuilt from the configured base and compared whole, so the reply can't choose
  // another host, path or query.
  const std::string plain_url = std::string(download_base) + "/downloads/" + std::string(product) + "/" + expected_name;
  // The repair address also contains the digest. It counts only for platforms whose row accepts
  // repairs; the digest's own form is tested further down, before d is returned.
  const std::string repair_url = std::string(download_base) + "/repairs/" + std::string(product) + "/" +
                                 reply->latest_version + "/" + d.sha256 + "/" + expected_name;
  if (d.url != plain_url && !(r.accepts_repairs && d.url == repair_url)) return inconsistent;
  if (d.platform != r.platform) return inconsistent;
  if (d.kind != r.kind) return inconsistent;
  if (d.architecture != r.arch) return inconsistent;
  // Allows 1 byte up to and including 4 GiB (4294967296 bytes).
  if (d.size < 1 || d.size > (std::uint64_t{1} << 32)) return inconsistent;
  if (!is_lower_hex_digest(d.sha256)) return inconsistent;
  return d;
}

} // namespace update::feed
