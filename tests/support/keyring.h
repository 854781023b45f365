// A real Secret Service for the keystore's tests: gnome-keyring-daemon
// (secrets only) on a PrivateBus, with a keyring of its own made and
// unlocked with a password the fixture hands it on standard input, its
// files in a folder of the test's own.
//
//   support::PrivateBus bus(home.Root() / "bus");
//   support::Keyring keyring(bus.Address(), home.Root() / "keyring");
//   ASSERT_TRUE(keyring.Ok()) << keyring.Error();
//   home.Set("DBUS_SESSION_BUS_ADDRESS", bus.Address());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vonra::support {

class Keyring {
 public:
  Keyring(const std::string& bus_address, const std::filesystem::path& dir);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // Whether the daemon serves an unlocked default keyring; Error() says
  // what went wrong otherwise.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // Locks the default keyring, as a screen lock does; no password asked.
  bool Lock();
  // The items vonraio keeps there (locked ones included); -1 when the
  // daemon does not answer.
  int VonraItems();

 private:
  std::string address_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace vonra::support
