/*
 * Keeps the VPN configuration document in the state directory. directoryFd opens and vets the
 * directory once and caches its descriptor. lock takes an exclusive flock on a lock file beside
 * the document, read parses the document or yields an empty one, and update reads, changes and
 * replaces it. Files are reached with openat on the cached descriptor and O_NOFOLLOW. Writes go to
 * a randomly named temporary file that is fsynced and then renamed over preferences.json, so the
 * old document survives any failure before the rename.
 */
#include "linux_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tunnel_ipc.h"

namespace halvik::platform::linux_impl {

using Json = nlohmann::json;
using tunnelipc::UniqueFd;

namespace {

constexpr const char* kVpnErrorDomain = "NEVPNErrorDomain";
constexpr std::int64_t kConfigurationReadWriteFailed = 5;

PlatformError storeError(const std::string& what) {
  return PlatformError{kVpnErrorDomain, kConfigurationReadWriteFailed,
                       "The VPN configuration store could not be used: " + what};
}

constexpr const char* kDocumentName = "preferences.json";
constexpr const char* kLockName = "preferences.lock";

// Holds both top-level keys a document needs, and also stands for nothing stored yet.
Json emptyDocument() { return Json{{"configurations", Json::array()}, {"systemExtensions", Json::object()}}; }

// Makes the missing directories of `path`, each with mode 0700.
std::optional<PlatformError> makeDirectories(const std::string& path) {
  // Parents are made first by recursing on the text before the last slash. For "/a/b", a missing
  // /a is made before /a/b, and a slash at index 0 ends the recursion. EEXIST is tolerated in case
  // another process made the directory meanwhile. Existing directories are left as they are.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return storeError(path + " is not a directory");
    return std::nullopt;
  }
  if (errno != ENOENT) return posixError(errno, "stat " + path);
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto error = makeDirectories(path.substr(0, slash))) return error;
  }
  if (::mkdir(path.c_str(), S_IRWXU) < 0 && errno != EEXIST) return posixError(errno, "mkdir " + path);
  return std::nullopt;
}

// Opens the state directory and makes sure it is this user's alone.
std::expected<UniqueFd, PlatformError> openOwnDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(posixError(errno, "open " + path));
  struct stat info {};
  if (::fstat(fd.get(), &info) < 0) return std::unexpected(posixError(errno, "stat " + path));
  // Another user could read the keys in it, or plant files for us to use.
  if (info.st_uid != ::geteuid()) return std::unexpected(storeError(path + " belongs to another user"));
  // Only the permission bits are compared. Anything but exactly 0700, such as 0755, is reset
  // through the open descriptor, so the name cannot be swapped between the check and the change.
  if ((info.st_mode & 07777) != S_IRWXU && ::fchmod(fd.get(), S_IRWXU) < 0) {
    return std::unexpected(posixError(errno, "chmod " + path));
  }
  return fd;
}

std::expected<Json, PlatformError> readDocument(int directory, const std::string& path) {
  // A missing document reads as empty. O_NOFOLLOW makes a symbolic link at the name fail instead
  // of being read.
  UniqueFd fd(::openat(directory, kDocumentName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return emptyDocument();
    return std::unexpected(posixError(errno, "open " + path));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError(errno, "read " + path));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    return std::unexpected(storeError(path + " is damaged"));
  }
  // Missing top-level keys are filled in. A present key of the wrong type marks the file damaged.
  if (!document.contains("configurations")) document["configurations"] = Json::array();
  if (!document.contains("systemExtensions")) document["systemExtensions"] = Json::object();
  if (!document["configurations"].is_array() || !document["systemExtensions"].is_object()) {
    return std::unexpected(storeError(path + " is damaged"));
  }
  return document;
}

std::optional<PlatformError> writeAllTo(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return posixError(errno, "write " + path);
    }
    done += static_cast<std::size_t>(written);
  }
  return std::nullopt;
}

std::expected<std::string, PlatformError> randomSuffix() {
  std::uint8_t random[6];
  if (auto error = fillRandom(random)) return std::unexpected(*error);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  std::string text;
  // The low six bits of each byte pick one of 64 characters, so every character is equally likely.
  // For example, byte 65 & 63 = 1 gives 'b'.
  for (auto byte : random) text.push_back(kLetters[byte & 63]);
  return text;
}

// Writes the document next to the file and renames it into place, so
// readers never see a half-written file and a crash leaves the old one.
std::optional<PlatformError> replaceDocument(int directory, const std::string& path, const Json& document) {
  std::string text;
  try {
    text = document.dump(1, '\t');
  } catch (const Json::exception&) {
    // Text that is not UTF-8 cannot be stored; refuse rather than mangle a key.
    return PlatformError{kVpnErrorDomain, 1, "The VPN configuration holds text that is not UTF-8"};
  }
  text.push_back('\n');
  std::string temporary;
  UniqueFd fd;
  // O_EXCL turns a name collision into EEXIST, which only triggers a new name, for up to 16 tries.
  // Any other error stops at once.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    auto suffix = randomSuffix();
    if (!suffix) return suffix.error();
    temporary = std::string(kDocumentName) + "." + *suffix;
    fd = UniqueFd(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR));
    if (!fd.valid() && errno != EEXIST) return posixError(errno, "create " + path + "." + *suffix);
  }
  if (!fd.valid()) return posixError(EEXIST, "create " + path + ".*");
  // Removes the temporary file before returning the error. preferences.json is untouched until
  // renameat succeeds.
  auto failed = [&](PlatformError error) {
    ::unlinkat(directory, temporary.c_str(), 0);
    return error;
  };
  // Whatever the umask: the file holds access keys.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) < 0) return failed(posixError(errno, "chmod " + temporary));
  if (auto error = writeAllTo(fd.get(), text, temporary)) return failed(*error);
  if (::fsync(fd.get()) < 0) return failed(posixError(errno, "fsync " + temporary));
  if (::renameat(directory, temporary.c_str(), directory, kDocumentName) < 0) {
    return failed(posixError(errno, "rename " + temporary));
  }
  ::fsync(directory);
  return std::nullopt;
}

}  // namespace

PlatformError posixError(int error, const std::string& context) {
  return PlatformError{"NSPOSIXErrorDomain", error, context + ": " + std::strerror(error)};
}

std::optional<PlatformError> fillRandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped and
    // retries on EINTR.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return posixError(errno, "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

std::expected<int, PlatformError> PreferencesStore::directoryFd(bool create) const {
  // The mutex makes concurrent callers share one open. Once cached, the descriptor is returned
  // without further checks, whatever `create` says.
  std::lock_guard guard(mutex_);
  if (directoryFd_ >= 0) return directoryFd_;
  if (create) {
    if (auto error = makeDirectories(directory_)) return std::unexpected(*error);
  } else {
    struct stat info {};
    // Without `create`, a missing directory gives -1, which read turns into an empty document.
    // Other stat failures fall through to openOwnDirectory, which reports them.
    if (::stat(directory_.c_str(), &info) < 0 && errno == ENOENT) return -1;
  }
  auto opened = openOwnDirectory(directory_);
  if (!opened) return std::unexpected(opened.error());
  // release keeps the descriptor open for the life of the process.
  directoryFd_ = opened->release();
  return directoryFd_;
}

std::expected<StoreLock, PlatformError> PreferencesStore::lock() const {
  auto directory = directoryFd(true);
  if (!directory) return std::unexpected(directory.error());
  const std::string lockPath = directory_ + "/" + kLockName;
  // The lock file is created with mode 0600 when absent and is never removed. The flock lasts as
  // long as the returned StoreLock keeps this descriptor open.
  UniqueFd fd(::openat(*directory, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd.valid()) return std::unexpected(posixError(errno, "open " + lockPath));
  // Blocks until other holders let go. An EINTR wakeup simply waits again.
  while (::flock(fd.get(), LOCK_EX) < 0) {
    if (errno != EINTR) return std::unexpected(posixError(errno, "lock " + lockPath));
  }
  return StoreLock(std::move(fd));
}

// Takes no lock. Because writers replace the document by rename, read always sees a whole old or
// new file.
std::expected<Json, PlatformError> PreferencesStore::read() const {
  auto directory = directoryFd(false);
  if (!directory) return std::unexpected(directory.error());
  if (*directory < 0) return emptyDocument();
  return readDocument(*directory, filePath());
}

std::optional<PlatformError> PreferencesStore::update(const std::function<std::optional<PlatformError>(Json&)>& change,
                                                      const StoreLock* held) const {
  // A lock taken here lives in `taken` and is released when update returns, after the rename. A
  // `held` lock is not checked against this store.
  std::optional<StoreLock> taken;
  if (!held) {
    auto locked = lock();
    if (!locked) return locked.error();
    taken.emplace(std::move(*locked));
  }
  auto directory = directoryFd(true);
  if (!directory) return directory.error();
  auto document = readDocument(*directory, filePath());
  if (!document) return document.error();
  // On error the changed copy is dropped and the file is left as it was.
  if (auto error = change(*document)) return error;
  return replaceDocument(*directory, filePath(), *document);
}

}  // namespace halvik::platform::linux_impl
