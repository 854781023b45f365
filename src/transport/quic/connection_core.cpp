// The driver's side of a connection: creating it, Run (packets in, timers,
// the write pass, packets out) and the ngtcp2 callbacks.
#include "transport/quic/connection_core.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "transport/quic/udp.h"

namespace vonra::transport::quic {
namespace {

// Receive windows: what the peer may send before we read. They start at
// these sizes and ngtcp2 grows them up to the maxima when the application
// keeps up, so a fast reader gets a wide window and a slow one a small
// buffer.
constexpr std::uint64_t kStreamWindow = 512ULL * 1024;
constexpr std::uint64_t kMaxStreamWindow = 6ULL * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 768ULL * 1024;
constexpr std::uint64_t kMaxConnWindow = 15ULL * 1024 * 1024;
// Packets per write pass before the driver looks at its input again; the
// packets of a pass go out together.
constexpr std::size_t kPacketsPerPass = 256;
constexpr std::size_t kCIDLen = 18;
// Datagrams we accept, and the size of the packets we write.
constexpr std::uint64_t kMaxUDPPayload = 1500;

StreamState* stream(void* stream_user_data) {
  return static_cast<StreamState*>(stream_user_data);
}

void Random(std::uint8_t* dest, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

void Defaults(const QUICSettings& qs, Timestamp now, ngtcp2_settings& settings,
              ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(qs.handshake_idle_timeout.count());
  settings.initial_rtt = 100 * NGTCP2_MILLISECONDS;
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  // An acknowledgement after every tenth packet that asks for one (or
  // after the ack delay), not every second: a bulk transfer's sender is
  // woken a fifth as often, and its congestion control counts bytes
  // acknowledged, not acknowledgements. Measured here: less CPU time per
  // GiB on both ends and more throughput.
  settings.ack_thresh = 10;
  // BBRv2: it paces at the rate it measures the path to deliver and takes
  // loss for a sign of congestion only above about 2 %, where Cubic halves
  // its window at every loss. On a path that loses 1 % at 100 ms, Cubic
  // keeps about 20 KB in flight; BBRv2 fills the path. Beside a TCP flow on
  // a shared queue it takes no more than its half (docs/PERFORMANCE.md).
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = qs.max_incoming_bidi_streams;
  params.initial_max_streams_uni = qs.max_incoming_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(qs.max_idle_timeout.count());
  params.max_udp_payload_size = kMaxUDPPayload;
  params.active_connection_id_limit = 7;
}

ngtcp2_addr AddrOf(const Address& a) {
  return {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<std::uint8_t*>(a.bytes.data())),
          static_cast<ngtcp2_socklen>(a.len)};
}

ngtcp2_path PathOf(const Address& local, const Address& remote) {
  return ngtcp2_path{AddrOf(local), AddrOf(remote), nullptr};
}

Address AddressOf(const ngtcp2_addr& a) {
  Address out;
  std::memcpy(out.bytes.data(), a.addr, a.addrlen);
  out.len = static_cast<std::uint32_t>(a.addrlen);
  return out;
}

std::string_view Bytes(const ngtcp2_cid& cid) {
  return {reinterpret_cast<const char*>(cid.data), cid.datalen};
}

Error Closed(std::string why) {
  return Error(kQUICClosed, std::move(why));
}

}  // namespace

// The table given to ngtcp2: the crypto helper's callbacks and trampolines
// into the core's handlers.
struct QUICConnectionCore::Callbacks {
  static QUICConnectionCore* self(void* user_data) {
    return static_cast<QUICConnectionCore*>(user_data);
  }

  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      Random(dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen,
                                  void* ud) { return self(ud)->onNewCID(cid, token, cidlen); };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
      return self(ud)->onRemoveCID(cid);
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      return self(ud)->onHandshakeCompleted();
    };
    cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
      return self(ud)->onHandshakeConfirmed();
    };
    cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
      return self(ud)->onStreamData(flags, id, data, len, stream(sud));
    };
    cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) {
      return self(ud)->onStreamOpen(id);
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                         void* sud) { return self(ud)->onStreamClose(id, stream(sud)); };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                         void* sud) { return self(ud)->onStreamReset(id, code, stream(sud)); };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t, std::uint64_t offset,
                                     std::uint64_t len, void* ud, void* sud) {
      return self(ud)->onAcked(offset, len, stream(sud));
    };
    return cb;
  }
};

QUICConnectionCore::QUICConnectionCore(CoreOptions options)
    : opts_(std::move(options)),
      conn_ref_(std::make_unique<ngtcp2_crypto_conn_ref>()),
      peer_bidi_granted_(opts_.settings.max_incoming_bidi_streams),
      out_(new std::uint8_t[kPacketsPerPass * kMaxUDPPayload]),
      out_size_(kPacketsPerPass * kMaxUDPPayload) {
  out_sizes_.reserve(kPacketsPerPass);
  conn_ref_->get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QUICConnectionCore*>(ref->user_data)->conn_;
  };
  conn_ref_->user_data = this;
  gnutls_session_set_ptr(opts_.tls.get(), conn_ref_.get());
}

QUICConnectionCore::~QUICConnectionCore() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

// After ngtcp2 has made the connection: TLS and keep-alive.
void QUICConnectionCore::configure() {
  ngtcp2_conn_set_tls_native_handle(conn_, opts_.tls.get());
  if (auto ka = opts_.settings.keep_alive; ka && ka->count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(ka->count()));
  }
}

Result<std::shared_ptr<QUICConnectionCore>> QUICConnectionCore::NewClient(CoreOptions options,
                                                                          Timestamp now) {
  std::shared_ptr<QUICConnectionCore> core(new QUICConnectionCore(std::move(options)));
  ngtcp2_cid dcid{};
  dcid.datalen = kCIDLen;
  Random(dcid.data, dcid.datalen);
  ngtcp2_cid scid{};
  scid.datalen = kCIDLen;
  Random(scid.data, scid.datalen);
  core->scid_ = Bytes(scid);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Defaults(core->opts_.settings, now, settings, params);
  ngtcp2_callbacks cb = Callbacks::Make(false);
  ngtcp2_path path = PathOf(core->opts_.local, core->opts_.remote);
  int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, core.get());
  if (rv != 0) return Fail(Errorf("quic: {}", ngtcp2_strerror(rv)));
  core->configure();
  return core;
}

bool QUICConnectionCore::StartsConnection(const Datagram& first) {
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, first.data, first.len) == 0;
}

Result<std::shared_ptr<QUICConnectionCore>> QUICConnectionCore::NewServer(CoreOptions options,
                                                                          const Datagram& first,
                                                                          Timestamp now) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, first.data, first.len) != 0) {
    return Fail(Error("quic: not a client's first packet"));
  }
  std::shared_ptr<QUICConnectionCore> core(new QUICConnectionCore(std::move(options)));
  core->server_ = true;
  ngtcp2_cid scid{};
  scid.datalen = kCIDLen;
  Random(scid.data, scid.datalen);
  core->scid_ = Bytes(scid);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Defaults(core->opts_.settings, now, settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  ngtcp2_callbacks cb = Callbacks::Make(true);
  ngtcp2_path path = PathOf(core->opts_.local, core->opts_.remote);
  int rv = ngtcp2_conn_server_new(&core->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, core.get());
  if (rv != 0) return Fail(Errorf("quic: {}", ngtcp2_strerror(rv)));
  core->configure();
  return core;
}

std::string QUICConnectionCore::RemoteAddress() {
  std::lock_guard lock(mu_);
  return FormatAddress(opts_.remote);
}

// -------------------------------------------------------------- the driver

void QUICConnectionCore::Run(std::span<const Datagram> in, Timestamp now, PacketSink& out) {
  std::unique_lock lock(mu_);
  if (finished_) return;
  wake_pending_ = false;
  more_to_send_ = false;
  now_ = now;
  sink_ = &out;
  runLocked(in);
  flushOut();
  sink_ = nullptr;
}

void QUICConnectionCore::runLocked(std::span<const Datagram> in) {
  for (const Datagram& d : in) {
    ngtcp2_path path = PathOf(opts_.local, *d.from);
    int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, d.data, d.len, now_);
    if (rv != 0) {
      onReadError(rv);
      if (finished_) return;
    }
  }
  // The peer is where its path now leads: a NAT between us may have given
  // it a new address, which ngtcp2 moves to as it validates it.
  if (!in.empty()) opts_.remote = AddressOf(ngtcp2_conn_get_path(conn_)->remote);
  if (alpn_missing_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // no_application_protocol, as a TLS stack would have answered
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
    sendClose(ccerr);
    finish(Closed("tls: no application protocol agreed"));
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) <= now_) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now_); rv != 0) {
      onExpiryError(rv);
      if (finished_) return;
    }
  }
  processRequests();
  if (finished_) return;
  writePackets();
}

Timestamp QUICConnectionCore::Expiry() {
  std::lock_guard lock(mu_);
  if (finished_) return kNever;
  if (more_to_send_ || wake_pending_) return 0;
  return ngtcp2_conn_get_expiry(conn_);
}

bool QUICConnectionCore::Finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

bool QUICConnectionCore::Established() {
  std::lock_guard lock(mu_);
  return established_ && !finished_;
}

void QUICConnectionCore::Abort(const Error& why) {
  std::lock_guard lock(mu_);
  if (!finished_) finish(Closed(why.Message()));
}

void QUICConnectionCore::wakeDriver() {
  if (wake_pending_ || finished_) return;
  wake_pending_ = true;
  opts_.wake();
}

void QUICConnectionCore::finish(Error why) {
  finished_ = true;
  close_reason_ = std::move(why);
  for (auto& [id, s] : streams_)
    s->cv.notify_all();
  for (auto& s : accept_queue_)
    s->cv.notify_all();
  cv_.notify_all();
  done_.Fire();
}

Error QUICConnectionCore::remoteCloseError() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason),
                     ccerr.reason ? ccerr.reasonlen : 0);
  std::string suffix = reason.empty() ? "" : ": " + reason;
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return Closed(fmt::format("Application error {:#x} (remote){}", ccerr.error_code, suffix));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return Closed("timeout: no recent network activity");
    default:
      break;
  }
  if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return Closed("closed by peer: " + DescribeCryptoError(ccerr.error_code));
  }
  if (ccerr.error_code == NGTCP2_NO_ERROR) return Closed("closed by peer" + suffix);
  return Closed(fmt::format("closed by peer: transport error {:#x}{}", ccerr.error_code, suffix));
}

void QUICConnectionCore::onReadError(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      finish(remoteCloseError());
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish(Closed("quic: connection dropped"));
      return;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      std::string why = HandshakeFailure(opts_.tls.get(), alert);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      sendClose(ccerr);
      finish(Closed(why));
      return;
    }
    default:
      closeWithLibError(rv);
  }
}

void QUICConnectionCore::onExpiryError(int rv) {
  switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
      finish(Closed("timeout: no recent network activity"));
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish(Closed("timeout: handshake did not complete in time"));
      return;
    default:
      closeWithLibError(rv);
  }
}

void QUICConnectionCore::closeWithLibError(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  sendClose(ccerr);
  finish(Closed(fmt::format("quic: {}", ngtcp2_strerror(rv))));
}

void QUICConnectionCore::sendClose(const ngtcp2_connection_close_error& ccerr) {
  if (ngtcp2_conn_is_in_draining_period(conn_) || ngtcp2_conn_is_in_closing_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  if (out_size_ - out_used_ < kMaxUDPPayload) flushOut();
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, out_.get() + out_used_,
                                              kMaxUDPPayload, &ccerr, now_);
  if (n <= 0) return;
  // To the path the connection is on, which may not be the one it started
  // on.
  queuePacket(AddressOf(ps.path.remote), static_cast<std::size_t>(n));
  flushOut();
}

void QUICConnectionCore::processRequests() {
  if (close_requested_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, close_code_,
        reinterpret_cast<std::uint8_t*>(const_cast<char*>(close_reason_text_.data())),
        close_reason_text_.size());
    sendClose(ccerr);
    finish(Closed(fmt::format("Application error {:#x} (local)", close_code_)));
    return;
  }
  if (conn_credit_ > 0) {
    ngtcp2_conn_extend_max_offset(conn_, conn_credit_);
    conn_credit_ = 0;
  }
  for (std::int64_t id : credit_list_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;  // closed meanwhile: no window to extend
    StreamState& s = *it->second;
    if (s.uncredited > 0) ngtcp2_conn_extend_max_stream_offset(conn_, id, s.uncredited);
    s.uncredited = 0;
    s.credit_queued = false;
  }
  credit_list_.clear();
  for (auto& s : abandon_list_) {
    if (s->closed) continue;
    // Tell the peer we read no more, and reset what we never finished.
    if (!s->recv_fin) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
    if (!s->fin_requested || s->reset) ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
  }
  abandon_list_.clear();
  bool opened = false;
  while (!pending_opens_.empty() && established_ && ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;
    auto s = std::make_shared<StreamState>(id);
    ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
    streams_[id] = s;
    pending_opens_.front()->stream = std::move(s);
    pending_opens_.pop_front();
    opened = true;
  }
  if (opened) cv_.notify_all();
}

bool QUICConnectionCore::sendable(const StreamState& s) const {
  if (s.closed || s.write_error || s.blocked) return false;
  if (s.abandoned && !s.fin_requested) return false;
  return s.sent < s.write_end || (s.fin_requested && !s.fin_sent);
}

void QUICConnectionCore::writePackets() {
  // Streams with something to send, starting after the one served last.
  std::vector<StreamState*> ready;
  auto consider = [&](StreamState& st) {
    st.blocked = false;
    if (sendable(st)) ready.push_back(&st);
  };
  auto start = streams_.lower_bound(next_turn_);
  for (auto it = start; it != streams_.end(); ++it)
    consider(*it->second);
  for (auto it = streams_.begin(); it != start; ++it)
    consider(*it->second);
  std::size_t turn = 0;
  std::size_t packets = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (;;) {
    StreamState* s = nullptr;
    while (!ready.empty()) {
      turn %= ready.size();
      if (sendable(*ready[turn])) {
        s = ready[turn];
        break;
      }
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(turn));
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t id = -1;
    if (s != nullptr) {
      id = s->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      std::uint64_t off = s->send_base;
      std::uint64_t end = s->sent;
      for (auto& chunk : s->send) {
        std::uint64_t chunk_end = off + chunk.size();
        if (chunk_end > s->sent) {
          std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
          vec[nvec].base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
          vec[nvec].len = chunk.size() - skip;
          end = chunk_end;
          if (++nvec == std::size(vec)) break;
        }
        off = chunk_end;
      }
      if (s->fin_requested && end == s->write_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (out_size_ - out_used_ < kMaxUDPPayload) flushOut();
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out_.get() + out_used_, kMaxUDPPayload,
                                       &ndatalen, flags, id, nvec > 0 ? vec : nullptr, nvec, now_);
    if (s != nullptr && ndatalen >= 0) {
      const bool waiting = !sendResumes(*s);
      s->sent += static_cast<std::uint64_t>(ndatalen);
      // A writer held by what was not sent yet goes on once half of it is.
      if (waiting && sendResumes(*s)) s->cv.notify_all();
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->write_end) s->fin_sent = true;
      next_turn_ = s->id + 4;  // the next stream of this kind goes first next time
      ++turn;
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          s->blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->write_error = Error(kQUICStreamReset, fmt::format("stream {} reset", s->id));
          s->cv.notify_all();
          continue;
        default:
          flushOut();
          closeWithLibError(static_cast<int>(n));
          return;
      }
    }
    if (n == 0) break;  // congestion window or pacing: the timer brings us back
    queuePacket(AddressOf(ps.path.remote), static_cast<std::size_t>(n));
    if (++packets == kPacketsPerPass) {
      more_to_send_ = true;
      break;
    }
  }
  // Pacing spaces what is still to send. A pass that sent all there was
  // (a reply, an acknowledgement) leaves nothing to space, and setting the
  // next transmission time would only wake the loop once more for nothing.
  if (more_to_send_ || !ready.empty()) ngtcp2_conn_update_pkt_tx_time(conn_, now_);
}

void QUICConnectionCore::queuePacket(const Address& to, std::size_t len) {
  if (!out_sizes_.empty() && !(to == out_to_)) {
    // Another destination (the peer moved): the batch so far goes first,
    // and this packet starts the next one.
    std::size_t at = out_used_;
    flushOut();
    std::memmove(out_.get(), out_.get() + at, len);
  }
  out_to_ = to;
  out_used_ += len;
  out_sizes_.push_back(static_cast<std::uint16_t>(len));
}

void QUICConnectionCore::flushOut() {
  if (out_sizes_.empty()) return;
  // Sent without the lock: the batch belongs to the driver (only its thread
  // writes and sends packets, always holding the lock on entry), and the
  // application's tasks must not wait for the carrier — least of all while a
  // full socket buffer drains.
  mu_.unlock();
  sink_->Send(PacketBatch{&out_to_, {out_.get(), out_used_}, out_sizes_});
  mu_.lock();
  out_used_ = 0;
  out_sizes_.clear();
}

// ------------------------------------------------------------ callbacks

int QUICConnectionCore::onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                     std::size_t len, StreamState* s) {
  if (s == nullptr || s->abandoned) {
    // Unidirectional streams (which we do not use) and streams nobody reads
    // any more: take the data off the window and drop it.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len > 0) {
    s->recv.emplace_back(reinterpret_cast<const char*>(data), len);
    s->recv_buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  s->cv.notify_all();
  return 0;
}

int QUICConnectionCore::onStreamOpen(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  ++peer_bidi_opened_;
  returnStreamCredit();
  auto s = std::make_shared<StreamState>(id);
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  streams_[id] = s;
  accept_queue_.push_back(std::move(s));
  cv_.notify_all();
  return 0;
}

void QUICConnectionCore::returnStreamCredit() {
  if (peer_bidi_credit_due_ == 0) return;
  const std::uint64_t left = peer_bidi_granted_ - peer_bidi_opened_;
  if (peer_bidi_credit_due_ < kStreamCreditBatch && left >= kStreamCreditBatch) return;
  ngtcp2_conn_extend_max_streams_bidi(conn_, peer_bidi_credit_due_);
  peer_bidi_granted_ += peer_bidi_credit_due_;
  peer_bidi_credit_due_ = 0;
}

int QUICConnectionCore::onStreamClose(std::int64_t id, StreamState* s) {
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    // The peer may open another in its place.
    if (ngtcp2_is_bidi_stream(id)) {
      ++peer_bidi_credit_due_;
      returnStreamCredit();
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  if (s == nullptr) return 0;
  s->closed = true;
  Error reset(kQUICStreamReset, fmt::format("stream {} reset", id));
  if (!s->recv_fin && !s->recv_error) s->recv_error = reset;
  bool all_delivered = s->fin_sent && s->acked == s->write_end;
  if (!all_delivered && !s->write_error) s->write_error = reset;
  s->send.clear();
  s->cv.notify_all();
  streams_.erase(id);  // may release s: touch it no more
  // Nothing left to send on any stream: the spare chunks go.
  if (!spare_chunks_.empty() &&
      std::none_of(streams_.begin(), streams_.end(),
                   [](const auto& entry) { return !entry.second->send.empty(); })) {
    std::vector<std::string>().swap(spare_chunks_);
  }
  return 0;
}

int QUICConnectionCore::onStreamReset(std::int64_t id, std::uint64_t code, StreamState* s) {
  if (s == nullptr) return 0;
  s->recv_error =
      Error(kQUICStreamReset, fmt::format("stream {} reset by peer (error code {:#x})", id, code));
  // What was buffered is dropped unread: give its room back.
  conn_credit_ += s->recv_buffered;
  s->recv.clear();
  s->recv_pos = 0;
  s->recv_buffered = 0;
  s->cv.notify_all();
  return 0;
}

int QUICConnectionCore::onAcked(std::uint64_t offset, std::uint64_t len, StreamState* s) {
  if (s == nullptr) return 0;
  s->acked = offset + len;
  while (!s->send.empty() && s->send_base + s->send.front().size() <= s->acked) {
    s->send_base += s->send.front().size();
    if (spare_chunks_.size() < kSpareChunks && s->send.front().capacity() >= kChunk) {
      spare_chunks_.push_back(std::move(s->send.front()));
    }
    s->send.pop_front();
  }
  // A writer waiting for room needs half the buffer back (see Write);
  // waking it for every acknowledgement would cost a switch of threads each.
  if (sendResumes(*s)) s->cv.notify_all();
  return 0;
}

int QUICConnectionCore::onHandshakeCompleted() {
  alpn_ = SelectedALPN(opts_.tls.get());
  peer_cn_ = quic::PeerCommonName(opts_.tls.get());
  if (alpn_.empty()) {
    alpn_missing_ = true;
    return 0;
  }
  // The server has judged the client's certificate by now; the client waits
  // for the server's confirmation that it accepted ours.
  if (server_) {
    established_ = true;
    cv_.notify_all();
  }
  return 0;
}

int QUICConnectionCore::onHandshakeConfirmed() {
  if (!server_ && !alpn_missing_) {
    established_ = true;
    cv_.notify_all();
  }
  return 0;
}

int QUICConnectionCore::onNewCID(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  Random(cid->data, cidlen);
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (opts_.add_cid) opts_.add_cid(Bytes(*cid));
  return 0;
}

int QUICConnectionCore::onRemoveCID(const ngtcp2_cid* cid) {
  if (opts_.remove_cid) opts_.remove_cid(Bytes(*cid));
  return 0;
}

}  // namespace vonra::transport::quic
