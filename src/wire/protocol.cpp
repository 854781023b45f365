#include "wire/protocol.h"

#include "base/net.h"

namespace vonra::wire {
namespace {

// The host part of the relay address. An address the split refuses (no port,
// an unbracketed IPv6 literal) or whose host is empty is taken whole. An IPv6
// host goes into the URL without brackets, as the relay's clients always did.
std::string relayHost(std::string_view relay_addr) {
  auto split = SplitHostPort(relay_addr);
  if (!split || split->host.empty()) return std::string(relay_addr);
  return split->host;
}

std::string relayURL(std::string_view relay_addr, std::string_view path) {
  return "wss://" + relayHost(relay_addr) + ":" + std::string(kWSSPort) + std::string(path);
}

}  // namespace

std::string relayAddrToWSSURL(std::string_view relay_addr, std::string_view override_url) {
  if (!override_url.empty()) return std::string(override_url);
  return relayURL(relay_addr, kAgentWSSPath);
}

std::string relayAddrToWSSSSHURL(std::string_view relay_addr, std::string_view override_url) {
  if (!override_url.empty()) {
    std::string url(override_url);
    constexpr std::string_view kAgent = "/agent";
    if (std::string_view(url).ends_with(kAgent)) url.resize(url.size() - kAgent.size());
    return url + "/ssh";
  }
  return relayURL(relay_addr, kSSHWSSPath);
}

}  // namespace vonra::wire
