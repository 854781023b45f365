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
// Plain HTTP/1.1, one thread and one request per connection, at most 256
// connections at once. Not a model: the "answer" only repeats the prompt.
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "http1/server.h"
#include "json/json.h"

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

void respond(vonra::http1::Conn& c, int status, std::string_view reason, std::string_view type,
             std::string_view body) {
  (void)c.Write(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  status, reason, type, body.size(), body));
}

// Reads one request: its head and a body of Content-Length bytes. nullopt
// for a connection that ends early or a request this server does not take
// (answered already).
std::optional<Request> readRequest(vonra::http1::Conn& c) {
  auto head = c.ReadRequest(kMaxHead);
  if (!head) {
    if (head.error().Is(vonra::http1::kHeadTooLarge)) {
      respond(c, 431, "Request Header Fields Too Large", "text/plain", "request head too large\n");
    } else if (head.error().Is(vonra::http1::kMalformedHead)) {
      respond(c, 400, "Bad Request", "text/plain", "malformed request line\n");
    }
    return std::nullopt;
  }
  if (head->Header("Transfer-Encoding") != nullptr) {
    respond(c, 411, "Length Required", "text/plain", "send the body with a Content-Length\n");
    return std::nullopt;
  }
  std::uint64_t length = 0;
  if (const std::string* field = head->Header("Content-Length"); field != nullptr) {
    auto parsed = vonra::http1::ParseContentLength(*field);
    if (!parsed) {
      respond(c, 400, "Bad Request", "text/plain", "bad Content-Length\n");
      return std::nullopt;
    }
    length = *parsed;
  }
  if (length > kMaxBody) {
    respond(c, 413, "Content Too Large", "text/plain", "request body too large\n");
    return std::nullopt;
  }
  Request r{head->method, std::string(head->Path()), c.ReadBytes(length)};
  if (r.body.size() < length) return std::nullopt;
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
void generate(vonra::http1::Conn& c, const Request& r) {
  auto request = vonra::json::Parse(r.body);
  if (!request || request->kind() != vonra::json::Value::Kind::kObject) {
    respond(c, 400, "Bad Request", "application/json",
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
    respond(c, 200, "OK", "application/json; charset=utf-8", line(whole, true));
    return;
  }
  if (!c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
    return;
  }
  auto chunk = [&](const std::string& text) { return c.WriteChunk(text); };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!chunk(line((i == 0 ? "" : " ") + words[i], false) + "\n")) return;
    std::this_thread::sleep_for(kWordPause);
  }
  if (chunk(line("", true) + "\n")) (void)c.Write("0\r\n\r\n");
}

void serve(vonra::http1::Conn& c) {
  auto request = readRequest(c);
  if (!request) return;
  const Request& r = *request;
  fmt::print("vonra-sample-service: {} {}\n", r.method, r.path);
  std::fflush(stdout);
  const bool get = r.method == "GET";
  if (r.path == "/" && get) {
    respond(c, 200, "OK", "text/plain; charset=utf-8",
            "vonra sample service is running: an Ollama-like API (GET /api/tags, "
            "POST /api/generate)\n");
  } else if (r.path == "/api/version" && get) {
    respond(c, 200, "OK", "application/json; charset=utf-8", R"({"version":"0.0.0-vonra-sample"})");
  } else if (r.path == "/api/tags" && get) {
    respond(c, 200, "OK", "application/json; charset=utf-8",
            jsonText(Value::Object({{"models", Value::Array({Value::Object({
                                                   {"name", kModel},
                                                   {"model", kModel},
                                                   {"size", 0},
                                                   {"details", Value::Object({{"family", "echo"}})},
                                               })})}})));
  } else if (r.path == "/api/generate" && r.method == "POST") {
    generate(c, r);
  } else if (r.path == "/" || r.path == "/api/version" || r.path == "/api/tags" ||
             r.path == "/api/generate") {
    respond(c, 405, "Method Not Allowed", "text/plain", "405 method not allowed\n");
  } else {
    respond(c, 404, "Not Found", "text/plain", "404 page not found\n");
  }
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
  vonra::http1::ServerOptions options{.address = address};
  options.log = [](std::string_view line) {
    fmt::print("vonra-sample-service: {}\n", line);
    std::fflush(stdout);
  };
  auto server = vonra::http1::Server::Start(std::move(options), serve);
  if (!server) {
    fmt::print(stderr, "vonra-sample-service: {}\n", server.error().Message());
    return 1;
  }
  fmt::print("vonra-sample-service: an Ollama-like API on http://{}\n", address);
  std::fflush(stdout);
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(24));
}
