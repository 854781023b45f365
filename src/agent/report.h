// The service report: on every new relay connection the agent scans the
// local services once, shows the result in the status record and tells the
// relay which services it can reach.
#pragma once

#include "services/scanner.h"
#include "status/status.h"
#include "transport/device_conn.h"

namespace vonra::agent {

// Scans with `scan`, records the names with `status`'s SetServices (whatever
// happens next), and sends one "service_report" on a new stream of `conn`,
// waiting for the relay's {"ok":…}. Failures are logged, never returned: a
// lost report waits for the next connection.
void reportServices(transport::DeviceConn& conn, const services::ScanOptions& scan,
                    status::Sink& status = status::ProcessRecord());

}  // namespace vonra::agent
