#include "monitor/report.h"

#include <fmt/format.h>

#include <ctime>

#include "base/build_settings.h"
#include "base/os.h"
#include "base/text.h"

namespace vonra::monitor {
namespace {

HistogramDoc histogramDoc(const Histogram::Copy& h) {
  HistogramDoc doc{.Count = h.count, .SumUs = h.sum_us, .Buckets = {}};
  std::int64_t cumulative = 0;
  for (std::size_t i = 0; i < kBucketsMs.size(); ++i) {
    cumulative += h.counts[i];
    doc.Buckets.push_back({.LeMs = kBucketsMs[i], .Count = cumulative});
  }
  return doc;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void histogramText(std::string& out, std::string_view name, std::string_view help,
                   const HistogramDoc& h) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
  for (const BucketDoc& b : h.Buckets) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name,
                   static_cast<double>(b.LeMs) / 1000.0, b.Count);
  }
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, h.Count);
  fmt::format_to(std::back_inserter(out), "{}_sum {}\n{}_count {}\n", name,
                 static_cast<double>(h.SumUs) / 1e6, name, h.Count);
}

void metricText(std::string& out, std::string_view name, std::string_view type,
                std::string_view help, std::int64_t value) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name,
                 type, name, value);
}

// A label value as the text format wants it: backslash, quote and line
// feed escaped.
std::string labelValue(std::string_view s) {
  std::string out;
  for (char c : ValidUTF8(s)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The local wall-clock time of an RFC 3339 text ("10:42"), with its date
// in front when that is not `today`.
std::string localClock(std::string_view rfc3339, std::string_view today) {
  if (rfc3339.size() < 16) return {};
  std::string clock(rfc3339.substr(11, 5));
  if (rfc3339.substr(0, 10) != today) clock = std::string(rfc3339.substr(0, 10)) + " " + clock;
  return clock;
}

std::string transportLabel(std::string_view transport) {
  if (transport == "quic") return "QUIC";
  if (transport == "wss") return "WSS";
  return std::string(transport);
}

}  // namespace

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!os::LocalTime(secs, &tm)) return {};
  // The offset is what the local wall time says beyond the instant itself.
  const std::int64_t wall = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) *
                                86400 +
                            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  const std::int64_t offset_min = (wall - static_cast<std::int64_t>(secs)) / 60;
  std::string zone = "Z";
  if (offset_min != 0) {
    const std::int64_t a = offset_min < 0 ? -offset_min : offset_min;
    zone = fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', a / 60, a % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

StatusDoc Collect(const status::Snapshot& snapshot, const Counters::Copy& counters,
                  const ProcessFigures& figures, std::string_view version) {
  StatusDoc doc;
  doc.State = snapshot.State;
  doc.Transport = snapshot.Transport;
  doc.Relay = snapshot.Relay;
  doc.Device = snapshot.DeviceID;
  doc.Since = LocalRFC3339(snapshot.Since);
  doc.LastError = snapshot.LastError;
  doc.Services = snapshot.Services;
  doc.Version = std::string(version);
  ConnectionDoc& c = doc.Connection;
  c.Connects = counters.connects;
  c.Reconnects = counters.reconnects;
  for (const Reconnect& r : counters.reasons) {
    c.LastReconnects.push_back({.At = LocalRFC3339(r.at), .Reason = r.reason});
  }
  c.Streams = {.HTTPRequest = counters.streams[0],
               .BatchCommand = counters.streams[1],
               .SSHRequest = counters.streams[2],
               .Other = counters.streams[3]};
  c.BytesIn = counters.bytes_in;
  c.BytesOut = counters.bytes_out;
  c.RequestsInFlight = counters.requests_in_flight;
  doc.HTTP = {.FirstByte = histogramDoc(counters.first_byte),
              .Total = histogramDoc(counters.total),
              .ChunkGap = histogramDoc(counters.chunk_gap)};
  doc.Process = {.Pid = figures.pid,
                 .RSSBytes = figures.rss_bytes,
                 .Threads = figures.threads,
                 .Descriptors = figures.descriptors,
                 .UptimeS = figures.uptime.count()};
  return doc;
}

StatusDoc CollectProcess() {
  return Collect(status::Get(), ProcessCounters().Get(), ReadProcessFigures(), build::kVersion);
}

std::string PrometheusText(const StatusDoc& doc) {
  std::string out;
  out += "# HELP vonra_agent_state The agent's state: 1 for the current one.\n";
  out += "# TYPE vonra_agent_state gauge\n";
  for (std::string_view state :
       {status::kStarting, status::kConnecting, status::kConnected, status::kDisconnected}) {
    fmt::format_to(std::back_inserter(out), "vonra_agent_state{{state=\"{}\"}} {}\n", state,
                   doc.State == state ? 1 : 0);
  }
  fmt::format_to(std::back_inserter(out),
                 "# HELP vonra_agent_info The agent's version and transport.\n"
                 "# TYPE vonra_agent_info gauge\n"
                 "vonra_agent_info{{version=\"{}\",transport=\"{}\"}} 1\n",
                 labelValue(doc.Version), labelValue(doc.Transport));
  const ConnectionDoc& c = doc.Connection;
  metricText(out, "vonra_connects_total", "counter", "Connections registered with the relay.",
             c.Connects);
  metricText(out, "vonra_reconnects_total", "counter",
             "Connections or attempts that ended with an error.", c.Reconnects);
  out += "# HELP vonra_streams_total Streams the relay opened, by type.\n";
  out += "# TYPE vonra_streams_total counter\n";
  const std::pair<std::string_view, std::int64_t> streams[] = {
      {"http_request", c.Streams.HTTPRequest},
      {"batch_command", c.Streams.BatchCommand},
      {"ssh_request", c.Streams.SSHRequest},
      {"other", c.Streams.Other}};
  for (const auto& [type, n] : streams) {
    fmt::format_to(std::back_inserter(out), "vonra_streams_total{{type=\"{}\"}} {}\n", type, n);
  }
  metricText(out, "vonra_received_bytes_total", "counter", "Bytes read from the relay's streams.",
             c.BytesIn);
  metricText(out, "vonra_sent_bytes_total", "counter", "Bytes written to the relay's streams.",
             c.BytesOut);
  metricText(out, "vonra_http_requests_in_flight", "gauge", "Proxied HTTP requests being served.",
             c.RequestsInFlight);
  histogramText(out, "vonra_http_first_byte_seconds",
                "Time from a request sent to a local service until its answer's head.",
                doc.HTTP.FirstByte);
  histogramText(out, "vonra_http_request_seconds",
                "Time from a request sent to a local service until its answer's end.",
                doc.HTTP.Total);
  histogramText(out, "vonra_http_chunk_gap_seconds",
                "Time between two pieces of one streamed answer.", doc.HTTP.ChunkGap);
  metricText(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             doc.Process.RSSBytes);
  metricText(out, "vonra_process_threads", "gauge", "Threads of the agent's process.",
             doc.Process.Threads);
  metricText(out, "process_open_fds", "gauge", "Open file descriptors (handles on Windows).",
             doc.Process.Descriptors);
  metricText(out, "vonra_process_uptime_seconds", "gauge", "Seconds since the agent started.",
             doc.Process.UptimeS);
  return out;
}

std::string GroupThousands(std::int64_t n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string ShortBytes(std::int64_t n) {
  if (n < 1000) return fmt::format("{} B", n < 0 ? 0 : n);
  constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  auto value = static_cast<double>(n);
  std::size_t unit = 0;
  value /= 1000.0;
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  if (value < 9.95) return fmt::format("{:.1f} {}", value, kUnits[unit]);
  return fmt::format("{:.0f} {}", value, kUnits[unit]);
}

std::string Summary(const StatusDoc& doc, std::string_view today) {
  // "since" holds the local date and time: "2026-12-17T10:42:03+01:00".
  const std::string since = localClock(doc.Since, today);
  std::string line;
  if (doc.State == status::kConnected) {
    line = fmt::format("Online via {} to {}", transportLabel(doc.Transport), doc.Relay);
  } else if (doc.State == status::kConnecting) {
    line = fmt::format("Connecting to {}", doc.Relay);
  } else if (doc.State == status::kDisconnected) {
    line = doc.Relay.empty() ? "Offline" : fmt::format("Offline, last connected to {}", doc.Relay);
  } else {
    line = "Starting";
  }
  if (!since.empty()) line += " since " + since;
  line += " \u2014 ";
  if (doc.Services.empty()) {
    line += "no local services found";
  } else {
    line += "sharing ";
    for (std::size_t i = 0; i < doc.Services.size(); ++i) {
      if (i > 0) line += ", ";
      line += doc.Services[i];
    }
  }
  const std::int64_t requests = doc.Connection.Streams.HTTPRequest;
  line += fmt::format(" \u2014 {} request{}, {} out, last error ", GroupThousands(requests),
                      requests == 1 ? "" : "s", ShortBytes(doc.Connection.BytesOut));
  if (doc.LastError.empty() && doc.Connection.LastReconnects.empty()) {
    line += "none";
  } else if (doc.LastError.empty()) {
    // Connected again: the error that ended the last connection, and when.
    const ReconnectDoc& last = doc.Connection.LastReconnects.back();
    line += fmt::format("at {}: {}", localClock(last.At, today),
                        QuoteUnprintable(last.Reason.substr(0, last.Reason.find('\n'))));
  } else {
    // The error may carry the relay's words: one line, nothing a terminal acts on.
    line += QuoteUnprintable(doc.LastError.substr(0, doc.LastError.find('\n')));
  }
  // The relay's address and the services' names come from outside too.
  return ValidUTF8(line);
}

}  // namespace vonra::monitor
