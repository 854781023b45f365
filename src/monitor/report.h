// What the status endpoint tells: the status record, the counters and the
// process' figures as one document, written as JSON (docs/STATUS.md holds
// its keys) or in the Prometheus text format, and the one-line summary
// `vonra status` prints from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"
#include "monitor/counters.h"
#include "monitor/figures.h"
#include "status/status.h"

namespace vonra::monitor {

struct BucketDoc {
  std::int64_t LeMs = 0;   // upper bound
  std::int64_t Count = 0;  // observations up to it (cumulative)
  static constexpr auto JsonFields() {
    return json::Record<BucketDoc>("monitor.BucketDoc", json::Field("leMs", &BucketDoc::LeMs),
                                   json::Field("count", &BucketDoc::Count));
  }
};

struct HistogramDoc {
  std::int64_t Count = 0;
  std::int64_t SumUs = 0;
  std::vector<BucketDoc> Buckets;
  static constexpr auto JsonFields() {
    return json::Record<HistogramDoc>(
        "monitor.HistogramDoc", json::Field("count", &HistogramDoc::Count),
        json::Field("sumUs", &HistogramDoc::SumUs), json::Field("buckets", &HistogramDoc::Buckets));
  }
};

struct ReconnectDoc {
  std::string At;  // RFC 3339, local time
  std::string Reason;
  static constexpr auto JsonFields() {
    return json::Record<ReconnectDoc>("monitor.ReconnectDoc", json::Field("at", &ReconnectDoc::At),
                                      json::Field("reason", &ReconnectDoc::Reason));
  }
};

struct StreamsDoc {
  std::int64_t HTTPRequest = 0;
  std::int64_t BatchCommand = 0;
  std::int64_t SSHRequest = 0;
  std::int64_t Other = 0;
  static constexpr auto JsonFields() {
    return json::Record<StreamsDoc>("monitor.StreamsDoc",
                                    json::Field("httpRequest", &StreamsDoc::HTTPRequest),
                                    json::Field("batchCommand", &StreamsDoc::BatchCommand),
                                    json::Field("sshRequest", &StreamsDoc::SSHRequest),
                                    json::Field("other", &StreamsDoc::Other));
  }
};

struct ConnectionDoc {
  std::int64_t Connects = 0;
  std::int64_t Reconnects = 0;
  std::vector<ReconnectDoc> LastReconnects;  // oldest first, at most kReconnectReasons
  StreamsDoc Streams;
  std::int64_t BytesIn = 0;   // read from the relay's streams
  std::int64_t BytesOut = 0;  // written to them
  std::int64_t RequestsInFlight = 0;
  static constexpr auto JsonFields() {
    return json::Record<ConnectionDoc>(
        "monitor.ConnectionDoc", json::Field("connects", &ConnectionDoc::Connects),
        json::Field("reconnects", &ConnectionDoc::Reconnects),
        json::Field("lastReconnects", &ConnectionDoc::LastReconnects),
        json::Field("streams", &ConnectionDoc::Streams),
        json::Field("bytesIn", &ConnectionDoc::BytesIn),
        json::Field("bytesOut", &ConnectionDoc::BytesOut),
        json::Field("requestsInFlight", &ConnectionDoc::RequestsInFlight));
  }
};

struct HTTPDoc {
  HistogramDoc FirstByte;
  HistogramDoc Total;
  HistogramDoc ChunkGap;
  static constexpr auto JsonFields() {
    return json::Record<HTTPDoc>("monitor.HTTPDoc", json::Field("firstByte", &HTTPDoc::FirstByte),
                                 json::Field("total", &HTTPDoc::Total),
                                 json::Field("chunkGap", &HTTPDoc::ChunkGap));
  }
};

struct ProcessDoc {
  std::int64_t Pid = 0;
  std::int64_t RSSBytes = -1;
  std::int64_t Threads = -1;
  std::int64_t Descriptors = -1;
  std::int64_t UptimeS = 0;
  static constexpr auto JsonFields() {
    return json::Record<ProcessDoc>("monitor.ProcessDoc", json::Field("pid", &ProcessDoc::Pid),
                                    json::Field("rssBytes", &ProcessDoc::RSSBytes),
                                    json::Field("threads", &ProcessDoc::Threads),
                                    json::Field("descriptors", &ProcessDoc::Descriptors),
                                    json::Field("uptimeS", &ProcessDoc::UptimeS));
  }
};

struct StatusDoc {
  std::string State;
  std::string Transport;
  std::string Relay;
  std::string Device;
  std::string Since;  // RFC 3339, local time with its offset
  std::string LastError;
  std::vector<std::string> Services;
  std::string Version;
  ConnectionDoc Connection;
  HTTPDoc HTTP;
  ProcessDoc Process;
  static constexpr auto JsonFields() {
    return json::Record<StatusDoc>(
        "monitor.StatusDoc", json::Field("state", &StatusDoc::State),
        json::Field("transport", &StatusDoc::Transport), json::Field("relay", &StatusDoc::Relay),
        json::Field("device", &StatusDoc::Device), json::Field("since", &StatusDoc::Since),
        json::Field("lastError", &StatusDoc::LastError),
        json::Field("services", &StatusDoc::Services), json::Field("version", &StatusDoc::Version),
        json::Field("connection", &StatusDoc::Connection), json::Field("http", &StatusDoc::HTTP),
        json::Field("process", &StatusDoc::Process));
  }
};

// The document for one moment.
StatusDoc Collect(const status::Snapshot& snapshot, const Counters::Copy& counters,
                  const ProcessFigures& figures, std::string_view version);
// The document of this process now: its status record, counters and figures.
StatusDoc CollectProcess();

// `t` as RFC 3339 in local time with its offset ("2026-12-17T10:42:03+01:00").
std::string LocalRFC3339(std::chrono::system_clock::time_point t);

// The document in Prometheus' text format (version 0.0.4).
std::string PrometheusText(const StatusDoc& doc);

// The line `vonra status` prints: "Online via QUIC to relay.example:443
// since 10:42 — sharing ollama, comfyui — 1,204 requests, 3.2 GB out, last
// error none". `today` is the local date ("2026-12-17"); a state that began
// on another day shows its date too.
std::string Summary(const StatusDoc& doc, std::string_view today);

// 1204 → "1,204".
std::string GroupThousands(std::int64_t n);
// Bytes in decimal units, one decimal below 10: "512 B", "3.2 GB", "14 MB".
std::string ShortBytes(std::int64_t n);

}  // namespace vonra::monitor
