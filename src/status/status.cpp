/*
 * Keeps one process-wide Snapshot behind a reader-writer lock: each Set function locks it
 * exclusively to change fields, and Get locks it shared to return a copy. ProcessSink routes the
 * Sink interface to these functions, and ProcessRecord returns its one static instance.
 */
#include "status/status.h"

#include <mutex>
#include <shared_mutex>

namespace vonra::status {
namespace {

struct Record {
  Record() {
    snapshot.State = kStarting;
    snapshot.Since = std::chrono::system_clock::now();
  }
  std::shared_mutex mu;
  Snapshot snapshot;
};

// Made while the program starts, so Since begins as the process's start.
Record g_record;

Record& record() {
  return g_record;
}

// Since changes only on a real change of the word, so a second attempt in a
// row keeps the time the first one began.
void setState(std::string_view state) {
  Record& r = record();
  std::unique_lock lock(r.mu);
  if (r.snapshot.State != state) r.snapshot.Since = std::chrono::system_clock::now();
  r.snapshot.State = state;
}

}  // namespace

void SetConnecting(std::string_view relay) {
  {
    Record& r = record();
    std::unique_lock lock(r.mu);
    r.snapshot.Relay = relay;
  }
  // setState locks the same non-recursive std::shared_mutex, so the block above must have released
  // it first or this call would deadlock.
  setState(kConnecting);
}

void SetTransport(std::string_view transport) {
  Record& r = record();
  std::unique_lock lock(r.mu);
  r.snapshot.Transport = transport;
}

void SetConnected(std::string_view device_id) {
  {
    Record& r = record();
    std::unique_lock lock(r.mu);
    r.snapshot.DeviceID = device_id;
    // A successful registration wipes the error left by an earlier failed attempt.
    r.snapshot.LastError.clear();
  }
  setState(kConnected);
}

void SetDisconnected(std::string_view error) {
  {
    Record& r = record();
    std::unique_lock lock(r.mu);
    r.snapshot.LastError = error;
    // Transport stays empty while disconnected; SetTransport fills it again on the next
    // connection.
    r.snapshot.Transport.clear();
  }
  setState(kDisconnected);
}

void SetServices(const std::vector<std::string>& services) {
  Record& r = record();
  std::unique_lock lock(r.mu);
  r.snapshot.Services = services;
}

Snapshot Get() {
  Record& r = record();
  std::shared_lock lock(r.mu);
  // The copy is made while the shared lock is held, so a reader never sees a half-written
  // snapshot.
  return r.snapshot;
}

namespace {

class ProcessSink final : public Sink {
 public:
  void SetConnecting(std::string_view relay) override { status::SetConnecting(relay); }
  void SetTransport(std::string_view transport) override { status::SetTransport(transport); }
  void SetConnected(std::string_view device_id) override { status::SetConnected(device_id); }
  void SetDisconnected(std::string_view error) override { status::SetDisconnected(error); }
  void SetServices(const std::vector<std::string>& services) override {
    status::SetServices(services);
  }
};

}  // namespace

Sink& ProcessRecord() {
  static ProcessSink sink;
  return sink;
}

}  // namespace vonra::status
