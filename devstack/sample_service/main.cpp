// vonra-sample-service: a small stand-in for a local model server, so that a
// request through the relay has something to reach on a machine without one.
// It answers a few calls of Ollama's HTTP API on 127.0.0.1:11434 (Ollama's
// own port, where the agent looks for it):
//
//   GET  /              a short text
//   GET  /api/version   {"version": …}  (what the agent's scan checks)
//   GET  /api/tags      {"models": […]}
//   POST /api/generate  {"model", "prompt", "stream"?}: the answer word by
//                       word as NDJSON lines, streamed with short pauses
//
// Plain HTTP/1.1 on blocking sockets, one thread and one request per
// connection. Not a model: the "answer" only repeats the prompt.
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "transport/tcp.h"

namespace {

using vonra::json::Value;

constexpr std::string_view kUsage =
    "usage: vonra-sample-service [--listen HOST:PORT]\n"
    "  An Ollama-like API for trying vonra: GET /, GET /api/version, GET /api/tags,\n"
    "  POST /api/generate (streamed NDJSON). Default address: 127.0.0.1:11434.\n";
constexpr std::string_view kModel = "sample:latest";
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1 << 20;
// The pause between two words of a streamed answer: long enough to see the
// answer arrive piece by piece, short enough not to bore.
constexpr auto kWordPause = std::chrono::milliseconds(120);

struct Request {
  std::string method;
  std::string path;  // without the query
  std::string body;
};

// Reads one request from `fd`: its head and a body of Content-Length bytes.
// nullopt for a connection that ends early or a request this server does
// not take (answered already).
std::optional<Request> readRequest(int fd);

bool sendAll(int fd, std::string_view data) {
  return vonra::transport::SendAll(fd, data).has_value();
}

void respond(int fd, int status, std::string_view reason, std::string_view type,
             std::string_view body) {
  sendAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                          "Connection: close\r\n\r\n{}",
                          status, reason, type, body.size(), body));
}

std::optional<Request> readRequest(int fd) {
  std::string data;
  char buf[8192];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) {
      respond(fd, 431, "Request Header Fields Too Large", "text/plain", "request head too large\n");
      return std::nullopt;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    respond(fd, 400, "Bad Request", "text/plain", "malformed request line\n");
    return std::nullopt;
  }
  Request r;
  r.method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = target.substr(0, target.find('?'));

  std::size_t length = 0;
  for (std::size_t at = line.size() + 2; at < head.size();) {
    std::size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view field = head.substr(at, eol - at);
    at = eol + 2;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = vonra::TrimBlanks(field.substr(colon + 1));
    if (vonra::EqualFoldASCII(name, "Transfer-Encoding")) {
      respond(fd, 411, "Length Required", "text/plain", "send the body with a Content-Length\n");
      return std::nullopt;
    }
    if (vonra::EqualFoldASCII(name, "Content-Length")) {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || end != value.data() + value.size()) {
        respond(fd, 400, "Bad Request", "text/plain", "bad Content-Length\n");
        return std::nullopt;
      }
    }
  }
  if (length > kMaxBody) {
    respond(fd, 413, "Content Too Large", "text/plain", "request body too large\n");
    return std::nullopt;
  }
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  r.body.resize(length);
  return r;
}

std::string nowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string jsonText(const Value& value) {
  auto text = vonra::json::Marshal(value);
  return text ? *text : std::string("{}");
}

// POST /api/generate: a "model" answers by repeating the prompt, a word at a
// time, the way a real model streams its tokens.
void generate(int fd, const Request& r) {
  auto request = vonra::json::Parse(r.body);
  if (!request || request->kind() != vonra::json::Value::Kind::kObject) {
    respond(fd, 400, "Bad Request", "application/json",
            R"({"error":"the body must be a JSON object with a \"prompt\""})");
    return;
  }
  std::string model(kModel);
  std::string prompt;
  bool stream = true;
  if (const auto* v = request->Find("model"); v && v->kind() == vonra::json::Value::Kind::kString)
    model = v->Text();
  if (const auto* v = request->Find("prompt"); v && v->kind() == vonra::json::Value::Kind::kString)
    prompt = v->Text();
  if (const auto* v = request->Find("stream"); v && v->kind() == vonra::json::Value::Kind::kBool)
    stream = v->AsBool();

  std::vector<std::string> words = {"You", "asked:"};
  for (std::size_t at = 0; at < prompt.size();) {
    std::size_t end = prompt.find(' ', at);
    if (end == std::string::npos) end = prompt.size();
    if (end > at) words.push_back(prompt.substr(at, end - at));
    at = end + 1;
  }
  for (const char* w : {"—", "answered", "by", "vonra's", "sample", "service."})
    words.emplace_back(w);

  auto line = [&](const std::string& text, bool done) {
    std::vector<vonra::json::Member> fields = {
        {"model", model}, {"created_at", nowRFC3339()}, {"response", text}, {"done", done}};
    if (done) fields.push_back({"done_reason", "stop"});
    return jsonText(Value::Object(std::move(fields)));
  };

  if (!stream) {
    std::string whole;
    for (const std::string& w : words)
      whole += (whole.empty() ? "" : " ") + w;
    respond(fd, 200, "OK", "application/json; charset=utf-8", line(whole, true));
    return;
  }
  if (!sendAll(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
    return;
  }
  auto chunk = [&](const std::string& text) {
    return sendAll(fd, fmt::format("{:x}\r\n{}\r\n", text.size(), text));
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!chunk(line((i == 0 ? "" : " ") + words[i], false) + "\n")) return;
    std::this_thread::sleep_for(kWordPause);
  }
  if (chunk(line("", true) + "\n")) sendAll(fd, "0\r\n\r\n");
}

void serve(int fd) {
  auto request = readRequest(fd);
  if (!request) return;
  const Request& r = *request;
  fmt::print("vonra-sample-service: {} {}\n", r.method, r.path);
  std::fflush(stdout);
  const bool get = r.method == "GET";
  if (r.path == "/" && get) {
    respond(fd, 200, "OK", "text/plain; charset=utf-8",
            "vonra sample service is running: an Ollama-like API (GET /api/tags, "
            "POST /api/generate)\n");
  } else if (r.path == "/api/version" && get) {
    respond(fd, 200, "OK", "application/json; charset=utf-8",
            R"({"version":"0.0.0-vonra-sample"})");
  } else if (r.path == "/api/tags" && get) {
    respond(fd, 200, "OK", "application/json; charset=utf-8",
            jsonText(Value::Object({{"models", Value::Array({Value::Object({
                                                   {"name", kModel},
                                                   {"model", kModel},
                                                   {"size", 0},
                                                   {"details", Value::Object({{"family", "echo"}})},
                                               })})}})));
  } else if (r.path == "/api/generate" && r.method == "POST") {
    generate(fd, r);
  } else if (r.path == "/" || r.path == "/api/version" || r.path == "/api/tags" ||
             r.path == "/api/generate") {
    respond(fd, 405, "Method Not Allowed", "text/plain", "405 method not allowed\n");
  } else {
    respond(fd, 404, "Not Found", "text/plain", "404 page not found\n");
  }
}

// A socket listening on "host:port" ("[::1]:port" for IPv6).
int listenOn(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    fmt::print(stderr, "vonra-sample-service: {} is not HOST:PORT\n", address);
    return -1;
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    fmt::print(stderr, "vonra-sample-service: {}: {}\n", address, ::gai_strerror(rc));
    return -1;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    fmt::print(stderr, "vonra-sample-service: listen on {}: {}\n", address, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:11434";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      address = std::string(arg.substr(9));
    } else {
      fmt::print(arg == "--help" || arg == "-h" ? stdout : stderr, "{}", kUsage);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  int listener = listenOn(address);
  if (listener < 0) return 1;
  fmt::print("vonra-sample-service: an Ollama-like API on http://{}\n", address);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fmt::print(stderr, "vonra-sample-service: accept: {}\n", std::strerror(errno));
      return 1;
    }
    std::thread([fd] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}
