#include "transport/probe.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/task.h"
#include "transport/wss/yamux_conn.h"

namespace vonra::transport {
namespace {

using Dial = Result<std::shared_ptr<DeviceConn>>;

// How a probe ended: the connection and its transport word, or why neither
// transport connected. quic_error is set whenever QUIC was not taken.
struct Outcome {
  std::shared_ptr<DeviceConn> conn;
  std::string transport;
  std::optional<Error> quic_error;
  std::optional<Error> wss_error;
};

// Called once QUIC has been given up, with why, while the WebSocket is still
// to come: the agent logs the fallback at that moment.
using QUICFailed = std::function<void(const Error&)>;

Dial dialQUIC(const ProbeOptions& options, const Context& ctx) {
  TLSClientConfig tls = options.quic_tls;
  tls.alpn = {options.protocol};
  auto quic = DialQUIC(ctx.WithTimeout(options.quic_dial_limit), options.relay_address, tls,
                       options.quic_settings);
  if (!quic) return Fail(quic.error());
  return WrapQUIC(*quic);
}

Dial dialWSS(const ProbeOptions& options, const Context& ctx) {
  return DialWSS(ctx, options.wss_url, options.protocol, options.wss_tls, options.wss_proxy);
}

// Closing a connection waits for its closing handshake; the probe's caller
// must not wait for the one it did not take.
void closeAside(const std::shared_ptr<DeviceConn>& conn) {
  if (auto started = StartTask([conn] { (void)conn->Close(); }); !started) (void)conn->Close();
}

// QUIC alone first, the WebSocket once QUIC has failed.
Outcome dialInTurn(const ProbeOptions& options, const QUICFailed& quic_failed) {
  Outcome out;
  auto quic = dialQUIC(options, options.ctx);
  if (quic) {
    out.conn = *quic;
    out.transport = "quic";
    return out;
  }
  out.quic_error = quic.error();
  quic_failed(quic.error());
  auto wss = dialWSS(options, options.ctx);
  if (wss) {
    out.conn = *wss;
    out.transport = "wss";
  } else {
    out.wss_error = wss.error();
  }
  return out;
}

// Both dials at once. Each runs on a task of its own and leaves its result
// here; the probe may return before the one it did not take has ended, and
// that one then closes what it got. The winner is named in the same step
// that decides the race, so a dial that ends later always knows whether it
// won.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Dial> quic;
  std::optional<Dial> wss;
  std::string winner;  // empty while undecided

  // Called by each dial's task when it has its result.
  void Finish(std::optional<Dial> Race::*slot, std::string_view transport, Dial result) {
    std::shared_ptr<DeviceConn> unwanted;
    {
      std::lock_guard lock(mu);
      if (!winner.empty() && winner != transport && result) unwanted = *result;
      this->*slot = std::move(result);
    }
    cv.notify_all();
    if (unwanted) closeAside(unwanted);
  }
};

void startDial(const std::shared_ptr<Race>& race, std::optional<Dial> Race::*slot,
               std::string_view transport, const std::function<Dial()>& dial) {
  auto started =
      StartTask([race, slot, transport, dial] { race->Finish(slot, transport, dial()); });
  if (!started) race->Finish(slot, transport, Fail(started.error()));
}

Outcome dialSideBySide(const ProbeOptions& options, const QUICFailed& quic_failed) {
  auto race = std::make_shared<Race>();
  auto [quic_ctx, cancel_quic] = options.ctx.WithCancel();
  auto [wss_ctx, cancel_wss] = options.ctx.WithCancel();
  startDial(race, &Race::quic, "quic",
            [options, ctx = quic_ctx] { return dialQUIC(options, ctx); });
  startDial(race, &Race::wss, "wss", [options, ctx = wss_ctx] { return dialWSS(options, ctx); });

  std::unique_lock lock(race->mu);
  race->cv.wait(lock, [&] { return race->quic || race->wss; });
  if (!race->quic) {
    if (*race->wss) {
      // The WebSocket is up: QUIC gets the grace to follow, then it goes.
      race->cv.wait_for(lock, options.quic_grace, [&] { return race->quic.has_value(); });
      if (!race->quic) cancel_quic();
    }
    race->cv.wait(lock, [&] { return race->quic.has_value(); });
  }

  Outcome out;
  if (*race->quic) {
    race->winner = "quic";
    cancel_wss();
    if (race->wss && *race->wss) closeAside(**race->wss);
    out.conn = **race->quic;
    out.transport = "quic";
    return out;
  }
  // QUIC failed: whatever the WebSocket brings, now or later, is taken.
  race->winner = "wss";
  out.quic_error = race->quic->error();
  lock.unlock();
  quic_failed(*out.quic_error);
  lock.lock();
  race->cv.wait(lock, [&] { return race->wss.has_value(); });
  if (*race->wss) {
    out.conn = **race->wss;
    out.transport = "wss";
  } else {
    out.wss_error = race->wss->error();
  }
  return out;
}

Outcome dial(const ProbeOptions& options, const QUICFailed& quic_failed) {
  const std::string last = options.memory.recall ? options.memory.recall() : std::string();
  Outcome out =
      last == "wss" ? dialSideBySide(options, quic_failed) : dialInTurn(options, quic_failed);
  if (out.conn && out.transport != last && options.memory.remember) {
    options.memory.remember(out.transport);
  }
  return out;
}

Error bothFailed(const Outcome& out) {
  return Errorf("QUIC: {}; WSS: {}", out.quic_error->Message(), out.wss_error->Message());
}

}  // namespace

Result<ProbedConnection> probeAndConnect(
    const ProbeOptions& options, const std::function<void(std::string_view)>& on_transport) {
  Outcome out = dial(options, [](const Error& why) {
    Logf("[transport] QUIC unavailable ({}) \u2014 falling back to WSS", why.Message());
  });
  if (!out.conn) return Fail(bothFailed(out));
  if (out.transport == "quic") {
    LogLine("[transport] QUIC connected");
  } else {
    Logf("[transport] WSS connected to {}", options.wss_url);
  }
  if (on_transport) on_transport(out.transport);
  return ProbedConnection{out.conn, out.transport};
}

Result<ProbedConnection> probeSSHConnect(const ProbeOptions& options) {
  Outcome out = dial(options, [](const Error&) {});
  if (!out.conn) return Fail(bothFailed(out));
  return ProbedConnection{out.conn, out.transport};
}

}  // namespace vonra::transport
