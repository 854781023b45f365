// The protocol state of one QUIC connection: the ngtcp2 connection, its TLS
// session and its streams, shared by the driver that feeds it packets and
// time (a client's own event loop, a listener's, or a test's network in
// memory) and the application threads that use its streams.
//
// The core never touches a socket or a clock. Its driver calls Run with the
// datagrams that arrived and the current time, and Run hands the packets it
// writes to a PacketSink; Expiry tells the driver when Run is next due.
//
// One mutex guards everything. The driver calls Run whenever datagrams
// arrive, a timer expires or it is woken; Run alone calls into ngtcp2 and
// writes packets. Application threads only change the state under the mutex
// (queue an open, append data, count what they read) and wake the driver;
// they block on condition variables that Run and the ngtcp2 callbacks
// signal.
#pragma once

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
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "transport/quic/packet_io.h"
#include "transport/quic/quic.h"
#include "transport/quic/tls_session.h"

// ngtcp2's types, declared here so that the core's users need not include
// ngtcp2 (and, through it, the system's socket headers).
struct ngtcp2_conn;
struct ngtcp2_cid;
struct ngtcp2_connection_close_error;
struct ngtcp2_crypto_conn_ref;

namespace vonra::transport::quic {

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
  Address local;  // the path's two ends as the carrier sees them
  Address remote;
  QUICSettings settings;
  Credentials creds;
  Session tls;
  // Makes the driver call Run soon. Called with the core's lock held, from
  // application threads: it must not block and must not call into the core.
  std::function<void()> wake;
  // Server side: connection IDs (as bytes) the listener must route to this
  // connection, and those it may forget.
  std::function<void(std::string_view)> add_cid;
  std::function<void(std::string_view)> remove_cid;
};

class QUICConnectionCore : public std::enable_shared_from_this<QUICConnectionCore> {
 public:
  // A client connection; its first packets go out on the first Run.
  [[nodiscard]] static Result<std::shared_ptr<QUICConnectionCore>> NewClient(CoreOptions options,
                                                                             Timestamp now);
  // Whether `first` is a client's first packet, from which a server
  // connection can start. A cheap look at its header, before a listener
  // spends a TLS session on it.
  static bool StartsConnection(const Datagram& first);
  // A server connection for the client's first packet `first` (which the
  // next Run must be given too).
  [[nodiscard]] static Result<std::shared_ptr<QUICConnectionCore>> NewServer(CoreOptions options,
                                                                             const Datagram& first,
                                                                             Timestamp now);
  ~QUICConnectionCore();
  QUICConnectionCore(const QUICConnectionCore&) = delete;
  QUICConnectionCore& operator=(const QUICConnectionCore&) = delete;

  // --- the driver's side ---
  // Feeds the datagrams, handles expired timers and queued requests, and
  // writes what there is to send into `out`, all at time `now`.
  void Run(std::span<const Datagram> in, Timestamp now, PacketSink& out);
  // When Run is next due; 0 for now, kNever when never (the connection has
  // ended).
  Timestamp Expiry();
  bool Finished();
  // The connection is usable: the server has completed the handshake, the
  // client has had it confirmed.
  bool Established();
  // Ends the connection without sending anything (the driver is going
  // away, the network failed).
  void Abort(const Error& why);
  // The connection ID this side chose first, as bytes.
  const std::string& SourceCID() const { return scid_; }

  // --- the application's side ---
  [[nodiscard]] Result<void> WaitEstablished(const Context& ctx);
  [[nodiscard]] Result<std::shared_ptr<Stream>> Open(const Context& ctx);
  [[nodiscard]] Result<std::shared_ptr<Stream>> Accept(const Context& ctx);
  // Closes with an application error and waits until the driver has sent
  // the close (never on the driver's thread).
  void Close(std::uint64_t code, std::string_view reason);
  Signal& Done() { return done_; }
  std::optional<Error> CloseReason();
  std::string ALPN();
  std::string PeerCommonName();
  // Where the peer is now (its address may change: a NAT's rebinding).
  std::string RemoteAddress();

  [[nodiscard]] Result<std::size_t> Read(StreamState& s, std::span<char> buf);
  // Appends the pieces in order, waking the driver once for all of them
  // (so a head and a short body can leave in one packet).
  [[nodiscard]] Result<void> Write(StreamState& s, std::span<const std::string_view> pieces);
  [[nodiscard]] Result<void> CloseWrite(StreamState& s);
  void Abandon(const std::shared_ptr<StreamState>& s);
  // Ends both directions at once (RESET_STREAM and STOP_SENDING); blocked
  // and later calls fail.
  void Reset(const std::shared_ptr<StreamState>& s);
  // Reset by the peer or by us, or the connection ended.
  bool StreamAbandoned(const StreamState& s);

 private:
  struct OpenRequest {
    std::shared_ptr<StreamState> stream;
  };
  // ngtcp2's callback table; its functions call the handlers below.
  struct Callbacks;

  // What a writer may have buffered on one stream before it blocks: data
  // not yet handed to ngtcp2 (what flow control or the congestion window
  // holds back), and data not yet acknowledged by the peer, sent or not.
  // The first bounds what a writer gets ahead of a peer that stops
  // reading; the second is large, so that on a long path the buffer never
  // caps what is in flight below the congestion window.
  static constexpr std::uint64_t kSendBuffer = 1024ULL * 1024;
  static constexpr std::uint64_t kMaxUnacked = 8ULL * 1024 * 1024;
  // A writer that found the buffer full goes on once half of it is free:
  // woken once per half a buffer sent or acknowledged, not at every packet.
  static constexpr std::uint64_t kSendResume = kSendBuffer / 2;
  static bool sendRoom(const StreamState& s) {
    return s.write_end - s.sent < kSendBuffer && s.write_end - s.acked < kMaxUnacked;
  }
  static bool sendResumes(const StreamState& s) {
    return s.write_end - s.sent <= kSendResume &&
           s.write_end - s.acked <= kMaxUnacked - kSendResume;
  }
  // Written data is kept in chunks of at most this size.
  static constexpr std::size_t kChunk = 64 * std::size_t{1024};
  // Spare chunks kept at most: what one full send buffer needs.
  static constexpr std::size_t kSpareChunks = kSendBuffer / kChunk + 2;
  // A chunk for `piece`, from the spares when there are any.
  std::string newChunk(std::string_view piece);
  // Reads give credit back to the peer at once once this much has gathered;
  // smaller amounts ride along with the next packet the driver handles.
  static constexpr std::uint64_t kCreditWake = 32ULL * 1024;

  explicit QUICConnectionCore(CoreOptions options);
  void configure();

  // ngtcp2 callbacks.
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

  void runLocked(std::span<const Datagram> in);
  void wakeDriver();
  void finish(Error why);
  void onReadError(int rv);
  void onExpiryError(int rv);
  void closeWithLibError(int rv);
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void processRequests();
  void writePackets();
  bool sendable(const StreamState& s) const;
  void credit(StreamState& s, std::size_t n);
  // Gives the peer back stream credit for its streams that ended: in
  // batches, as one MAX_STREAMS frame per batch rather than a packet per
  // stream, and at once when the peer runs short.
  void returnStreamCredit();
  // Appends the packet just written at the end of the batch for `to`,
  // sending the batch first when it goes elsewhere or is full.
  void queuePacket(const Address& to, std::size_t len);
  void flushOut();
  Error remoteCloseError();

  CoreOptions opts_;
  bool server_ = false;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<ngtcp2_crypto_conn_ref> conn_ref_;
  std::string scid_;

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
  // Send chunks acknowledged and kept for the next writes (their capacity
  // stays): a bulk transfer copies into warm memory instead of allocating
  // and faulting in fresh pages for every chunk. Emptied when no stream has
  // anything left to send.
  std::vector<std::string> spare_chunks_;
  // The peer's bidirectional streams: how many it may open in all (what we
  // granted), how many it opened, and the credit of those that ended not
  // yet given back.
  static constexpr std::uint64_t kStreamCreditBatch = 10;
  std::uint64_t peer_bidi_granted_ = 0;
  std::uint64_t peer_bidi_opened_ = 0;
  std::uint64_t peer_bidi_credit_due_ = 0;

  // Within Run: its time and where its packets go.
  Timestamp now_ = 0;
  PacketSink* sink_ = nullptr;
  // The batch being gathered: packets end to end in out_, to out_to_.
  // Left uninitialised: only what the passes fill becomes resident.
  std::unique_ptr<std::uint8_t[]> out_;
  std::size_t out_size_ = 0;
  std::size_t out_used_ = 0;
  std::vector<std::uint16_t> out_sizes_;
  Address out_to_;
};

}  // namespace vonra::transport::quic
