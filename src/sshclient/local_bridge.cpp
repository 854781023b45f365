#include "sshclient/local_bridge.h"

#include "base/console.h"
#include "base/task.h"
#include "transport/bridge.h"
#include "transport/peer_owner.h"

namespace vonra::sshclient {
namespace {

// Whether `conn` was made by a socket of our own user; an error says why
// that could not be told.
Result<bool> fromThisUser(const transport::SocketStream& conn) {
  auto peer = conn.RemoteAddr();
  if (!peer) return Fail(peer.error());
  auto local = conn.LocalAddr();
  if (!local) return Fail(local.error());
  return transport::PeerOwnedByThisUser(*peer, *local);
}

}  // namespace

Result<void> startLocalBridge(std::shared_ptr<transport::TCPListener> listener,
                              std::shared_ptr<transport::Stream> stream) {
  return StartTask([listener = std::move(listener), stream = std::move(stream)] {
    for (;;) {
      auto accepted = listener->Accept();
      if (!accepted) {
        listener->Close();
        return;
      }
      std::shared_ptr<transport::SocketStream> local = *accepted;
      // Whoever connects first would otherwise get the raw tunnel to the
      // remote SSH server.
      auto ours = fromThisUser(*local);
      if (!ours || !*ours) {
        // Said before the connection ends, so the line is there once the
        // other side sees its end.
        if (!ours) {
          Errf("vonra ssh: refused a connection to the tunnel's local port: {}\n",
               ours.error().Message());
        } else {
          Errf("vonra ssh: refused a connection to the tunnel's local port from another user\n");
        }
        local->Abort();
        continue;
      }
      (void)transport::BridgeUntilFirstEnds(local, stream);  // a refused task resets both
      // Only one local connection is ever served.
      local->Abort();
      listener->Close();
      return;
    }
  });
}

}  // namespace vonra::sshclient
