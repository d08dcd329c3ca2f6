// The Linux implementation of the platform interfaces.
//
// Settings, read from the environment by this layer only:
//
//   HALVIK_VPNCTL_STATE_DIR
//       Directory of the configuration store (preferences.json, mode 0600,
//       replaced atomically, and its lock file) and of each running tunnel's
//       control socket (tunnel-<configuration id>.sock), pid file and launch
//       lock. Created with mode 0700; an existing one is tightened to 0700,
//       and one that belongs to another user is refused. Its path may be of
//       any length: the socket is addressed through a descriptor of the
//       directory.
//       Default: $XDG_STATE_HOME/halvik-vpnctl, else ~/.local/state/halvik-vpnctl.
//
//   HALVIK_VPNCTL_REQUIRE_APPROVAL
//       "1": activation requests stop at "needs user approval", as on a
//       machine where the user has not yet allowed the extension.
//
//   HALVIK_VPNCTL_FAULTS
//       Test hook: a JSON object that makes operations fail, stall or
//       return odd values; see linux_settings.h for its keys. Unset in
//       normal use.
//
// The stand-in packet-tunnel extension (halvik-tunnel-extension) is looked
// up next to the running executable; starting a tunnel launches it as a
// detached process that outlives the tool, and stopping the tunnel ends it.
// Starting a tunnel that runs with other settings than the saved ones
// restarts it. Loading the configurations holds the store's lock until the
// completion returns, or until the save it asked for is written, so racing
// commands decide one after the other.
#pragma once

#include <memory>

#include "platform.h"

namespace halvik::platform {

// Never fails: a setting that cannot be used makes every operation fail
// with an error that says why.
std::unique_ptr<Platform> makeLinuxPlatform();

}  // namespace halvik::platform
