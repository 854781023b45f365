// Data protection bound to the current user: bytes protected here can be
// unprotected only by the same user on the same machine. The credential store
// keeps the device's private key this way.
//
// Windows uses DPAPI (CryptProtectData / CryptUnprotectData for the current
// user). Elsewhere the bytes are sealed with AES-256-GCM under a random
// per-user key kept owner-only in the user's configuration folder
// ($XDG_CONFIG_HOME/vonraio, by default ~/.config/vonraio), away from the
// .vonra folder it protects, so a copy of that folder alone reveals nothing.
// The key is made by the first Protect; Unprotect never makes one.
//
// The errors read the same on every platform: "CryptProtectData: <cause>" and
// "CryptUnprotectData: <cause>". Data protected under another key (another
// user, another machine, a replaced key) or damaged fails to unprotect.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::platform {

// Seals `data` for the current user; the result is opaque bytes.
[[nodiscard]] Result<std::string> Protect(std::string_view data);

// Opens what Protect sealed for the current user on this machine.
[[nodiscard]] Result<std::string> Unprotect(std::string_view blob);

// Deletes the key that Protect made, so that nothing it sealed opens again:
// the key file, and its folder when nothing else is left in it. No key is
// success. Windows: DPAPI's keys are the system's; nothing to delete.
[[nodiscard]] Result<void> DeleteProtectionKey();

}  // namespace vonra::platform
