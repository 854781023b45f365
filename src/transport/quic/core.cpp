/*
 * Runs one QUIC connection over ngtcp2 and GnuTLS and writes its packets straight to a UDP socket.
 * The loop calls Run, which reads the received datagrams, handles expired timers, carries out the
 * requests the application queued, and writes up to kPacketsPerPass packets, sending them in
 * batches with sendmmsg. ngtcp2's callbacks turn arriving stream data, acknowledgments, stream
 * opens and closes, and handshake progress into changes to StreamState objects and the core's
 * fields. The application's methods change that state under mu_, wake the loop through opts_.wake,
 * and block on the condition variables that the callbacks and finish() signal. Expiry tells the
 * loop when Run is next due.
 */
#include "transport/quic/core.h"

#include <gnutls/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "transport/quic/stream_handle.h"

namespace vonra::transport::quic {
namespace {

// Receive windows: what the peer may send before we read. They start at
// these sizes and ngtcp2 grows them up to the maxima when the application
// keeps up, so a fast reader gets a wide window and a slow one a small
// buffer.
constexpr std::uint64_t kStreamWindow = 512 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 6 * 1024 * 1024;
constexpr std::uint64_t kConnWindow = 768 * 1024;
constexpr std::uint64_t kMaxConnWindow = 15 * 1024 * 1024;
// What a writer may have buffered on one stream before it blocks: data not
// yet acknowledged by the peer, sent or not.
constexpr std::uint64_t kSendBuffer = 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Reads give credit back to the peer at once once this much has gathered;
// smaller amounts ride along with the next packet the loop handles.
constexpr std::uint64_t kCreditWake = 32 * 1024;
// Packets per write pass before the loop looks at its socket again.
constexpr std::size_t kPacketsPerPass = 64;
// Length of the connection IDs this side chooses, both the first and those issued later.
constexpr std::size_t kCIDLen = 18;
// Datagrams we accept; our receive buffers are larger.
constexpr std::uint64_t kMaxUDPPayload = 1500;

// Turns ngtcp2's user-data pointers back into objects. The connection's pointer is the Core passed
// at creation; a stream's is the StreamState set with ngtcp2_conn_set_stream_user_data, and it is
// null for streams that never got one.
Core* self(void* user_data) {
  return static_cast<Core*>(user_data);
}
StreamState* stream(void* stream_user_data) {
  return static_cast<StreamState*>(stream_user_data);
}

void Random(std::uint8_t* dest, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

// The crypto callbacks come from ngtcp2's crypto helpers. Only a server installs
// recv_client_initial, and only a client installs client_initial and recv_retry. The lambdas
// capture nothing, so they convert to the plain function pointers ngtcp2 stores, and each forwards
// to a Core member.
ngtcp2_callbacks Callbacks(bool server) {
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
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen,
                                void* ud) { return self(ud)->onNewCID(cid, token, cidlen); };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self(ud)->onRemoveCID(cid);
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return self(ud)->onHandshakeCompleted(); };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) { return self(ud)->onHandshakeConfirmed(); };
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

// Windows start at kStreamWindow and kConnWindow, and max_window and max_stream_window bound how
// far ngtcp2 may grow them. The stream counts from the settings are what the peer may open at
// first.
void Defaults(const QUICSettings& qs, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(qs.handshake_idle_timeout.count());
  settings.initial_rtt = 100 * NGTCP2_MILLISECONDS;
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;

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

// The path points into the two SockAddr objects without copying them, so they must outlive its
// use.
ngtcp2_path PathOf(SockAddr& local, SockAddr& remote) {
  return ngtcp2_path{{local.get(), local.len}, {remote.get(), remote.len}, nullptr};
}

Error Closed(std::string why) {
  return Error(kQUICClosed, std::move(why));
}

}  // namespace

// Monotonic nanoseconds, the unit of ngtcp2's timestamps.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// out_ holds kPacketsPerPass packet buffers. conn_ref_ is stored as the GnuTLS session's pointer
// and leads back to this Core, so the crypto callbacks reached through the session can find the
// connection. This is why the Core is created on the heap and never copied.
Core::Core(CoreOptions options) : opts_(std::move(options)), out_(kPacketsPerPass) {
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Core*>(ref->user_data)->conn();
  };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(opts_.tls.get(), &conn_ref_);
}

Core::~Core() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

// Both connection IDs are random kCIDLen bytes, and core.get() becomes the user data that each
// callback casts back. Keep-alive is set only when configured and positive.
Result<std::shared_ptr<Core>> Core::NewClient(CoreOptions options) {
  std::shared_ptr<Core> core(new Core(std::move(options)));
  ngtcp2_cid dcid{};
  dcid.datalen = kCIDLen;
  Random(dcid.data, dcid.datalen);
  core->scid_.datalen = kCIDLen;
  Random(core->scid_.data, core->scid_.datalen);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Defaults(core->opts_.settings, settings, params);
  ngtcp2_callbacks cb = Callbacks(false);
  ngtcp2_path path = PathOf(core->opts_.local, core->opts_.remote);
  int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &core->scid_, &path, NGTCP2_PROTO_VER_V1,
                                  &cb, &settings, &params, nullptr, core.get());
  if (rv != 0) return Fail(Errorf("quic: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(core->conn_, core->opts_.tls.get());
  if (auto ka = core->opts_.settings.keep_alive; ka && ka->count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(core->conn_, static_cast<ngtcp2_duration>(ka->count()));
  }
  return core;
}

// Built from the client's first packet header: the client's source ID becomes our destination, its
// chosen destination ID is echoed as original_dcid, and its version is used. The server also
// issues a random stateless reset token.
Result<std::shared_ptr<Core>> Core::NewServer(CoreOptions options, const ngtcp2_pkt_hd& hd) {
  std::shared_ptr<Core> core(new Core(std::move(options)));
  core->server_ = true;
  core->scid_.datalen = kCIDLen;
  Random(core->scid_.data, core->scid_.datalen);

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Defaults(core->opts_.settings, settings, params);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  Random(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  ngtcp2_callbacks cb = Callbacks(true);
  ngtcp2_path path = PathOf(core->opts_.local, core->opts_.remote);
  int rv = ngtcp2_conn_server_new(&core->conn_, &hd.scid, &core->scid_, &path, hd.version, &cb,
                                  &settings, &params, nullptr, core.get());
  if (rv != 0) return Fail(Errorf("quic: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(core->conn_, core->opts_.tls.get());
  if (auto ka = core->opts_.settings.keep_alive; ka && ka->count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(core->conn_, static_cast<ngtcp2_duration>(ka->count()));
  }
  return core;
}

// ---------------------------------------------------------------- the loop

void Core::Run(std::span<const Datagram> in) {
  // Clearing wake_pending_ and more_to_send_ at the start means a wake arriving during this pass,
  // while flushOut has released the lock, schedules another Run. Each datagram is read on a path
  // built from its sender, so ngtcp2 sees a changed peer address. Any step that ends the
  // connection stops the pass.
  std::unique_lock lock(mu_);
  if (finished_) return;
  wake_pending_ = false;
  more_to_send_ = false;
  ngtcp2_tstamp now = Now();
  for (const Datagram& d : in) {
    SockAddr from = *d.from;
    ngtcp2_path path = PathOf(opts_.local, from);
    int rv = ngtcp2_conn_read_pkt(conn_, &path, nullptr, d.data, d.len, now);
    if (rv != 0) {
      onReadError(rv);
      if (finished_) return;
    }
  }
  // Set by onHandshakeCompleted inside ngtcp2_conn_read_pkt. The close is sent here, once reading
  // is done.
  if (alpn_missing_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // no_application_protocol, as a TLS stack would have answered
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
    sendClose(ccerr);
    finish(Closed("tls: no application protocol agreed"));
    return;
  }
  // Timers are handled only once ngtcp2's deadline has passed.
  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      onExpiryError(rv);
      if (finished_) return;
    }
  }
  processRequests();
  if (finished_) return;
  writePackets(now);
}

// Returns UINT64_MAX once finished. It returns 0 when a pass stopped at its packet limit or a wake
// is pending; otherwise it returns ngtcp2's next timer.
ngtcp2_tstamp Core::Expiry() {
  std::lock_guard lock(mu_);
  if (finished_) return UINT64_MAX;
  if (more_to_send_ || wake_pending_) return 0;
  return ngtcp2_conn_get_expiry(conn_);
}

bool Core::Finished() {
  std::lock_guard lock(mu_);
  return finished_;
}

bool Core::Established() {
  std::lock_guard lock(mu_);
  return established_ && !finished_;
}

// Sends nothing, and keeps the first reason when the connection has already finished.
void Core::Abort(Error why) {
  std::lock_guard lock(mu_);
  if (!finished_) finish(Closed(why.Message()));
}

// opts_.wake is called at most once per Run, because wake_pending_ stays set until Run clears it.
// Example: ten Writes before the loop runs produce one wake.
void Core::wakeLoop() {
  if (wake_pending_ || finished_) return;
  wake_pending_ = true;
  opts_.wake();
}

// Wakes every waiter: readers and writers on known and queued streams, the open, accept, handshake
// and close waiters on cv_, and done_'s listeners.
void Core::finish(Error why) {
  finished_ = true;
  close_reason_ = std::move(why);
  for (auto& [id, s] : streams_)
    s->cv.notify_all();
  for (auto& s : accept_queue_)
    s->cv.notify_all();
  cv_.notify_all();
  done_.Fire();
}

Error Core::remoteCloseError() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  // A null reason pointer gives an empty string.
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
  // The mask clears the low 8 bits, which hold the TLS alert, and leaves the crypto error range to
  // compare.
  if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return Closed("closed by peer: " + DescribeCryptoError(ccerr.error_code));
  }
  if (ccerr.error_code == NGTCP2_NO_ERROR) return Closed("closed by peer" + suffix);
  return Closed(fmt::format("closed by peer: transport error {:#x}{}", ccerr.error_code, suffix));
}

// Draining means the peer closed, so its reason is reported. A dropped connection or a retry ends
// it without a close packet, and a discarded packet is ignored. A TLS failure sends the alert that
// GnuTLS raised, and any other error closes with ngtcp2's library error.
void Core::onReadError(int rv) {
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

void Core::onExpiryError(int rv) {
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

void Core::closeWithLibError(int rv) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  sendClose(ccerr);
  finish(Closed(fmt::format("quic: {}", ngtcp2_strerror(rv))));
}

// Does nothing once ngtcp2 is closing or draining. The close takes the next free slot in out_ and
// is flushed at once, with any packets queued before it. It goes to opts_.remote rather than to a
// path that ngtcp2 chose.
void Core::sendClose(const ngtcp2_connection_close_error& ccerr) {
  if (ngtcp2_conn_is_in_draining_period(conn_) || ngtcp2_conn_is_in_closing_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  OutPacket& pkt = out_[out_count_];
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, pkt.data, sizeof(pkt.data),
                                              &ccerr, Now());
  if (n <= 0) return;
  pkt.len = static_cast<std::size_t>(n);
  pkt.to = opts_.remote;
  ++out_count_;
  flushOut();
}

void Core::processRequests() {
  // A requested close ends the connection before any credit or open is processed.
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
  // All the bytes read since the last Run extend the connection window in one call.
  if (conn_credit_ > 0) {
    ngtcp2_conn_extend_max_offset(conn_, conn_credit_);
    conn_credit_ = 0;
  }
  for (std::int64_t id : credit_list_) {
    auto it = streams_.find(id);
    // Streams that closed meanwhile have left streams_, so they are skipped.
    if (it == streams_.end()) continue;  // closed meanwhile: no window to extend
    StreamState& s = *it->second;
    if (s.uncredited > 0) ngtcp2_conn_extend_max_stream_offset(conn_, id, s.uncredited);
    s.uncredited = 0;
    s.credit_queued = false;
  }
  credit_list_.clear();
  for (auto& s : abandon_list_) {
    // The stream closed after it was queued: ngtcp2 has nothing left to shut down.
    if (s->closed) continue;
    // Tell the peer we read no more, and reset what we never finished.
    if (!s->recv_fin) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
    if (!s->fin_requested || s->reset) ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
  }
  abandon_list_.clear();
  bool opened = false;
  // Opens follow the order of the requests, and only while the peer's stream limit allows. A
  // failed open leaves the rest queued for a later Run.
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
  // A single notify wakes all Open waiters, and each one checks its own request.
  if (opened) cv_.notify_all();
}

// Blocked streams are excluded for the rest of the pass. An abandoned stream still sends if it
// asked for a FIN, so its written data and FIN go out.
bool Core::sendable(const StreamState& s) const {
  if (s.closed || s.write_error || s.blocked) return false;
  if (s.abandoned && !s.fin_requested) return false;
  return s.sent < s.write_end || (s.fin_requested && !s.fin_sent);
}

void Core::writePackets(ngtcp2_tstamp now) {
  // Streams with something to send, starting after the one served last.
  std::vector<StreamState*> ready;
  auto consider = [&](StreamState& st) {
    // blocked lasts only for one pass, so each pass tries flow control again.
    st.blocked = false;
    if (sendable(st)) ready.push_back(&st);
  };
  // Starts at next_turn_, wraps around, and continues through the map up to that point, giving
  // round robin by stream ID.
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
    // Streams that stopped being sendable during the pass, such as by blocking or failing, leave
    // the list here.
    while (!ready.empty()) {
      turn %= ready.size();
      if (sendable(*ready[turn])) {
        s = ready[turn];
        break;
      }
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(turn));
    }
    // Gathers up to 16 pieces starting at the first unsent byte. Example: send_base 0, two 64 KiB
    // chunks, sent 70 KiB: the first chunk ends at 64 KiB and is skipped, and the second gives
    // skip 6 KiB, length 58 KiB and end 128 KiB.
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
      // FIN goes only with a write that reaches write_end, not one cut short by the 16-piece
      // limit.
      if (s->fin_requested && end == s->write_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    OutPacket& pkt = out_[out_count_];
    ngtcp2_ssize ndatalen = -1;
    // With no stream chosen, id is -1 and ngtcp2 writes only its own frames, such as
    // acknowledgments and control data.
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, pkt.data, sizeof(pkt.data), &ndatalen,
                                       flags, id, nvec > 0 ? vec : nullptr, nvec, now);
    // ndatalen is how much stream data went into the packet; it can be less than offered.
    if (s != nullptr && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->write_end) s->fin_sent = true;
      // Stream IDs of one kind step by 4.
      next_turn_ = s->id + 4;  // the next stream of this kind goes first next time
      ++turn;
    }
    if (n < 0) {
      switch (n) {
        // The packet still has room: the loop goes on filling it, and the turn has already moved
        // to the next stream.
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
    // Also reached when ngtcp2 has nothing more to write at all.
    if (n == 0) break;  // congestion window or pacing: the timer brings us back
    pkt.len = static_cast<std::size_t>(n);
    // The packet goes where ngtcp2's path says, which follows a peer that moved.
    std::memcpy(&pkt.to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
    pkt.to.len = ps.path.remote.addrlen;
    if (++out_count_ == out_.size()) flushOut();
    // Caps a pass so the loop can read its socket again. more_to_send_ then makes Expiry return 0.
    if (++packets == kPacketsPerPass) {
      more_to_send_ = true;
      break;
    }
  }
  flushOut();
  // Records the pass's send time for ngtcp2's pacing.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

void Core::flushOut() {
  if (out_count_ == 0) return;
  // Sent without the lock: the packets belong to the loop (only its thread
  // builds and sends them, always holding the lock on entry), and the
  // application's tasks must not wait for the kernel — least of all while a
  // full socket buffer drains.
  mu_.unlock();
  std::size_t first = 0;
  while (first < out_count_) {
    mmsghdr msgs[kPacketsPerPass];
    iovec iovs[kPacketsPerPass];
    std::size_t count = out_count_ - first;
    // On a connected socket no destination is given; otherwise each message carries its packet's
    // address.
    for (std::size_t i = 0; i < count; ++i) {
      OutPacket& p = out_[first + i];
      iovs[i] = {p.data, p.len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (!opts_.connected) {
        msgs[i].msg_hdr.msg_name = &p.to.storage;
        msgs[i].msg_hdr.msg_namelen = p.to.len;
      }
    }
    // sendmmsg may take only part of the batch, in which case the loop resumes at the first packet
    // it did not send.
    int n = sendmmsg(opts_.fd, msgs, static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The socket buffer is full: wait for room rather than drop packets
        // the congestion controller would read as loss.
        pollfd pfd{opts_.fd, POLLOUT, 0};
        poll(&pfd, 1, 100);
        continue;
      }
      if (errno == EINTR) continue;
      // Any other error drops the rest of the batch.
      break;  // unreachable peer and the like: QUIC's own recovery copes
    }
    first += static_cast<std::size_t>(n);
  }
  mu_.lock();
  // Reset only after relocking, since out_count_ is guarded by mu_.
  out_count_ = 0;
}

// ------------------------------------------------------------ callbacks

int Core::onStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                       std::size_t len, StreamState* s) {
  if (s == nullptr || s->abandoned) {
    // Unidirectional streams (which we do not use) and streams nobody reads
    // any more: take the data off the window and drop it.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  if (len > 0) {
    // Each delivery is copied into its own string at the back of recv, the order Read consumes.
    s->recv.emplace_back(reinterpret_cast<const char*>(data), len);
    s->recv_buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  s->cv.notify_all();
  return 0;
}

int Core::onStreamOpen(std::int64_t id) {
  // Only bidirectional streams get state and are queued for Accept; unidirectional data arrives
  // with no user data and is dropped.
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  streams_[id] = s;
  accept_queue_.push_back(std::move(s));
  cv_.notify_all();
  return 0;
}

int Core::onStreamClose(std::int64_t id, StreamState* s) {
  // A closed peer stream frees one slot of its kind for the peer.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    // The peer may open another in its place.
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  if (s == nullptr) return 0;
  s->closed = true;
  Error reset(kQUICStreamReset, fmt::format("stream {} reset", id));
  // A direction that did not end normally gets the reset error. For writing, this means all data
  // and the FIN were sent and acknowledged.
  if (!s->recv_fin && !s->recv_error) s->recv_error = reset;
  bool all_delivered = s->fin_sent && s->acked == s->write_end;
  if (!all_delivered && !s->write_error) s->write_error = reset;
  s->send.clear();
  s->cv.notify_all();
  // This may drop the last reference, unless an application handle or a queue still holds one.
  streams_.erase(id);  // may release s: touch it no more
  return 0;
}

int Core::onStreamReset(std::int64_t id, std::uint64_t code, StreamState* s) {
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

int Core::onAcked(std::uint64_t offset, std::uint64_t len, StreamState* s) {
  if (s == nullptr) return 0;
  // acked becomes the end of this range, and chunks lying wholly below it are released. Example:
  // two 64 KiB chunks at base 0 and an acknowledgment of offset 0, length 100 KiB: the first chunk
  // goes, send_base becomes 64 KiB, and the second chunk stays.
  s->acked = offset + len;
  while (!s->send.empty() && s->send_base + s->send.front().size() <= s->acked) {
    s->send_base += s->send.front().size();
    s->send.pop_front();
  }
  s->cv.notify_all();
  return 0;
}

int Core::onHandshakeCompleted() {
  alpn_ = SelectedALPN(opts_.tls.get());
  peer_cn_ = quic::PeerCommonName(opts_.tls.get());
  // No agreed ALPN: Run sends the close once reading ends, and established_ is never set.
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

int Core::onHandshakeConfirmed() {
  if (!server_ && !alpn_missing_) {
    established_ = true;
    cv_.notify_all();
  }
  return 0;
}

int Core::onNewCID(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  Random(cid->data, cidlen);
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // The listener is told so that packets carrying this ID reach this connection.
  if (opts_.add_cid) opts_.add_cid(*cid);
  return 0;
}

int Core::onRemoveCID(const ngtcp2_cid* cid) {
  if (opts_.remove_cid) opts_.remove_cid(*cid);
  return 0;
}

// ------------------------------------------------------ the application

Result<void> Core::WaitEstablished(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Either flag ends the wait; a finished connection reports its reason even when it was
  // established first.
  ctx.WaitFor(cv_, lock, [&] { return established_ || finished_; });
  if (finished_) return Fail(*close_reason_);
  if (established_) return Ok();
  return Fail(ctx.Err().value_or(Error(kCanceled)));
}

Result<std::shared_ptr<Stream>> Core::Open(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (finished_) return Fail(*close_reason_);
  auto req = std::make_shared<OpenRequest>();
  pending_opens_.push_back(req);
  wakeLoop();
  ctx.WaitFor(cv_, lock, [&] { return req->stream != nullptr || finished_; });
  if (req->stream) return MakeStreamHandle(shared_from_this(), req->stream);
  // An unfilled request is withdrawn so that no later Run opens a stream for nobody.
  std::erase(pending_opens_, req);
  if (finished_) return Fail(*close_reason_);
  return Fail(ctx.Err().value_or(Error(kCanceled)));
}

Result<std::shared_ptr<Stream>> Core::Accept(const Context& ctx) {
  std::unique_lock lock(mu_);
  ctx.WaitFor(cv_, lock, [&] { return !accept_queue_.empty() || finished_; });
  // Finishing takes precedence over streams still queued.
  if (finished_) return Fail(*close_reason_);
  if (accept_queue_.empty()) return Fail(ctx.Err().value_or(Error(kCanceled)));
  auto s = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return MakeStreamHandle(shared_from_this(), std::move(s));
}

void Core::Close(std::uint64_t code, std::string_view reason) {
  std::unique_lock lock(mu_);
  if (finished_) return;
  // Only the first call records the code and reason; all calls wait until finish() has run.
  if (!close_requested_) {
    close_requested_ = true;
    close_code_ = code;
    close_reason_text_ = reason;
    wakeLoop();
  }
  cv_.wait(lock, [&] { return finished_; });
}

std::optional<Error> Core::CloseReason() {
  std::lock_guard lock(mu_);
  return close_reason_;
}

std::string Core::ALPN() {
  std::lock_guard lock(mu_);
  return alpn_;
}

std::string Core::PeerCommonName() {
  std::lock_guard lock(mu_);
  return peer_cn_;
}

void Core::credit(StreamState& s, std::size_t n) {
  // Connection credit always grows; stream credit grows only while ngtcp2 still holds the stream.
  // Each stream is listed once until the loop drains the list.
  conn_credit_ += n;
  if (!s.closed) {
    s.uncredited += n;
    if (!s.credit_queued) {
      s.credit_queued = true;
      credit_list_.push_back(s.id);
    }
  }
  if (conn_credit_ >= kCreditWake || s.uncredited >= kCreditWake) wakeLoop();
}

Result<std::size_t> Core::Read(StreamState& s, std::span<char> buf) {
  std::unique_lock lock(mu_);
  s.cv.wait(lock, [&] { return s.recv_buffered > 0 || s.recv_fin || s.recv_error || finished_; });
  // A stream error takes precedence over buffered data; buffered data is returned before EOF or
  // the close reason.
  if (s.recv_error) return Fail(*s.recv_error);
  if (s.recv_buffered > 0) {
    std::size_t n = 0;
    while (n < buf.size() && !s.recv.empty()) {
      std::string& front = s.recv.front();
      std::size_t take = std::min(buf.size() - n, front.size() - s.recv_pos);
      std::memcpy(buf.data() + n, front.data() + s.recv_pos, take);
      n += take;
      s.recv_pos += take;
      if (s.recv_pos == front.size()) {
        s.recv.pop_front();
        s.recv_pos = 0;
      }
    }
    s.recv_buffered -= n;
    // After finish, no loop will extend windows, so no credit is recorded.
    if (!finished_) credit(s, n);
    return n;
  }
  if (s.recv_fin) return Fail(kEOF);
  return Fail(*close_reason_);
}

Result<void> Core::Write(StreamState& s, std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    // Here the only limit is unacknowledged data. Example: with 900 KiB unacknowledged, a 300 KiB
    // write takes 124 KiB now and waits for acknowledgments before taking the rest.
    s.cv.wait(lock, [&] {
      return finished_ || s.write_error || s.fin_requested || s.write_end - s.acked < kSendBuffer;
    });
    if (s.write_error) return Fail(*s.write_error);
    if (finished_) return Fail(*close_reason_);
    if (s.fin_requested) return Fail(Error("quic: write on closed stream"));
    std::size_t n = std::min<std::size_t>(data.size(), kSendBuffer - (s.write_end - s.acked));
    std::string_view piece = data.substr(0, n);
    data.remove_prefix(n);
    s.write_end += n;
    // Small writes join the last chunk while ngtcp2 holds no pointer into it.
    if (!s.send.empty()) {
      std::string& last = s.send.back();
      // Offset where the last chunk starts, found from write_end after it already grew by n.
      // Joining is allowed only when none of the chunk has been handed to ngtcp2.
      std::uint64_t last_start = s.write_end - n - last.size();
      if (s.sent <= last_start && last.size() < kChunk) {
        std::size_t take = std::min(piece.size(), kChunk - last.size());
        last.append(piece.substr(0, take));
        piece.remove_prefix(take);
      }
    }
    while (!piece.empty()) {
      std::size_t take = std::min(piece.size(), kChunk);
      s.send.emplace_back(piece.substr(0, take));
      piece.remove_prefix(take);
    }
    // The loop is woken after each piece, so queued data goes out while this writer waits for
    // room.
    wakeLoop();
  }
  return Ok();
}

Result<void> Core::CloseWrite(StreamState& s) {
  std::lock_guard lock(mu_);
  // Calling again, or calling after a write failure, succeeds without waking the loop.
  if (s.fin_requested || s.write_error) return Ok();
  if (finished_) return Fail(*close_reason_);
  s.fin_requested = true;
  wakeLoop();
  return Ok();
}

void Core::Abandon(const std::shared_ptr<StreamState>& s) {
  std::lock_guard lock(mu_);
  s->abandoned = true;
  // Only the connection window gets back the unread bytes that were dropped.
  if (!finished_) conn_credit_ += s->recv_buffered;
  s->recv.clear();
  s->recv_pos = 0;
  s->recv_buffered = 0;
  // Closed streams, and streams whose both directions already ended, need nothing from the loop.
  if (finished_ || s->closed || (s->recv_fin && s->fin_requested)) return;
  abandon_list_.push_back(s);
  wakeLoop();
}

void Core::Reset(const std::shared_ptr<StreamState>& s) {
  {
    std::lock_guard lock(mu_);
    Error reset(kQUICStreamReset, fmt::format("stream {} reset", s->id));
    if (!s->recv_error) s->recv_error = reset;
    if (!s->write_error) s->write_error = reset;
    s->reset = true;
    s->cv.notify_all();
  }
  Abandon(s);
}

bool Core::StreamAbandoned(const StreamState& s) {
  std::lock_guard lock(mu_);
  // A receive error after the peer's FIN does not count as abandoned.
  return finished_ || s.reset || (s.recv_error && !s.recv_fin) || s.write_error.has_value();
}

}  // namespace vonra::transport::quic
