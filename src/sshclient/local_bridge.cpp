#include "sshclient/local_bridge.h"

#include <thread>

#include "transport/bridge.h"

namespace vonra::sshclient {

void startLocalBridge(std::shared_ptr<transport::TCPListener> listener,
                      std::shared_ptr<transport::Stream> stream) {
  std::thread([listener = std::move(listener), stream = std::move(stream)] {
    auto accepted = listener->Accept();
    if (!accepted) {
      listener->Close();
      return;
    }
    std::shared_ptr<transport::SocketStream> local = *accepted;
    (void)transport::BridgeUntilFirstEnds(local, stream);  // a refused task resets both
    // Only one local connection is ever served.
    local->Abort();
    listener->Close();
  }).detach();
}

}  // namespace vonra::sshclient
