// The VPN configuration store: one JSON document in the state directory.
//
//   {"configurations": [ {"identifier": "...", "localizedDescription": ...,
//                         "enabled": ..., "onDemandEnabled": ...,
//                         "onDemandRules": [...], "protocol": {...}} ... ],
//    "systemExtensions": {bundle id: {"bundleVersion": ...,
//                                     "bundleShortVersion": ...}}}
//
// The file holds access keys: it is created with mode 0600 inside a 0700
// directory and only ever replaced whole, by rename, so a reader sees either
// the old or the new document. Writers serialise on a lock file.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform.h"

namespace halvik::platform::linux_impl {

// errno as a platform error, with what was being done.
PlatformError posixError(int error, const std::string& context);

class PreferencesStore {
public:
    explicit PreferencesStore(std::string directory) : directory_(std::move(directory)) {}

    const std::string& directory() const { return directory_; }
    std::string filePath() const { return directory_ + "/preferences.json"; }

    // Creates the state directory (mode 0700) when it is missing.
    std::optional<PlatformError> ensureDirectory() const;

    // The current document; an empty one when the file does not exist yet.
    std::expected<nlohmann::json, PlatformError> read() const;

    // Applies `change` to the current document under the writers' lock and
    // replaces the file with the result. Nothing is written when `change`
    // returns an error.
    std::optional<PlatformError> update(
        const std::function<std::optional<PlatformError>(nlohmann::json&)>& change) const;

private:
    std::string directory_;
};

}  // namespace halvik::platform::linux_impl
