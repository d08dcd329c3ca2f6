// The VPN configuration store: one JSON document in the state directory.
//
//   {"configurations": [ {"identifier": "...", "localizedDescription": ...,
//                         "enabled": ..., "onDemandEnabled": ...,
//                         "onDemandRules": [...], "protocol": {...}} ... ],
//    "systemExtensions": {bundle id: {"bundleVersion": ...,
//                                     "bundleShortVersion": ...}}}
//
// The file holds access keys. The state directory is this user's alone: it
// is made with mode 0700, an existing one is tightened to 0700, and one that
// belongs to another user is refused. Everything in it is reached through
// one descriptor of the directory, and no name in it is followed when it is
// a symbolic link. The document is only ever replaced whole, by rename, so a
// reader sees either the old or the new one; writers serialise on a lock
// file.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "platform.h"
#include "tunnel_ipc.h"

namespace halvik::platform::linux_impl {

// errno as a platform error, with what was being done.
PlatformError posixError(int error, const std::string& context);

// Fills `out` from the kernel's random source.
std::optional<PlatformError> fillRandom(std::span<std::uint8_t> out);

// The store's lock, held until the object is destroyed. Every writer takes
// it; so does a reader whose caller may decide to write from what it read.
class StoreLock {
 public:
  explicit StoreLock(tunnelipc::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  tunnelipc::UniqueFd fd_;
};

class PreferencesStore {
 public:
  explicit PreferencesStore(std::string directory) : directory_(std::move(directory)) {}

  const std::string& directory() const { return directory_; }
  std::string filePath() const { return directory_ + "/preferences.json"; }

  // The state directory, opened once and kept open for the life of the
  // process. With `create` a missing directory is made (mode 0700, and so
  // are missing parents); without it a missing directory is the error
  // ENOENT, which callers read as "nothing stored yet".
  std::expected<int, PlatformError> directoryFd(bool create) const;

  // Takes the store's lock, making the state directory when needed. Blocks
  // while another process holds it.
  std::expected<StoreLock, PlatformError> lock() const;

  // The current document; an empty one when nothing is stored yet.
  std::expected<nlohmann::json, PlatformError> read() const;

  // Applies `change` to the current document and replaces the file with
  // the result, under the store's lock: `held` when the caller holds it
  // already, else taken here. Nothing is written when `change` returns an
  // error.
  std::optional<PlatformError> update(const std::function<std::optional<PlatformError>(nlohmann::json&)>& change,
                                      const StoreLock* held = nullptr) const;

 private:
  std::string directory_;
  mutable std::mutex mutex_;
  mutable int directoryFd_ = -1;
};

}  // namespace halvik::platform::linux_impl
