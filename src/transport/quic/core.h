// The protocol state of one QUIC connection: the ngtcp2 connection, its TLS
// session and its streams, shared by the event loop that drives it (a
// client's own thread, or a listener's) and the application threads that use
// its streams.
//
// One mutex guards everything. The loop calls Run whenever datagrams arrive,
// a timer expires or it is woken; Run alone calls into ngtcp2 and sends
// packets. Application threads only change the state under the mutex (queue
// an open, append data, count what they read) and wake the loop; they block
// on condition variables that Run and the ngtcp2 callbacks signal.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "transport/quic/quic.h"
#include "transport/quic/tls_session.h"
#include "transport/quic/udp.h"

namespace vonra::transport::quic {

// Nanoseconds on the steady clock, the time base given to ngtcp2.
ngtcp2_tstamp Now();

using Datagram = Receiver::Packet;

struct StreamState {
  explicit StreamState(std::int64_t id) : id(id) {}
  const std::int64_t id;
  std::condition_variable_any cv;  // reader and writer wait here

  // Receiving: what arrived and was not read yet, in order.
  std::deque<std::string> recv;
  std::size_t recv_pos = 0;  // read position in recv.front()
  std::size_t recv_buffered = 0;
  bool recv_fin = false;
  std::optional<Error> recv_error;
  std::uint64_t uncredited = 0;  // read but not yet given back to the peer
  bool credit_queued = false;

  // Sending: the data from `acked` on stays until the peer acknowledges it.
  std::deque<std::string> send;
  std::uint64_t send_base = 0;  // stream offset of send.front()
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;  // handed to ngtcp2
  std::uint64_t write_end = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  std::optional<Error> write_error;

  bool closed = false;     // ngtcp2 is done with it
  bool abandoned = false;  // the application dropped its handle
  bool reset = false;      // the application reset it
  bool blocked = false;    // flow control stopped it in this write pass
};

struct CoreOptions {
  int fd = -1;             // the socket to send on (owned by the loop's owner)
  bool connected = false;  // fd is connected to the peer
  SockAddr local;
  SockAddr remote;
  QUICSettings settings;
  Credentials creds;
  Session tls;
  std::function<void()> wake;  // makes the loop call Run soon
  // Server side: connection IDs the listener must route to this connection.
  std::function<void(const ngtcp2_cid&)> add_cid;
  std::function<void(const ngtcp2_cid&)> remove_cid;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  // A client connection; its first packet goes out on the first Run.
  [[nodiscard]] static Result<std::shared_ptr<Core>> NewClient(CoreOptions options);
  // A server connection for the client Initial packet whose header is `hd`.
  [[nodiscard]] static Result<std::shared_ptr<Core>> NewServer(CoreOptions options,
                                                               const ngtcp2_pkt_hd& hd);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- the loop's side ---
  // Feeds datagrams, handles expired timers and queued requests, and sends
  // what there is to send.
  void Run(std::span<const Datagram> in);
  // When Run is next due (steady nanoseconds); 0 for now, UINT64_MAX never.
  ngtcp2_tstamp Expiry();
  bool Finished();
  // Server: the handshake has completed (accept the connection now).
  bool Established();
  // Ends the connection without sending anything (the loop is going away,
  // the network failed).
  void Abort(Error why);
  const ngtcp2_cid& SourceCID() const { return scid_; }

  // --- the application's side ---
  [[nodiscard]] Result<void> WaitEstablished(const Context& ctx);
  [[nodiscard]] Result<std::shared_ptr<Stream>> Open(const Context& ctx);
  [[nodiscard]] Result<std::shared_ptr<Stream>> Accept(const Context& ctx);
  void Close(std::uint64_t code, std::string_view reason);
  Signal& Done() { return done_; }
  std::optional<Error> CloseReason();
  std::string ALPN();
  std::string PeerCommonName();
  std::string RemoteAddress() const { return FormatAddress(opts_.remote); }

  [[nodiscard]] Result<std::size_t> Read(StreamState& s, std::span<char> buf);
  [[nodiscard]] Result<void> Write(StreamState& s, std::string_view data);
  [[nodiscard]] Result<void> CloseWrite(StreamState& s);
  void Abandon(const std::shared_ptr<StreamState>& s);
  // Ends both directions at once (RESET_STREAM and STOP_SENDING); blocked
  // and later calls fail.
  void Reset(const std::shared_ptr<StreamState>& s);
  // Reset by the peer or by us, or the connection ended.
  bool StreamAbandoned(const StreamState& s);

  // ngtcp2 callbacks (static trampolines in core.cpp call these).
  int onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len,
                   StreamState* s);
  int onStreamOpen(std::int64_t id);
  int onStreamClose(std::int64_t id, StreamState* s);
  int onStreamReset(std::int64_t id, std::uint64_t code, StreamState* s);
  int onAcked(std::uint64_t offset, std::uint64_t len, StreamState* s);
  int onHandshakeCompleted();
  int onHandshakeConfirmed();
  int onNewCID(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int onRemoveCID(const ngtcp2_cid* cid);
  ngtcp2_conn* conn() { return conn_; }

 private:
  struct OpenRequest {
    std::shared_ptr<StreamState> stream;
  };

  explicit Core(CoreOptions options);

  void wakeLoop();
  void finish(Error why);
  void onReadError(int rv);
  void onExpiryError(int rv);
  void closeWithLibError(int rv);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void processRequests();
  void writePackets(ngtcp2_tstamp now);
  bool sendable(const StreamState& s) const;
  void credit(StreamState& s, std::size_t n);
  void flushOut();
  Error remoteCloseError();

  CoreOptions opts_;
  bool server_ = false;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_cid scid_{};

  std::mutex mu_;
  std::condition_variable_any cv_;  // accept, open, handshake and close waiters
  Signal done_;
  bool finished_ = false;
  std::optional<Error> close_reason_;
  bool established_ = false;
  bool alpn_missing_ = false;
  bool close_requested_ = false;
  std::uint64_t close_code_ = 0;
  std::string close_reason_text_;
  bool wake_pending_ = true;  // a new connection has its first packets to send
  bool more_to_send_ = false;
  std::string alpn_;
  std::string peer_cn_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::int64_t next_turn_ = 0;  // round robin between sending streams
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::deque<std::shared_ptr<OpenRequest>> pending_opens_;
  std::vector<std::int64_t> credit_list_;
  std::vector<std::shared_ptr<StreamState>> abandon_list_;
  std::uint64_t conn_credit_ = 0;

  // Packets of one write pass, sent together.
  struct OutPacket {
    SockAddr to;
    std::size_t len = 0;
    std::uint8_t data[1500];
  };
  std::vector<OutPacket> out_;
  std::size_t out_count_ = 0;
};

}  // namespace vonra::transport::quic
