// The Secret Service (org.freedesktop.secrets: GNOME Keyring, KWallet) on
// the user's session bus, as far as data protection needs it: one item of
// ours, holding the key that seals the credentials. Linux only.
//
// A Secret Service that does not answer within Client::kLimit, or whose
// keyring is locked, counts as unavailable: the agent runs without a person
// to type a password, so nothing here ever asks for one (no prompt is
// started), and nothing waits longer than the limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vonra::platform::secret_service {

// No session bus, no Secret Service on it, no answer in time, no default
// keyring, or the keyring is locked; the message says which.
inline const ErrorKind kUnavailable{"the Secret Service is unavailable"};

class Client {
 public:
  // How long one whole use of the Secret Service may take.
  static constexpr std::chrono::milliseconds kLimit{3000};

  // Connects to the session bus and opens a session with the Secret
  // Service; kUnavailable when there is none to talk to.
  [[nodiscard]] static Result<std::unique_ptr<Client>> Open();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The secrets of our items. kUnavailable when one of them is locked: the
  // key is there but cannot be read now.
  [[nodiscard]] Result<std::vector<std::string>> Find();
  // Puts `secret` into our item of the default keyring, replacing what it
  // held. kUnavailable when that keyring is missing or locked.
  [[nodiscard]] Result<void> Store(std::string_view secret);
  // Deletes our items; kUnavailable for one that is locked.
  [[nodiscard]] Result<void> Remove();

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vonra::platform::secret_service
