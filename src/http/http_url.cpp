/*
 * Wraps libcurl's URL API to check request addresses, resolve redirect targets and quote URLs in
 * errors; each call builds its own CURLU handle, freed by UrlDeleter on every return, and reads
 * parts back through part().
 */
#include "http/http_url.h"

#include <curl/curl.h>

#include <memory>

namespace vonra::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies libcurl's string before freeing it; fails with libcurl's message when the part is absent.
Result<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(u, which, &text, flags);
  if (rc != CURLUE_OK) return Fail(Error(curl_url_strerror(rc)));
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::string QuoteURL(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<ParsedURL> ParseURL(std::string_view url) {
  UrlHandle u(curl_url());
  std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so ftp reaches the scheme check below and gets
  // its own error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("parse {}: {}", QuoteURL(url), curl_url_strerror(rc)));
  }
  ParsedURL parsed;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return Fail(Errorf("parse {}: missing host", QuoteURL(url)));
  parsed.scheme = *scheme;
  parsed.host = *host;
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme {}", QuoteURL(parsed.scheme)));
  }
  // CURLU_DEFAULT_PORT yields 443 for https or 80 for http when the URL names no port.
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parsed.port = port ? *port : std::string();
  return parsed;
}

Result<std::string> ResolveURL(std::string_view base, std::string_view location) {
  UrlHandle u(curl_url());
  std::string base_text(base);
  std::string location_text(location);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    // Setting a URL on a handle that already holds one resolves it relative to the old one, as a
    // redirect's Location needs.
    rc = curl_url_set(u.get(), CURLUPART_URL, location_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (rc != CURLUE_OK) return Fail(Error(curl_url_strerror(rc)));
  return part(u.get(), CURLUPART_URL);
}

}  // namespace vonra::http
