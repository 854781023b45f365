// The WebSocket protocol (RFC 6455) over TLS over a socket, done on the
// callers' own threads, private to this folder: what every WebSocket works
// on, dialled or accepted. No event loop and no Asio: the socket is a transport::
// SocketStream (portable), TLS is an OpenSSL session whose records pass
// through buffers of ours.
//
// A Write frames and masks its pieces as one message, encrypts it and sends
// it on the writing task; a Read receives, decrypts and unframes on the
// reading task. One writer and one reader at a time, each under a lock of
// its own; the TLS session, which both use, sits under a third, never held
// across a socket call. So bulk data crosses no thread and is copied once
// on its way out (masked into the buffer TLS encrypts from), and a peer that
// stops reading cannot stall the reader.
//
// Control frames the reader must answer (pong, the close reply) are queued
// and sent between messages by whoever writes next; when nobody writes, the
// reader sends them itself. What waits is bounded whatever the peer sends:
// one pong (a later ping's payload replaces an earlier one's, as RFC 6455
// allows) and one close reply. While an answer waits for a writer stuck on
// a full socket, the reader reads nothing more from the socket, so a peer
// that floods us without reading is held back by TCP, not by our memory.
// Close sends a close frame and waits (at most 5 s) for the peer's,
// reading for it itself when no other task reads; the socket is dropped
// then.
//
// The class is defined in parts: its life and TLS in stream_core.cpp, the
// opening handshakes in stream_handshake.cpp, writing in stream_write.cpp,
// reading in stream_read.cpp, state and closing in stream_close.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "transport/tcp.h"
#include "transport/wss/ssl_context.h"
#include "transport/wss/websocket.h"

namespace vonra::transport::wss::detail {

// A buffer whose bytes start out uninitialised: its pages become resident
// only as data fills them, so a connection that moves little costs little.
class RawBuffer {
 public:
  explicit RawBuffer(std::size_t size) : data_(new char[size]), size_(size) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// One send carries at most about this much: large enough that a system call
// and a trip through TLS cost little per byte, small enough that the buffers
// stay small.
inline constexpr std::size_t kSealAt = 256 * 1024;

// Copies `n` bytes from `src` to `dst` XORed with the 4-byte `mask`,
// starting at byte `at` of the mask (`dst` may be `src`); the bulk eight
// bytes at a time.
inline void maskCopy(char* dst, const char* src, std::size_t n, const std::uint8_t mask[4],
                     std::size_t at) {
  std::size_t i = 0;
  for (; i < n && ((at + i) & 3) != 0; ++i)
    dst[i] = static_cast<char>(src[i] ^ mask[(at + i) & 3]);
  if (n - i >= 8) {
    std::uint64_t wide;
    std::uint8_t bytes[8];
    for (int k = 0; k < 8; ++k)
      bytes[k] = mask[k & 3];
    std::memcpy(&wide, bytes, 8);
    for (; n - i >= 8; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, src + i, 8);
      v ^= wide;
      std::memcpy(dst + i, &v, 8);
    }
  }
  for (; i < n; ++i)
    dst[i] = static_cast<char>(src[i] ^ mask[(at + i) & 3]);
}

// Close statuses an endpoint may put in a close frame: the protocol's own
// (1005, 1006 and 1015 only ever stand for "none" or "dropped" locally, and
// the rest below 3000 are unassigned), and those of libraries and
// applications.
inline bool sendableCloseStatus(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// How long the peer has to answer our close before the connection is simply
// dropped.
inline constexpr std::chrono::milliseconds kCloseTimeout = std::chrono::seconds(5);

// What every WebSocket handle works on (see websocket.h for the operations).
class StreamCore final : public std::enable_shared_from_this<StreamCore> {
 public:
  // Over `socket` (owned from now on), with a TLS session of `ctx` for
  // `host`, checked as expectServerName says.
  [[nodiscard]] static Result<std::shared_ptr<StreamCore>> NewClient(
      std::shared_ptr<SocketStream> socket, ssl_ctx_st* ctx, const std::string& host);
  // The accepting side over `socket`, with a TLS session of `ctx` (which
  // requires client certificates).
  [[nodiscard]] static Result<std::shared_ptr<StreamCore>> NewServer(
      std::shared_ptr<SocketStream> socket, ssl_ctx_st* ctx);
  // A core whose frames cross `socket` as they are, without TLS, for the
  // side `client` says; no opening handshake. Only the fuzzing of the frame
  // reader makes one: everything but the record layer is the same code.
  static std::shared_ptr<StreamCore> NewPlain(std::shared_ptr<SocketStream> socket, bool client);
  ~StreamCore();
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // The client's opening handshake: TLS, then the HTTP upgrade of `target`
  // on `authority` offering `subprotocol`. Runs on the dialling task before
  // any other call; `ctx` ending drops the socket and fails it.
  [[nodiscard]] Result<void> ClientHandshake(const Context& ctx, const std::string& authority,
                                             const std::string& target,
                                             const std::string& subprotocol);

  // The accepting side's opening handshake: TLS, then the HTTP upgrade of
  // a request for one of `paths` (path → the subprotocol the client must
  // offer). A request for another path is answered 404, one that is not an
  // upgrade or lacks the subprotocol 400, and fails. Runs on one task
  // before any other call; `ctx` ending drops the socket and fails it.
  [[nodiscard]] Result<Handshake> ServerHandshake(const Context& ctx,
                                                  const std::map<std::string, std::string>& paths);

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf);
  // `pieces`, in order, as one message (binary, or text when `text`).
  [[nodiscard]] Result<void> Write(std::span<const std::string_view> pieces, bool text);
  // Sends a close with `status` (none when it is one no endpoint may send)
  // and `reason` (cut to what a close frame holds), and waits for the
  // peer's, at most the close time-out.
  [[nodiscard]] Result<void> Close(std::uint16_t status, std::string_view reason);
  void Abort(const Error& why);
  // How long Close waits for the peer's close (kCloseTimeout unless set
  // before Close): a test that must tell a closing handshake that completed
  // from one given up sets it far beyond its own patience.
  void SetCloseTimeout(std::chrono::milliseconds timeout) { close_timeout_ = timeout; }
  const std::string& Subprotocol() const { return subprotocol_; }
  // Bytes of answers the reading owes the peer that wait for the write
  // side: a pong, the close reply, TLS records.
  std::size_t PendingReplyBytes();

  // The TLS session's way to the socket: records come from, and go to,
  // these buffers (the BIO's callbacks, with the TLS lock held).
  int bioRead(char* out, int len);
  int bioWrite(const char* data, int len);

 private:
  StreamCore(std::shared_ptr<SocketStream> socket, ssl_st* ssl, bool client);
  [[nodiscard]] static Result<std::shared_ptr<StreamCore>> make(
      std::shared_ptr<SocketStream> socket, ssl_ctx_st* ctx, bool client);
  // The TLS handshake of either side.
  [[nodiscard]] Result<void> tlsHandshake();
  // Reads an HTTP head (up to the blank line) into in_; whatever follows
  // stays there as the first frames. Returns the head's length.
  [[nodiscard]] Result<std::size_t> readHead();
  // Sends `text` through TLS as it is (handshake messages).
  [[nodiscard]] Result<void> sendRaw(std::string text);

  enum Opcode : std::uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
  };
  struct Control {
    Opcode opcode;
    std::string payload;
  };

  // --- TLS (tls_mu_) ---
  // Decrypts up to `len` bytes into `out`, receiving from the socket as
  // needed; reader only. Any TLS output the reading produced is sent aside.
  [[nodiscard]] Result<std::size_t> tlsRead(char* out, std::size_t len);
  // The reason the TLS session failed, for `what`.
  Error tlsError(std::string_view what, int ssl_error);

  // --- writing (write_mu_ held) ---
  // Holds the write side for one turn; letting go wakes a reader waiting
  // for its answers to go out.
  class WriteTurn {
   public:
    explicit WriteTurn(StreamCore& core) : core_(core) { core_.write_mu_.lock(); }
    ~WriteTurn() { core_.endWriteTurn(); }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

   private:
    StreamCore& core_;
  };
  // Lets go of write_mu_ and counts the turn.
  void endWriteTurn();
  // Appends a frame header for a payload of `size` bytes (masked when we
  // are the client, as a client must) and starts the mask over.
  void beginFrame(Opcode opcode, std::uint64_t size);
  // Appends `data` masked to the plaintext buffer, sealing and sending it
  // whenever it grows past what one send should carry.
  [[nodiscard]] Result<void> appendMasked(std::string_view data);
  // Encrypts the plaintext buffer and sends the records (and any the
  // reader's TLS produced).
  [[nodiscard]] Result<void> sealAndSend();
  // Sends queued control frames and TLS output nobody has sent yet.
  [[nodiscard]] Result<void> sendPendingLocked();
  [[nodiscard]] Result<void> sendControlLocked(const Control& c);
  // Sends what the reader queued, unless a writer is at it (who will).
  void sendAside();
  // Returns once nothing the reading produced waits to be sent (or the
  // connection is broken): the reader's back-pressure, before it takes
  // more from the socket.
  void awaitReplies();

  // --- reading (read_mu_ held) ---
  // At least `n` plaintext bytes buffered in in_.
  [[nodiscard]] Result<void> ensure(std::size_t n);
  // Takes the next frame header off in_ and acts on control frames; a frame
  // the protocol forbids ends reading (read_end_ set, our close queued) and
  // its payload is passed over unread.
  [[nodiscard]] Result<void> nextFrame();
  // Ends reading with "websocket read: <why>" and queues our close with
  // `status`; the current frame's `size` bytes of payload are skipped.
  // Always succeeds: the refusal is what later reads return.
  [[nodiscard]] Result<void> refuseFrame(std::string_view why, std::uint16_t status,
                                         std::uint64_t size);
  void onPeerClose(std::string_view payload);
  // One step of Close's own reading while it waits for the peer's close:
  // a frame header, or a piece of data kept for later reads; false when
  // nothing more can be read.
  bool readTowardsClose();
  void onTextMessage();
  void unmask(char* data, std::size_t n);

  // --- state (mu_) ---
  // The answer to a ping, replacing one not sent yet.
  void queuePong(std::string payload);
  // Our close frame, as the last thing we send, unless one is sent or
  // queued already or the connection is broken.
  void queueCloseLocked(std::string payload);
  void failLocked(const Error& why);
  // The socket goes once both closes have passed.
  void finishIfClosedLocked();

  const std::shared_ptr<SocketStream> socket_;
  ssl_st* const ssl_;
  const bool client_;
  std::string subprotocol_;
  std::chrono::milliseconds close_timeout_ = kCloseTimeout;

  // The TLS session and its record buffers. Incoming records: [rpos_, rend_)
  // of rcipher_, filled by the reader from the socket. Outgoing records
  // accumulate in wcipher_ until a writer takes them.
  std::mutex tls_mu_;
  RawBuffer rcipher_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::string wcipher_;

  // The writer: the plaintext being framed and the records being sent.
  std::mutex write_mu_;
  RawBuffer wplain_;  // framed, masked, not yet encrypted: [0, wplain_len_)
  std::size_t wplain_len_ = 0;
  std::string wsend_;
  std::uint8_t mask_[4] = {};
  std::size_t mask_at_ = 0;
  std::uint8_t mask_pool_[1024] = {};
  std::size_t mask_pool_at_ = sizeof mask_pool_;

  // The reader: decrypted bytes not yet taken ([ipos_, iend_) of in_), the
  // frame being read, and data Close read ahead while looking for the
  // peer's close.
  std::mutex read_mu_;
  RawBuffer in_;
  std::size_t ipos_ = 0;
  std::size_t iend_ = 0;
  std::uint64_t frame_left_ = 0;  // payload bytes of the current data frame
  bool frame_masked_ = false;
  std::uint8_t frame_mask_[4] = {};
  std::size_t frame_mask_at_ = 0;
  bool in_message_ = false;  // a fragmented data message awaits its last frame
  bool refused_ = false;     // reading refused a frame: payloads are skipped
  std::string read_ahead_;

  // Connection state.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> pong_;         // queued for the next writer: the
  std::optional<std::string> close_reply_;  // latest ping's answer, then our close
  std::uint64_t write_turns_ = 0;           // times the write side was let go
  bool reply_waiter_ = false;               // the reader waits for a turn to end
  bool close_sent_ = false;                 // our close frame is out (or queued)
  bool close_received_ = false;             // the peer's close came in
  bool closing_ = false;                    // Close was called
  std::optional<Error> broken_;             // writes fail with this
  std::optional<Error> read_end_;           // reads fail with this once drained
};

}  // namespace vonra::transport::wss::detail
