#include "monitor/report.h"

#include <gtest/gtest.h>

#include "monitor/local_socket.h"

namespace vonra::monitor {
namespace {

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const json::Member& m : v.Members())
    keys.push_back(m.key);
  return keys;
}

StatusDoc sampleDoc() {
  status::Snapshot snap;
  snap.State = "connected";
  snap.Transport = "quic";
  snap.Relay = "relay.example:443";
  snap.DeviceID = "dev-1";
  snap.Services = {"ollama", "comfyui"};
  snap.Since = std::chrono::system_clock::now();
  Counters counters;
  counters.Connected();
  counters.Reconnecting("dial: i/o timeout");
  counters.StreamServed(StreamType::kHTTPRequest);
  counters.first_byte.Observe(std::chrono::milliseconds(3));
  return Collect(snap, counters.Get(), ProcessFigures{.pid = 7}, "0.3.3");
}

// The document's keys are what scripts and docs/STATUS.md hold: exactly
// these, in this order.
TEST(StatusDocument, KeysAreExactlyTheDocumentedOnes) {
  auto text = json::Marshal(sampleDoc());
  ASSERT_TRUE(text) << text.error().Message();
  auto v = json::Parse(*text);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(keysOf(*v),
            (std::vector<std::string>{"state", "transport", "relay", "device", "since", "lastError",
                                      "services", "version", "connection", "http", "process"}));
  const json::Value& c = *v->Find("connection");
  EXPECT_EQ(keysOf(c),
            (std::vector<std::string>{"connects", "reconnects", "lastReconnects", "streams",
                                      "bytesIn", "bytesOut", "requestsInFlight"}));
  EXPECT_EQ(keysOf(*c.Find("streams")),
            (std::vector<std::string>{"httpRequest", "batchCommand", "sshRequest", "other"}));
  ASSERT_EQ(c.Find("lastReconnects")->Items().size(), 1u);
  EXPECT_EQ(keysOf(c.Find("lastReconnects")->Items()[0]),
            (std::vector<std::string>{"at", "reason"}));
  const json::Value& h = *v->Find("http");
  EXPECT_EQ(keysOf(h), (std::vector<std::string>{"firstByte", "total", "chunkGap"}));
  EXPECT_EQ(keysOf(*h.Find("firstByte")), (std::vector<std::string>{"count", "sumUs", "buckets"}));
  EXPECT_EQ(keysOf(h.Find("firstByte")->Find("buckets")->Items()[0]),
            (std::vector<std::string>{"leMs", "count"}));
  EXPECT_EQ(keysOf(*v->Find("process")),
            (std::vector<std::string>{"pid", "rssBytes", "threads", "descriptors", "uptimeS"}));
}

TEST(StatusDocument, BucketsAreCumulativeUpToTheirBound) {
  Counters counters;
  for (auto d : {std::chrono::microseconds(500), std::chrono::microseconds(1000),
                 std::chrono::microseconds(1001), std::chrono::microseconds(40'000'000)}) {
    counters.total.Observe(d);
  }
  const HTTPDoc http = Collect({}, counters.Get(), {}, "").HTTP;
  ASSERT_EQ(http.Total.Buckets.size(), kBucketsMs.size());
  EXPECT_EQ(http.Total.Buckets[0].LeMs, 1);
  EXPECT_EQ(http.Total.Buckets[0].Count, 2);  // 0.5 ms and exactly 1 ms
  EXPECT_EQ(http.Total.Buckets[1].Count, 3);  // 1.001 ms falls under 2 ms
  EXPECT_EQ(http.Total.Buckets.back().Count, 3);
  EXPECT_EQ(http.Total.Count, 4);  // 40 s lies above every bound
  EXPECT_EQ(http.Total.SumUs, 500 + 1000 + 1001 + 40'000'000);
}

TEST(StatusDocument, RoundTripsThroughJSON) {
  const StatusDoc doc = sampleDoc();
  auto text = json::Marshal(doc);
  ASSERT_TRUE(text);
  StatusDoc back;
  ASSERT_TRUE(json::Unmarshal(*text, back));
  EXPECT_EQ(back.State, "connected");
  EXPECT_EQ(back.Services, doc.Services);
  EXPECT_EQ(back.Connection.LastReconnects[0].Reason, "dial: i/o timeout");
  EXPECT_EQ(back.HTTP.FirstByte.Count, 1);
}

TEST(Summary, TellsStateServicesTrafficAndLastError) {
  const std::string today = "2026-12-17";
  StatusDoc online;
  online.State = "connected";
  online.Transport = "quic";
  online.Relay = "relay.example:443";
  online.Since = "2026-12-17T10:42:03+01:00";
  online.Services = {"ollama", "comfyui"};
  online.Connection.Streams.HTTPRequest = 1204;
  online.Connection.BytesOut = 3'200'000'000;

  StatusDoc wss = online;
  wss.Transport = "wss";
  wss.Services.clear();
  wss.Connection.Streams.HTTPRequest = 1;
  wss.Connection.BytesOut = 512;
  wss.Since = "2026-12-15T08:05:00Z";

  StatusDoc down = online;
  down.State = "disconnected";
  down.Transport.clear();
  down.LastError = "dial: connection refused\nmore";

  StatusDoc back = online;
  back.Connection.LastReconnects = {{.At = "2026-12-17T10:40:00+01:00", .Reason = "EOF"}};

  StatusDoc hostile = down;
  hostile.LastError = "relay said \x1b[2J";

  StatusDoc starting;
  starting.State = "starting";
  starting.Since = "2026-12-17T10:00:00Z";

  const struct {
    const char* name;
    StatusDoc doc;
    std::string want;
  } cases[] = {
      {"online", online,
       "Online via QUIC to relay.example:443 since 10:42 \u2014 sharing ollama, comfyui \u2014 "
       "1,204 requests, 3.2 GB out, last error none"},
      {"another day over WSS", wss,
       "Online via WSS to relay.example:443 since 2026-12-15 08:05 \u2014 no local services "
       "found \u2014 1 request, 512 B out, last error none"},
      {"offline", down,
       "Offline, last connected to relay.example:443 since 10:42 \u2014 sharing ollama, comfyui "
       "\u2014 1,204 requests, 3.2 GB out, last error dial: connection refused"},
      {"online again", back,
       "Online via QUIC to relay.example:443 since 10:42 \u2014 sharing ollama, comfyui \u2014 "
       "1,204 requests, 3.2 GB out, last error at 10:40: EOF"},
      {"error with terminal controls", hostile,
       "Offline, last connected to relay.example:443 since 10:42 \u2014 sharing ollama, comfyui "
       "\u2014 1,204 requests, 3.2 GB out, last error \"relay said \\x1b[2J\""},
      {"starting", starting,
       "Starting since 10:00 \u2014 no local services found \u2014 0 requests, 0 B out, last "
       "error none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(c.doc, today), c.want);
  }
}

TEST(Summary, NumbersAndSizes) {
  const std::pair<std::int64_t, const char*> groups[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1204, "1,204"}, {1234567, "1,234,567"}};
  for (const auto& [n, want] : groups)
    EXPECT_EQ(GroupThousands(n), want) << n;
  const std::pair<std::int64_t, const char*> sizes[] = {{0, "0 B"},
                                                        {999, "999 B"},
                                                        {1000, "1.0 kB"},
                                                        {9'949, "9.9 kB"},
                                                        {14'000'000, "14 MB"},
                                                        {999'999, "1.0 MB"},
                                                        {3'200'000'000, "3.2 GB"},
                                                        {1'500'000'000'000, "1.5 TB"}};
  for (const auto& [n, want] : sizes)
    EXPECT_EQ(ShortBytes(n), want) << n;
}

TEST(Prometheus, WritesEachFamilyOnceWithItsType) {
  const std::string text = PrometheusText(sampleDoc());
  for (const char* line : {
           "vonra_agent_state{state=\"connected\"} 1\n",
           "vonra_agent_state{state=\"connecting\"} 0\n",
           "# TYPE vonra_connects_total counter\nvonra_connects_total 1\n",
           "vonra_reconnects_total 1\n",
           "vonra_streams_total{type=\"http_request\"} 1\n",
           "# TYPE vonra_http_first_byte_seconds histogram\n",
           "vonra_http_first_byte_seconds_bucket{le=\"0.005\"} 1\n",
           "vonra_http_first_byte_seconds_bucket{le=\"+Inf\"} 1\n",
           "vonra_http_first_byte_seconds_count 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(LocalRFC3339, ReadsAsTheLocalWallClockWithItsOffset) {
  const std::string t = LocalRFC3339(std::chrono::system_clock::from_time_t(0));
  ASSERT_GE(t.size(), 20u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_TRUE(t.ends_with("Z") || t[t.size() - 6] == '+' || t[t.size() - 6] == '-') << t;
}

// The Windows pipe's name and its access rule, checked here as text.
TEST(PipeRules, NameAndOwnerOnlyDescriptor) {
  EXPECT_EQ(pipeName("S-1-5-21-1-2-3-1001", 2),
            "\\\\.\\pipe\\vonraio-status-2-S-1-5-21-1-2-3-1001");
  EXPECT_EQ(ownerOnlySDDL("S-1-5-21-1-2-3-1001"),
            "O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;S-1-5-21-1-2-3-1001)");
}

}  // namespace
}  // namespace vonra::monitor
