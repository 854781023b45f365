#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/env.h"
#include "base/net.h"
#include "base/proxy.h"
#include "base/text.h"
#include "http/http_roots.h"
#include "http/http_url.h"

namespace vonra::http {
namespace {

// libcurl must be initialised once per process before any other call, and
// its initialisation is not itself thread-safe.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A redirect chain may hold at most this many requests: the tenth response
// that is itself a redirect ends the exchange with an error.
constexpr int kMaxRequests = 10;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// "Post", "Get": the operation word at the front of a failed request's error.
std::string opWord(std::string_view method) {
  std::string op(method.empty() ? "GET" : method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// Op "url": text — the form in which a failed exchange names what it tried.
Error urlError(std::string_view method, std::string_view url, std::string text) {
  return Error(fmt::format("{} {}: {}", opWord(method), QuoteURL(url), text));
}
Error urlError(const ErrorKind& kind, std::string_view method, std::string_view url,
               std::string text) {
  return Error(kind, fmt::format("{} {}: {}", opWord(method), QuoteURL(url), text));
}

std::string envValue(const char* name) {
  return Getenv(name).value_or("");
}

// The first non-empty of an upper-case variable and its lower-case form.

// Credentials are not carried to a host other than the one first asked (or
// one of its subdomains) when a redirect leads elsewhere.
bool isSensitiveHeader(std::string_view name) {
  return EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Www-Authenticate") ||
         EqualFoldASCII(name, "Cookie") || EqualFoldASCII(name, "Cookie2");
}

bool sameOrSubdomain(const ParsedURL& dest, const ParsedURL& initial) {
  if (dest.port != initial.port) return false;
  if (EqualFoldASCII(dest.host, initial.host)) return true;
  if (dest.host.size() <= initial.host.size()) return false;
  std::string_view tail =
      std::string_view(dest.host).substr(dest.host.size() - initial.host.size());
  return dest.host[dest.host.size() - initial.host.size() - 1] == '.' &&
         EqualFoldASCII(tail, initial.host);
}

Result<void> checkHeaders(const Request& request) {
  for (const Header& h : request.headers) {
    bool name_ok = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(), [](char c) {
      return isTokenChar(static_cast<unsigned char>(c));
    });
    if (!name_ok) {
      return Fail(urlError(request.method, request.url,
                           fmt::format("invalid header field name {}", QuoteURL(h.name))));
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(urlError(request.method, request.url,
                           fmt::format("invalid header field value for {}", QuoteURL(h.name))));
    }
  }
  return Ok();
}

class HeaderList {
 public:
  ~HeaderList() { curl_slist_free_all(list_); }
  void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What one request of a chain sends, and what its callbacks share.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  const std::string* body = nullptr;   // in memory, or
  const BodyReader* reader = nullptr;  // streamed
  std::uint64_t length = 0;
  bool has_body = false;

  // Filled by the callbacks.
  int status = 0;
  Headers response_headers;
  bool head_done = false;
  bool following = false;
  std::uint64_t sent = 0;
  std::optional<Error> callback_error;
};

struct Exchange {
  const Options* options = nullptr;
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  std::stop_token stop;
  const std::function<bool()>* stop_if = nullptr;
  Hop* hop = nullptr;
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether a redirect from `from` to `location` stays with the local service:
// the same scheme and port, on a loopback host. A location that does not
// resolve is judged later, as any other.
bool staysLocal(const std::string& from, std::string_view location) {
  auto origin = ParseURL(from);
  auto next = ResolveURL(from, location);
  if (!origin || !next) return true;
  auto to = ParseURL(*next);
  if (!to) return true;
  return to->scheme == origin->scheme && to->port == origin->port && IsLoopbackHost(to->host);
}

// Whether the response now complete in `hop` is a redirect this exchange
// follows rather than returns.
bool followsRedirect(const Exchange& x, const Hop& hop) {
  if (!x.options->follow_redirects || !isRedirect(hop.status)) return false;
  // A redirect without a place to go is handed back as the answer.
  const std::string_view location = HeaderValue(hop.response_headers, "Location");
  if (location.empty()) return false;
  if (x.options->redirects_stay_local && !staysLocal(hop.url, location)) return false;
  // A streamed body cannot be sent a second time.
  bool keeps_body = hop.status == 307 || hop.status == 308;
  return !(keeps_body && hop.reader != nullptr && hop.length > 0);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Hop& hop = *x->hop;
  const std::size_t n = size * count;
  if (hop.head_done) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // each response, interim ones included, starts over
    hop.response_headers.clear();
    std::size_t sp = line.find(' ');
    hop.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  std::string_view text = trim(line);
  if (!text.empty()) {
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      hop.response_headers.push_back(
          {std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1)))});
    }
    return n;
  }
  if (hop.status < 200) return n;  // the end of a 100 Continue or other interim answer
  hop.head_done = true;
  hop.following = followsRedirect(*x, hop);
  if (!hop.following && x->on_head != nullptr && *x->on_head) {
    auto r = (*x->on_head)(ResponseHead{hop.status, hop.response_headers});
    if (!r) {
      hop.callback_error = r.error();
      return 0;
    }
  }
  return n;
}

// An interim (1xx) answer that is not followed by a final one: a server
// that switched protocols (101) and sends bytes of another protocol, or
// one that stopped after an interim answer.
Error interimOnly(const Hop& hop) {
  return urlError(hop.method, hop.url,
                  fmt::format("unexpected {} response without a final answer", hop.status));
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Hop& hop = *x->hop;
  const std::size_t n = size * count;
  // No body byte before the head of a final answer.
  if (!hop.head_done) {
    hop.callback_error = interimOnly(hop);
    return 0;
  }
  if (hop.following || x->on_chunk == nullptr || !*x->on_chunk) return n;
  auto r = (*x->on_chunk)(std::string_view(data, n));
  if (!r) {
    hop.callback_error = r.error();
    return 0;
  }
  return n;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  Hop& hop = *x->hop;
  std::uint64_t left = hop.length - hop.sent;
  if (left == 0) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  auto r = (*hop.reader)(buffer, want);
  if (!r || *r == 0 || *r > want) {
    hop.callback_error =
        r ? Error(fmt::format("request body ended after {} of {} bytes", hop.sent, hop.length))
          : r.error();
    return CURL_READFUNC_ABORT;
  }
  hop.sent += *r;
  return *r;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->stop.stop_requested()) return 1;
  return x->stop_if != nullptr && *x->stop_if && (*x->stop_if)() ? 1 : 0;
}

// Sets up `curl` for one request of a chain.
// The proxy a request to `url` goes through: the one the environment names
// by curl's rules (base/proxy.h, as for the WebSocket), except that loopback
// hosts always go direct.
Result<std::optional<ProxyURL>> proxyFor(const Options& options, const std::string& url) {
  if (!options.proxy_from_environment) return std::optional<ProxyURL>();
  auto parsed = ParseURL(url);
  if (!parsed || IsLoopbackHost(parsed->host)) return std::optional<ProxyURL>();
  return ProxyFor(ReadProxyEnv(), parsed->scheme, parsed->host, parsed->port);
}

void configure(CURL* curl, Exchange& x, Hop& hop, HeaderList& header_list, char* error_buffer,
               std::chrono::milliseconds time_left, const std::optional<ProxyURL>& proxy) {
  curl_easy_reset(curl);  // keeps the connection cache
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);      // the path goes out as the caller wrote it
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, below
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (time_left.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
  }

  // The method, and a body of known length.
  bool expects_body = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (hop.has_body || expects_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.length));
    if (hop.reader != nullptr && hop.length > 0) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(curl, CURLOPT_READDATA, &x);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, hop.body != nullptr ? hop.body->data() : "");
    }
    if (hop.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // The caller's fields exactly; libcurl's own additions switched off.
  for (const Header& h : hop.headers) {
    header_list.Add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    bool caller_set = std::any_of(hop.headers.begin(), hop.headers.end(),
                                  [own](const Header& h) { return EqualFoldASCII(h.name, own); });
    if (!caller_set) header_list.Add(std::string(own) + ":");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

  if (x.options->decode_content) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (x.options->receive_buffer > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(x.options->receive_buffer));
  }

  // Proxy: chosen by proxyFor; libcurl is told not to second-guess it with
  // the environment's NO_PROXY.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->Redacted().c_str() : "");  // "": none
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (proxy && proxy->has_credentials) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }

  // Trusted roots: the system's, with the same variables OpenSSL honours
  // (libcurl itself ignores them); on Windows they add to the system's.
  detail::UseSystemRoots(curl);
  std::string ca_file = envValue("SSL_CERT_FILE");
  if (ca_file.empty()) ca_file = envValue("CURL_CA_BUNDLE");
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  std::string ca_dir = envValue("SSL_CERT_DIR");
  if (!ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, ca_dir.c_str());
}

}  // namespace

std::string_view HeaderValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) {
        return isTokenChar(static_cast<unsigned char>(c));
      })) {
    return key;
  }
  bool upper = true;
  for (char& c : key) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return key;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  globalInit();
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  Request r;
  r.method = method.empty() ? "GET" : std::string(method);
  r.url = std::string(url);
  r.body = std::move(body);
  return r;
}

struct Client::Impl {
  Options options;
  std::mutex mu;
  std::vector<CURL*> idle;  // each keeps its own open connections for reuse

  static constexpr std::size_t kMaxIdle = 8;

  CURL* acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* c) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = options;
}

Client::~Client() {
  for (CURL* c : impl_->idle)
    curl_easy_cleanup(c);
}

Result<void> Client::Stream(const Request& request, const HeadHandler& on_head,
                            const ChunkHandler& on_chunk) {
  auto initial = ParseURL(request.url);
  if (!initial) return Fail(urlError(request.method, request.url, initial.error().Message()));
  if (auto ok = checkHeaders(request); !ok) return Fail(ok.error());

  CURL* curl = impl_->acquire();
  if (curl == nullptr) return Fail(urlError(request.method, request.url, "out of memory"));
  struct Releaser {
    Impl* impl;
    CURL* curl;
    ~Releaser() { impl->release(curl); }
  } releaser{impl_.get(), curl};

  const Options& options = impl_->options;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  Hop hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.url = request.url;
  hop.headers = request.headers;
  if (request.body_reader) {
    hop.reader = &request.body_reader;
    hop.length = request.body_length;
  } else {
    hop.body = &request.body;
    hop.length = request.body.size();
  }
  hop.has_body = hop.length > 0;

  Exchange x;
  x.options = &options;
  x.on_head = &on_head;
  x.on_chunk = &on_chunk;
  x.stop = request.stop;
  x.stop_if = &request.stop_if;

  for (int requests = 1;; ++requests) {
    std::chrono::milliseconds time_left{0};
    if (options.timeout.count() > 0) {
      time_left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (time_left.count() <= 0) {
        return Fail(urlError(kTimeout, request.method, hop.url,
                             "timeout exceeded while following redirects"));
      }
    }
    if (request.stop.stop_requested() || (request.stop_if && request.stop_if())) {
      return Fail(urlError(kCanceled, request.method, hop.url, "context canceled"));
    }

    hop.status = 0;
    hop.response_headers.clear();
    hop.head_done = false;
    hop.following = false;
    hop.sent = 0;
    x.hop = &hop;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HeaderList header_list;
    auto proxy = proxyFor(options, hop.url);
    if (!proxy) return Fail(urlError(request.method, hop.url, proxy.error().Message()));
    configure(curl, x, hop, header_list, error_buffer, time_left, *proxy);
    CURLcode rc = curl_easy_perform(curl);

    if (hop.callback_error) return Fail(*hop.callback_error);
    if (rc != CURLE_OK) {
      const bool interim = !hop.head_done && hop.status >= 100 && hop.status < 200;
      if (interim && rc != CURLE_OPERATION_TIMEDOUT && rc != CURLE_ABORTED_BY_CALLBACK) {
        return Fail(interimOnly(hop));
      }
      std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        return Fail(urlError(kTimeout, request.method, hop.url, text));
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        return Fail(urlError(kCanceled, request.method, hop.url, "context canceled"));
      }
      return Fail(urlError(request.method, hop.url, text));
    }
    if (!hop.head_done) {
      if (hop.status >= 100 && hop.status < 200) return Fail(interimOnly(hop));
      return Fail(urlError(request.method, hop.url, "malformed HTTP response"));
    }
    if (!hop.following) return Ok();

    // A redirect to follow: where to, with which method and body.
    std::string location(HeaderValue(hop.response_headers, "Location"));
    if (requests >= kMaxRequests) {
      return Fail(urlError(kTooManyRedirects, request.method, location,
                           std::string(kTooManyRedirects.Text())));
    }
    auto next = ResolveURL(hop.url, location);
    if (!next) {
      return Fail(urlError(request.method, hop.url,
                           fmt::format("failed to parse Location header {}: {}", QuoteURL(location),
                                       next.error().Message())));
    }
    auto next_parts = ParseURL(*next);
    if (!next_parts) return Fail(urlError(request.method, *next, next_parts.error().Message()));
    // A chain that reached https stays on it.
    if (auto current = ParseURL(hop.url);
        current && current->scheme == "https" && next_parts->scheme != "https") {
      return Fail(urlError(kInsecureRedirect, request.method, *next,
                           std::string(kInsecureRedirect.Text())));
    }
    if (hop.status != 307 && hop.status != 308) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.has_body = false;
      hop.length = 0;
      hop.body = nullptr;
      hop.reader = nullptr;
    }
    if (!sameOrSubdomain(*next_parts, *initial)) {
      std::erase_if(hop.headers, [](const Header& h) { return isSensitiveHeader(h.name); });
    }
    hop.url = std::move(*next);
  }
}

Result<Response> Client::Do(const Request& request, std::size_t max_body) {
  Response response;
  auto done = Stream(
      request,
      [&](const ResponseHead& head) -> Result<void> {
        response.status = head.status;
        response.headers = head.headers;
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        if (chunk.size() > max_body - response.body.size()) {
          return Fail(urlError(request.method, request.url,
                               fmt::format("response body larger than {} bytes", max_body)));
        }
        response.body.append(chunk);
        return Ok();
      });
  if (!done) return Fail(done.error());
  return response;
}

}  // namespace vonra::http
