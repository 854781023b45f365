// The local AI services of the end-to-end tests through the relay: real HTTP
// servers in the test process, on the ports the agent knows them by.
//
// LocalOllama stands in for Ollama on its own port, 11434, with its JSON API
// and the answers that are hard to carry: a streamed answer held after its
// first line until the test says so, 204 without Content-Type, redirects, a
// gzip body, a large download, a large upload checked by its digest, and a
// page that answers only once many requests wait at the same time.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "support/http_test_server.h"

namespace vonra::e2e {

using support::SeenRequest;
using support::TestServer;

// SHA-256 of a stream of bytes, fed piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Add(std::string_view data) {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    size_ += data.size();
  }
  std::uint64_t Size() const { return size_; }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i)
      hex += fmt::format("{:02x}", out[i]);
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
  std::uint64_t size_ = 0;
};

// Bytes that never repeat in a way a lost or doubled piece could hide: byte i
// of the stream is byte (i % 8) of a mix of i / 8. Produced on the fly, so
// that a large body is never held whole.
class PatternBytes {
 public:
  // The next `n` bytes into `out`.
  void Fill(char* out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k, ++offset_) {
      if (k == 0 || (offset_ & 7) == 0) word_ = mix(offset_ >> 3);
      out[k] = static_cast<char>(word_ >> ((offset_ & 7) * 8));
    }
  }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  std::uint64_t offset_ = 0;
  std::uint64_t word_ = 0;
};

// A one-way gate with a deadline, for a handler that holds its answer
// until the test (or enough other requests) says so.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened before the deadline.
  bool Wait(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An HTTP/1.1 chunk.
inline std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// "gzip, deflate" holds gzip; letter case and blanks do not matter.
inline bool AcceptsGzip(const SeenRequest& r) {
  for (const std::string& line : r.header_lines) {
    std::string lower;
    for (char c : line)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("accept-encoding:") && lower.find("gzip") != std::string::npos) {
      return true;
    }
  }
  return false;
}

class LocalOllama {
 public:
  static constexpr std::uint16_t kPort = 11434;
  // How many requests /together waits for before it answers any of them.
  static constexpr int kTogether = 50;
  // "hello, compressed world\n", gzipped.
  static constexpr std::array<unsigned char, 44> kGzipBody = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9,
      0xd7, 0x51, 0x48, 0xce, 0xcf, 0x2d, 0x28, 0x4a, 0x2d, 0x2e, 0x4e, 0x4d, 0x51, 0x28, 0xcf,
      0x2f, 0xca, 0x49, 0xe1, 0x02, 0x00, 0x3f, 0xba, 0x39, 0x3c, 0x18, 0x00, 0x00, 0x00};
  static constexpr std::string_view kPlainBody = "hello, compressed world\n";

  // Listens on `address` ("127.0.0.1" or "::1") at `port`; Ok() is false
  // when that port is taken.
  explicit LocalOllama(std::string address = "127.0.0.1", std::uint16_t port = kPort) {
    try {
      server_ = std::make_unique<TestServer>(
          [this](const SeenRequest& r, TestServer::Conn& c) { serve(r, c); },
          TestServer::Listen{.address = std::move(address), .port = port, .stream_body = true});
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  ~LocalOllama() {
    // Handlers still waiting give up at once, so that the server can stop.
    held_.Open();
    all_here_.Open();
    server_.reset();
  }
  LocalOllama(const LocalOllama&) = delete;
  LocalOllama& operator=(const LocalOllama&) = delete;

  bool Ok() const { return server_ != nullptr; }
  const std::string& Error() const { return error_; }
  std::vector<SeenRequest> Requests() const { return server_->Requests(); }
  // The requests whose target begins with `prefix`.
  std::vector<SeenRequest> RequestsTo(std::string_view prefix) const {
    std::vector<SeenRequest> out;
    for (SeenRequest& r : server_->Requests()) {
      if (r.target.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  // Lets a held /api/generate?hold answer go on after its first line.
  void ReleaseHeldAnswer() { held_.Open(); }
  // Whether the held answer was released before the handler gave up
  // waiting; nullopt while it has not finished.
  std::optional<bool> HeldAnswerReleasedInTime() {
    std::lock_guard lock(mu_);
    return held_in_time_;
  }

  // What /upload received: its size and SHA-256.
  struct Upload {
    std::uint64_t bytes = 0;
    std::string sha256;
  };
  std::optional<Upload> LastUpload() {
    std::lock_guard lock(mu_);
    return upload_;
  }

 private:
  static std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
  }
  static std::string queryOf(const std::string& target) {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
  static std::string readBody(TestServer::Conn& c) {
    std::string body;
    char buf[65536];
    for (std::size_t n; (n = c.ReadBody(buf)) > 0;)
      body.append(buf, n);
    return body;
  }

  void serve(const SeenRequest& r, TestServer::Conn& c) {
    const std::string path = pathOf(r.target);
    const std::string query = queryOf(r.target);
    if (path == "/api/version") {
      c.Respond(200, "Content-Type: application/json; charset=utf-8\r\n", R"({"version":"0.5.7"})");
    } else if (path == "/api/tags") {
      c.Respond(200, "Content-Type: application/json; charset=utf-8\r\n",
                R"({"models":[{"name":"llama3:8b","size":4661224676},)"
                R"({"name":"qwen2.5:0.5b","size":397821319}]})");
    } else if (path == "/api/generate" && r.method == "POST") {
      generate(readBody(c), query == "hold", c);
    } else if (path == "/echo") {
      // The request as the service saw it: method, target, body.
      std::string body = readBody(c);
      c.Respond(200, "Content-Type: text/plain\r\n",
                r.method + " " + r.target + " " + std::to_string(body.size()) + "\n" + body);
    } else if (path == "/empty") {
      c.Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (path == "/old") {
      c.Respond(302, "Location: /api/tags\r\n", "");
    } else if (path.starts_with("/loop/")) {
      // Every answer a redirect to the next step: a chain without end.
      int step = std::stoi(path.substr(6));
      c.Respond(302, fmt::format("Location: /loop/{}\r\n", step + 1), "");
    } else if (path == "/gzip") {
      if (AcceptsGzip(r)) {
        c.Respond(
            200, "Content-Type: text/plain\r\nContent-Encoding: gzip\r\n",
            std::string_view(reinterpret_cast<const char*>(kGzipBody.data()), kGzipBody.size()));
      } else {
        c.Respond(200, "Content-Type: text/plain\r\n", kPlainBody);
      }
    } else if (path == "/big") {
      download(std::stoull(query), c);
    } else if (path == "/upload") {
      upload(c);
    } else if (path == "/together") {
      together(query, c);
    } else {
      c.Respond(404, "Content-Type: text/plain\r\n", "404 page not found");
    }
  }

  // Ollama's streamed answer: one NDJSON line per word of the prompt, each
  // its own chunk, then the closing line. Held after the first line when
  // asked, until the test releases it.
  void generate(const std::string& request, bool hold, TestServer::Conn& c) {
    std::string prompt;
    if (auto v = json::Parse(request); v && v->kind() == json::Value::Kind::kObject) {
      if (const json::Value* p = v->Find("prompt"); p != nullptr) prompt = p->Text();
    }
    std::vector<std::string> words;
    for (std::size_t at = 0; at < prompt.size();) {
      std::size_t end = prompt.find(' ', at);
      if (end == std::string::npos) end = prompt.size();
      if (end > at) words.push_back(prompt.substr(at, end - at));
      at = end + 1;
    }
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                 "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
      return;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      auto line = json::Marshal(json::Value::Object(
          {{"model", "llama3"}, {"response", words[i] + " "}, {"done", false}}));
      if (!c.Write(Chunk(*line + "\n"))) return;
      if (i == 0 && hold) {
        bool in_time = held_.Wait(std::chrono::seconds(30));
        std::lock_guard lock(mu_);
        held_in_time_ = in_time;
      }
    }
    c.Write(Chunk(R"({"model":"llama3","response":"","done":true})"
                  "\n") +
            "0\r\n\r\n");
  }

  void download(std::uint64_t bytes, TestServer::Conn& c) {
    if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: {}\r\nConnection: close\r\n\r\n",
                             bytes))) {
      return;
    }
    PatternBytes pattern;
    std::vector<char> buf(256 * 1024);
    while (bytes > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buf.size()));
      pattern.Fill(buf.data(), n);
      if (!c.Write(std::string_view(buf.data(), n))) return;
      bytes -= n;
    }
  }

  void upload(TestServer::Conn& c) {
    Digest digest;
    std::vector<char> buf(256 * 1024);
    for (std::size_t n; (n = c.ReadBody(buf)) > 0;)
      digest.Add(std::string_view(buf.data(), n));
    Upload got{digest.Size(), digest.Hex()};
    {
      std::lock_guard lock(mu_);
      upload_ = got;
    }
    c.Respond(200, "Content-Type: application/json\r\n",
              fmt::format(R"({{"bytes":{},"sha256":"{}"}})", got.bytes, got.sha256));
  }

  // Answers only once kTogether requests wait here at the same time, each
  // with its own query: served one after the other, none would be answered.
  void together(const std::string& query, TestServer::Conn& c) {
    {
      std::lock_guard lock(mu_);
      if (++waiting_ == kTogether) all_here_.Open();
    }
    if (!all_here_.Wait(std::chrono::seconds(60))) {
      c.Respond(504, "Content-Type: text/plain\r\n", "not all requests arrived together\n");
      return;
    }
    c.Respond(200, "Content-Type: text/plain\r\n", "request " + query + "\n");
  }

  std::string error_;
  std::mutex mu_;
  Gate held_;
  std::optional<bool> held_in_time_;
  std::optional<Upload> upload_;
  int waiting_ = 0;
  Gate all_here_;
  // Last, so that it stops (and its handlers end) before the rest goes.
  std::unique_ptr<TestServer> server_;
};

}  // namespace vonra::e2e
