#include "agent/report.h"

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "services/scanner.h"
#include "wire/messages.h"

namespace vonra::agent {
namespace {

constexpr auto kOpenStreamTimeout = std::chrono::seconds(10);

// "services" is null, not [], when nothing was found: the relay tells the
// two apart.
wire::ServiceReportPayload payloadOf(const std::vector<services::Service>& found) {
  wire::ServiceReportPayload payload;
  if (found.empty()) return payload;
  payload.Services.emplace();
  for (const services::Service& s : found)
    payload.Services->push_back({s.Name, s.Port});
  return payload;
}

}  // namespace

void reportServices(transport::DeviceConn& conn, const services::ScanOptions& scan,
                    status::Sink& status) {
  const std::vector<services::Service> found = services::Scan(scan);
  const std::vector<std::string> names = services::Names(found);
  Logf("[scanner] detected: {}", FormatList(names));
  status.SetServices(names);

  auto stream = conn.OpenStreamSync(Context::Background().WithTimeout(kOpenStreamTimeout));
  if (!stream) {
    Logf("[scanner] report: open stream: {}", stream.error());
    return;
  }
  if (auto written = wire::WriteEnvelope(**stream, wire::kTypeServiceReport, payloadOf(found));
      !written) {
    Logf("[scanner] report: {}", written.error());
    (void)(*stream)->Close();
    return;
  }
  wire::ServiceReportAck ack;
  if (auto read = wire::ReadMsg(**stream, ack); !read) {
    Logf("[scanner] report: no ack: {}", read.error());
    (void)(*stream)->Close();
    return;
  }
  Logf("[scanner] reported {} service(s) via relay (ok={})", found.size(), ack.OK);
  (void)(*stream)->Close();
}

}  // namespace vonra::agent
