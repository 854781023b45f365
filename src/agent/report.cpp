#include "agent/report.h"

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "relay/messages.h"
#include "services/scanner.h"
#include "status/status.h"

namespace vonra::agent {
namespace {

constexpr auto kOpenStreamTimeout = std::chrono::seconds(10);

struct serviceReportAck {
  bool OK = false;

  static constexpr auto JsonFields() {
    return json::Record<serviceReportAck>("cmd.serviceReportAck",
                                          json::Field("ok", &serviceReportAck::OK));
  }
};

// "services" is null, not [], when nothing was found: the relay tells the
// two apart.
json::Value servicesValue(const std::vector<services::Service>& found) {
  if (found.empty()) return nullptr;
  std::vector<json::Value> items;
  for (const services::Service& s : found) {
    items.push_back(json::Value::Map({{"name", s.Name}, {"port", s.Port}}));
  }
  return json::Value::Array(std::move(items));
}

}  // namespace

void reportServices(transport::DeviceConn& conn) {
  const std::vector<services::Service> found = services::Scan();
  const std::vector<std::string> names = services::Names(found);
  Logf("[scanner] detected: {}", FormatList(names));
  status::SetServices(names);

  auto stream = conn.OpenStreamSync(Context::Background().WithTimeout(kOpenStreamTimeout));
  if (!stream) {
    Logf("[scanner] report: open stream: {}", stream.error());
    return;
  }
  auto message = relay::MakeEnvelope(relay::kTypeServiceReport,
                                     json::Value::Map({{"services", servicesValue(found)}}));
  if (auto written = relay::WriteMsg(**stream, message); !written) {
    Logf("[scanner] report: {}", written.error());
    (void)(*stream)->Close();
    return;
  }
  serviceReportAck ack;
  if (auto read = relay::ReadMsg(**stream, ack); !read) {
    Logf("[scanner] report: no ack: {}", read.error());
    (void)(*stream)->Close();
    return;
  }
  Logf("[scanner] reported {} service(s) via relay (ok={})", found.size(), ack.OK);
  (void)(*stream)->Close();
}

}  // namespace vonra::agent
