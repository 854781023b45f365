// The smoke test of scripts/windows-deps.sh: calls into every library of the
// prefix once and checks the answers, so a prefix that links but misbehaves
// under Windows (Wine) fails here. Prints "hello: ok" at the end.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gmp.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/version.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tl/expected.hpp>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += fmt::format("{:02x}", p[i]);
  return out;
}

tl::expected<int, std::string> half(int n) {
  if (n % 2) return tl::unexpected(std::string("odd"));
  return n / 2;
}

}  // namespace

int main() {
  const char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

  // OpenSSL: SHA-256 through the EVP interface (assembler code included).
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest("abc", 3, md, &md_len, EVP_sha256(), nullptr);
  check(hex(md, md_len) == kAbcSha256,
        fmt::format("{}: SHA-256", OpenSSL_version(OPENSSL_VERSION)));

  // GnuTLS over nettle: the same digest; a hex string it allocates, freed
  // through gnutls_free (a variable the headers declare dllimport).
  unsigned char gmd[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, "abc", 3, gmd);
  gnutls_datum_t raw{gmd, sizeof gmd}, text{};
  bool encoded = gnutls_hex_encode2(&raw, &text) == 0;
  check(encoded && std::string(reinterpret_cast<char*>(text.data), text.size) == kAbcSha256,
        fmt::format("GnuTLS {} (nettle {}.{}): SHA-256", gnutls_check_version(nullptr),
                    nettle_version_major(), nettle_version_minor()));
  if (encoded) gnutls_free(text.data);

  // gmp: 2^100.
  mpz_t big;
  mpz_init(big);
  mpz_ui_pow_ui(big, 2, 100);
  char* digits = mpz_get_str(nullptr, 10, big);
  check(std::strcmp(digits, "1267650600228229401496703205376") == 0,
        fmt::format("gmp {}: 2^100", gmp_version));
  void (*gmp_free)(void*, size_t) = nullptr;
  mp_get_memory_functions(nullptr, nullptr, &gmp_free);
  gmp_free(digits, std::strlen(digits) + 1);
  mpz_clear(big);

  // ngtcp2 and its GnuTLS helper: a QUIC client session configured.
  gnutls_session_t session = nullptr;
  bool quic = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) == 0 &&
              ngtcp2_crypto_gnutls_configure_client_session(session) == 0;
  check(quic,
        fmt::format("ngtcp2 {}: crypto_gnutls client session", ngtcp2_version(0)->version_str));
  if (session) gnutls_deinit(session);

  // curl over OpenSSL and zlib.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  check(info->ssl_version && std::strstr(info->ssl_version, "OpenSSL") && info->libz_version,
        fmt::format("curl {} ({}, zlib {})", info->version,
                    info->ssl_version ? info->ssl_version : "no TLS",
                    info->libz_version ? info->libz_version : "none"));
  CURL* easy = curl_easy_init();
  check(easy && curl_easy_setopt(easy, CURLOPT_CAINFO, "ca.pem") == CURLE_OK, "curl: easy handle");
  curl_easy_cleanup(easy);
  curl_global_cleanup();

  // Header-only pieces and std::thread (winpthread, linked in).
  int posted = 0;
  boost::asio::io_context io;
  boost::asio::post(io, [&] { posted = *half(84); });
  std::thread runner([&] { io.run(); });
  runner.join();
  check(posted == 42 && !half(3), "Boost.Asio on a std::thread, tl::expected, fmt");

  std::printf("hello: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
