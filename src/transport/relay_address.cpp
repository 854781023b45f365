#include "transport/relay_address.h"

#include "base/env.h"
#include "base/net.h"

namespace vonra::transport {

namespace {

constexpr const char* kWSSURLVariable = "VONRA_RELAY_WSS_URL";

// The host part of the relay address. An address the split refuses (no port,
// an unbracketed IPv6 literal) or whose host is empty is taken whole. An IPv6
// host goes into the URL without brackets, as the relay's clients always did.
std::string relayHost(std::string_view relay_addr) {
  auto split = SplitHostPort(relay_addr);
  if (!split || split->host.empty()) return std::string(relay_addr);
  return split->host;
}

std::string wssOverride() {
  auto value = Getenv(kWSSURLVariable);
  return value ? *value : std::string();
}

}  // namespace

std::string relayAddrToWSSURL(std::string_view relay_addr) {
  if (auto url = wssOverride(); !url.empty()) return url;
  return "wss://" + relayHost(relay_addr) + ":7444/ws/agent";
}

std::string relayAddrToWSSSSHURL(std::string_view relay_addr) {
  if (auto url = wssOverride(); !url.empty()) {
    constexpr std::string_view kAgent = "/agent";
    if (std::string_view(url).ends_with(kAgent)) url.resize(url.size() - kAgent.size());
    return url + "/ssh";
  }
  return "wss://" + relayHost(relay_addr) + ":7444/ws/ssh";
}

}  // namespace vonra::transport
