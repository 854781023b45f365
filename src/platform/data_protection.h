// Data protection bound to the current user: bytes protected here can be
// unprotected only by the same user on the same machine. The credential store
// keeps the device's private key this way.
//
// Windows uses DPAPI (CryptProtectData / CryptUnprotectData for the current
// user). On Linux the bytes are sealed with AES-256-GCM under a random
// per-user key, kept in the Secret Service (GNOME Keyring, KWallet) where
// one answers on the session bus with its keyring open, else owner-only in
// the user's configuration folder ($XDG_CONFIG_HOME/vonraio/protect.key, by
// default ~/.config/vonraio), away from the .vonra folder it protects, so a
// copy of that folder alone reveals nothing. The key is made by the first
// Protect; Unprotect never makes one. A key file whose key opens the data
// moves into the Secret Service when one answers (written, read back, then
// the file removed); a key in the Secret Service never moves back to a file,
// so a keyring that is locked or not yet there leaves it where it is.
//
// The errors read the same on every platform: "CryptProtectData: <cause>" and
// "CryptUnprotectData: <cause>". Data protected under another key (another
// user, another machine, a replaced key) or damaged fails to unprotect.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::platform {

// Where Protect kept the key, in words for people.
inline constexpr const char* kKeyInKeystore = "OS keystore";  // Windows
inline constexpr const char* kKeyInSecretService = "OS keystore (Secret Service)";
// The key file is named after this: "key file /home/…/protect.key".
inline constexpr const char* kKeyInFile = "key file";

// Unprotect found no key file, and the Secret Service that must hold the
// key has its keyring locked: the data opens once the user unlocks it.
inline const ErrorKind kKeyringLocked{"the keyring that holds the key is locked"};

// Seals `data` for the current user; the result is opaque bytes. With
// `key_place`, says there where the key is kept (the words above).
[[nodiscard]] Result<std::string> Protect(std::string_view data, std::string* key_place = nullptr);

struct UnprotectOptions {
  // Whether a key file whose key opened the data moves into the Secret
  // Service (Linux); off for a caller that must change nothing.
  bool move_key_file = true;
};

// Opens what Protect sealed for the current user on this machine.
[[nodiscard]] Result<std::string> Unprotect(std::string_view blob, UnprotectOptions options = {});

// Deletes the key that Protect made, so that nothing it sealed opens again:
// from the Secret Service when one answers, and the key file with its
// folder when nothing else is left in it. No key is success; a Secret
// Service whose keyring is locked keeps its copy, and that is the error.
// Windows: DPAPI's keys are the system's; nothing to delete.
[[nodiscard]] Result<void> DeleteProtectionKey();

}  // namespace vonra::platform
