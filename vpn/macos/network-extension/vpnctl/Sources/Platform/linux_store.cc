#include "linux_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tunnel_ipc.h"

namespace halvik::platform::linux_impl {

using Json = nlohmann::json;
using tunnelipc::UniqueFd;

namespace {

constexpr const char* vpnErrorDomain = "NEVPNErrorDomain";
constexpr std::int64_t configurationReadWriteFailed = 5;

PlatformError storeError(const std::string& what) {
    return PlatformError{vpnErrorDomain, configurationReadWriteFailed,
                         "The VPN configuration store could not be used: " + what};
}

Json emptyDocument() {
    return Json{{"configurations", Json::array()}, {"systemExtensions", Json::object()}};
}

std::optional<PlatformError> makeDirectories(const std::string& path) {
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

std::expected<Json, PlatformError> readDocument(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

// Writes the document next to `path` and renames it into place, so readers
// never see a half-written file and a crash leaves the old one.
std::optional<PlatformError> replaceDocument(const std::string& directory, const std::string& path,
                                             const Json& document) {
    std::string text;
    try {
        text = document.dump(1, '\t');
    } catch (const Json::exception&) {
        // Text that is not UTF-8 cannot be stored; refuse rather than mangle a key.
        return PlatformError{vpnErrorDomain, 1, "The VPN configuration holds text that is not UTF-8"};
    }
    text.push_back('\n');
    std::string temporary = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (!fd.valid()) return posixError(errno, "create " + temporary);
    auto failed = [&](PlatformError error) {
        ::unlink(temporary.c_str());
        return error;
    };
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) < 0) return failed(posixError(errno, "chmod " + temporary));
    if (auto error = writeAllTo(fd.get(), text, temporary)) return failed(*error);
    if (::fsync(fd.get()) < 0) return failed(posixError(errno, "fsync " + temporary));
    if (::rename(temporary.c_str(), path.c_str()) < 0) return failed(posixError(errno, "rename " + temporary));
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return std::nullopt;
}

}  // namespace

PlatformError posixError(int error, const std::string& context) {
    return PlatformError{"NSPOSIXErrorDomain", error, context + ": " + std::strerror(error)};
}

std::optional<PlatformError> PreferencesStore::ensureDirectory() const { return makeDirectories(directory_); }

std::expected<Json, PlatformError> PreferencesStore::read() const { return readDocument(filePath()); }

std::optional<PlatformError> PreferencesStore::update(
    const std::function<std::optional<PlatformError>(Json&)>& change) const {
    if (auto error = ensureDirectory()) return error;
    const std::string lockPath = directory_ + "/preferences.lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!lock.valid()) return posixError(errno, "open " + lockPath);
    while (::flock(lock.get(), LOCK_EX) < 0) {
        if (errno != EINTR) return posixError(errno, "lock " + lockPath);
    }
    auto document = readDocument(filePath());
    if (!document) return document.error();
    if (auto error = change(*document)) return error;
    return replaceDocument(directory_, filePath(), *document);
}

}  // namespace halvik::platform::linux_impl
