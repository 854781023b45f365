// The platform half of the status endpoint, private to this folder: a
// listener for this user's connections and the client's dial, both as
// streams; and the rules the Windows pipe is made with, as text, so that
// they are checked on every system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transport/stream.h"

namespace vonra::monitor {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection of this user; connections of other users are
  // dropped unserved. Fails once Close has been called.
  [[nodiscard]] virtual Result<std::shared_ptr<transport::Stream>> Accept() = 0;
  // Stops listening and wakes a blocked Accept.
  virtual void Close() = 0;
};

[[nodiscard]] Result<std::unique_ptr<Listener>> listenLocal(const std::string& address);
// kNoAgent when nothing listens at `address`, or what listens is not this
// user's.
[[nodiscard]] Result<std::shared_ptr<transport::Stream>> dialLocal(const std::string& address);

// Whether a connection's peer may be served: only a process of our own user.
inline bool peerAllowed(long peer_uid, long our_uid) {
  return peer_uid == our_uid;
}

// The pipe of one user's session: \\.\pipe\vonraio-status-<session>-<sid>.
std::string pipeName(std::string_view user_sid, unsigned long session_id);
// The pipe's security descriptor: owned by the user, full access for the
// user alone, nothing inherited ("O:<sid>D:P(A;;GA;;;<sid>)").
std::string ownerOnlySDDL(std::string_view user_sid);

}  // namespace vonra::monitor
