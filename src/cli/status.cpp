// `vonra status`: what the running agent says about itself, from its local
// endpoint.
#include "base/console.h"
#include "base/text.h"
#include "cli/handlers.h"
#include "json/json.h"
#include "monitor/endpoint.h"
#include "monitor/report.h"

namespace vonra::cli {
namespace {

// The agent's status document as it sent it.
Result<std::string> fetchStatus() {
  auto address = monitor::EndpointAddress(/*create=*/false);
  if (!address) return Fail(address.error());
  return monitor::Fetch(*address, "/status");
}

Result<std::string> summaryOf(std::string_view body) {
  monitor::StatusDoc doc;
  if (auto r = json::Unmarshal(TrimSpace(body), doc); !r) return Fail(r.error());
  const std::string today = monitor::LocalRFC3339(std::chrono::system_clock::now()).substr(0, 10);
  return monitor::Summary(doc, today);
}

}  // namespace

std::optional<std::string> AgentSummary() {
  auto body = fetchStatus();
  if (!body) return std::nullopt;
  auto summary = summaryOf(*body);
  if (!summary) return std::nullopt;
  return *summary;
}

Result<void> RunStatus(const StatusOptions& options) {
  auto body = fetchStatus();
  if (!body) {
    if (body.error().Is(monitor::kNoAgent)) {
      Errf("No agent is running for this user \u2014 start it with: vonra service start\n");
    } else {
      Errf("The agent did not answer: {}\n", body.error().Message());
    }
    return Fail(Error(kAlreadyShown));
  }
  if (options.json) {
    Outf("{}", *body);
    return Ok();
  }
  auto summary = summaryOf(*body);
  if (!summary) {
    Errf("The agent's answer does not read: {}\n", summary.error().Message());
    return Fail(Error(kAlreadyShown));
  }
  Outf("{}\n", *summary);
  return Ok();
}

}  // namespace vonra::cli
