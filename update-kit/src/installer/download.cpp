/*
 * Downloads an installer into the product's cache folder and gives it its final name only once
 * size and SHA-256 match the record. fetch_installer takes a lock on the folder, reuses a cached
 * file that still verifies, and otherwise streams the response through DownloadReceiver into a
 * temporary file, which is checked, synced and moved into place. The lock has to come before the
 * clean-up, which would otherwise delete another download's temporary file. verify_installer
 * repeats the check from disk and can be used on its own.
 */
#include "update/installer/download.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "update/release/http_client.hpp"
#include "update/release/semver.hpp"

namespace update::download {
namespace {

constexpr std::size_t kBlock = 65536;

// One component inside the cache folder: no separator, not "." or "..".
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Writes, counts and hashes the body as it arrives, so the file need not be read again afterwards.
// Returning false refuses the response, with the reason left in failure_. It keeps references
// only, so the record, file and progress must outlive it.
class DownloadReceiver final : public release::HttpReceiver {
public:
  DownloadReceiver(const Download& record, base::fs::TempFile& file, Progress& progress)
      : record_(record), file_(file), progress_(progress) {}

  bool head(const release::HttpHead& head) override {
    // A response without a length is let through; the running count in body and the final
    // comparison then enforce the size.
    if (head.status != 200 || (head.content_length && *head.content_length != record_.size)) {
      failure_ = std::string(kUnexpectedResponse);
      return false;
    }
    return true;
  }

  bool body(std::span<const char> chunk) override {
    downloaded_ += chunk.size();
    // Checked before the write, so the file never grows past the record's size. With a size of 100
    // and 90 received, a chunk of 20 makes 110 and is refused unwritten.
    if (downloaded_ > record_.size) {
      failure_ = std::string(kTooLarge);
      return false;
    }
    if (auto written = file_.write(chunk); !written) {
      failure_ = std::move(written.error());
      return false;
    }
    digest_.update(chunk);
    const auto now = progress_.clock.now();
    // The chunk that completes the file is reported regardless of the interval, so the bar reaches
    // its end; the others are paced.
    if (downloaded_ == record_.size || now - progress_.last_report >= kProgressInterval) report(now);
    return true;
  }

  std::uint64_t downloaded() const { return downloaded_; }
  // Finishes the digest, so it is to be called once, after the last chunk.
  std::string digest_hex() { return digest_.finish_hex(); }
  std::string& failure() { return failure_; }

private:
  void report(base::Clock::TimePoint now) {
    {
      std::lock_guard lock(progress_.shared.mutex);
      progress_.shared.state = kit::update::state::Downloading{downloaded_, record_.size};
    }
    // Called after the mutex is released, so a repaint that reads the state cannot deadlock on it.
    if (progress_.repaint) progress_.repaint();
    progress_.last_report = now;
  }

  const Download& record_;
  base::fs::TempFile& file_;
  Progress& progress_;
  base::Sha256 digest_;
  std::uint64_t downloaded_ = 0;
  std::string failure_;
};

} // namespace

// Only builds the path; fetch_installer creates the folder.
std::expected<std::filesystem::path, std::string> cache_dir(std::string_view product) {
  const auto local = base::fs::xdg_folder_from_env("XDG_CACHE_HOME", ".cache");
  if (!local) return std::unexpected(std::string(kNoCacheDirectory));
  return *local / "bravik-software" / product / "updates";
}

// True only for a regular file with exactly the recorded size and digest. Every error counts as a
// mismatch. lstat does not follow links, so a symbolic link is refused even when its target would
// match.
bool verify_installer(const std::filesystem::path& path, const Download& record) {
  struct stat checked {};
  if (::lstat(path.c_str(), &checked) != 0 || !S_ISREG(checked.st_mode)) return false;
  if (static_cast<std::uint64_t>(checked.st_size) != record.size) return false;
  // The path may change between the check and the open: O_NOFOLLOW then refuses a link, and
  // O_NONBLOCK keeps a FIFO from blocking the open.
  base::fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat opened {};
  // Equal device and inode numbers show that the opened file is the one examined above.
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev ||
      opened.st_ino != checked.st_ino) {
    return false;
  }
  base::Sha256 digest;
  std::vector<char> block(kBlock);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grows while it is read ends the loop here; one that shrinks fails the comparison
    // of totals below.
    if (total > record.size) return false;
    digest.update(std::span<const char>(block.data(), static_cast<std::size_t>(n)));
  }
  return total == record.size && digest.finish_hex() == record.sha256;
}

std::expected<std::filesystem::path, std::string> fetch_installer(const UpdateSettings& settings,
                                                                  const Download& record, std::string_view product,
                                                                  Progress& progress) {
  // The name is joined to the cache folder below, so something like ../x has to be refused before
  // any path is built from it.
  if (!is_plain_file_name(record.file_name)) return std::unexpected(std::string(kBadFileName));
  auto folder = cache_dir(product);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto client = release::http_client(settings);
  if (!client) return std::unexpected(std::move(client.error()));
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(base::fs::error_at(ec.value(), *folder));

  const std::filesystem::path lock_path = *folder / kLockFileName;
  // Closing the descriptor when the job ends releases the lock, whatever the outcome.
  base::fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) return std::unexpected(base::fs::error_at(errno, lock_path));
  // Does not wait: a second download for the same product fails at once. flock belongs to the open
  // descriptor, so this also holds between two jobs of one process.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(std::string(kLockHeld));

  // Under the download lock no other download writes here, so what a killed
  // download left of any installer of this product goes now.
  base::fs::remove_orphaned_temporaries_in(*folder, std::string(product) + "-");
  const std::filesystem::path final_path = *folder / record.file_name;
  // A cached copy that verifies ends the job without any network request.
  if (verify_installer(final_path, record)) return final_path;

  auto file = temp_file(final_path);
  if (!file) return std::unexpected(std::move(file.error()));

  DownloadReceiver receiver(record, *file, progress);
  client->set_stop(progress.stop);
  auto sent = client->get(record.url, std::chrono::milliseconds{0}, receiver);
  if (!sent) {
    switch (sent.error().failure) {
    case release::HttpFailure::Stopped:
      // Stopped covers two cases: an empty failure means the stop came from outside, otherwise the
      // receiver refused the response and its own reason is passed on.
      if (receiver.failure().empty()) return std::unexpected(std::string(release::kStopped));
      return std::unexpected(std::move(receiver.failure()));
    case release::HttpFailure::ShortBody: return std::unexpected(std::string(kMismatch));
    case release::HttpFailure::Transport: return std::unexpected(std::move(sent.error().text));
    }
  }
  // A transfer can end without an error and still be short when no length was announced, so the
  // size is compared as well as the digest.
  if (receiver.downloaded() != record.size || receiver.digest_hex() != record.sha256) {
    return std::unexpected(std::string(kMismatch));
  }
  // The data is synced before the move, so that the final name does not appear ahead of its
  // contents after a crash.
  if (auto synced = file->sync(); !synced) return std::unexpected(std::move(synced.error()));
  if (auto moved = file->persist(final_path); !moved) return std::unexpected(std::move(moved.error()));
  return final_path;
}

std::expected<base::fs::TempFile, std::string> temp_file(const std::filesystem::path& installer) {
  return base::fs::TempFile::create_beside(installer);
}

// Deletes the cached installer of one version. The file name is built from the parsed version's
// text, and nothing is touched when the version or product is not valid. The result of unlink is
// ignored, so a missing file is no error.
void remove_installer(std::string_view product, std::string_view version, ReleasePlatform platform) {
  const auto parsed = release::parse_version(version);
  if (!parsed || !is_product_identity(product)) return;
  const auto folder = cache_dir(product);
  if (!folder) return;
  ::unlink((*folder / installer_file_name(product, parsed->text(), platform)).c_str());
}

} // namespace update::download
