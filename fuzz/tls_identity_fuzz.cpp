// The device's TLS identity built from its bundle: the PEM texts of the
// client certificate chain, its key and the relay's trust roots, checked and
// turned into DER. Input that starts with '{' is a stored bundle (its JSON,
// the PEM texts in Base64); any other input holds the four texts themselves,
// each ended by a backslash and a line break: certificate, key, CA, relay.
//
// An identity that is built has a chain, a key and roots, and building it
// again from its own PEM output gives the same material.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "keystore/internal.h"
#include "keystore/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  using fuzz::Require;
  keystore::Bundle bundle;
  if (size > 0 && data[0] == '{') {
    auto stored = keystore::unmarshalBundle(fuzz::AsText(data, size));
    if (!stored) return 0;
    bundle = std::move(*stored);
  } else {
    FuzzedDataProvider in(data, size);
    bundle.CertPEM = in.ConsumeRandomLengthString();
    bundle.KeyPEM = in.ConsumeRandomLengthString();
    bundle.CAPEM = in.ConsumeRandomLengthString();
    bundle.RelayPEM = in.ConsumeRandomLengthString();
  }

  auto id = keystore::BuildTLSIdentity(bundle);
  if (!id) {
    Require(!id.error().Message().empty(), "a refused identity says why");
    return 0;
  }
  Require(!id->chain_der.empty() && !id->key_der.empty() && !id->roots_der.empty(),
          "an identity has a chain, a key and roots");

  keystore::Bundle rebuilt;
  rebuilt.CertPEM = id->ChainPEM();
  rebuilt.KeyPEM = id->KeyPEM();
  rebuilt.CAPEM = id->RootsPEM();
  auto again = keystore::BuildTLSIdentity(rebuilt);
  Require(again.has_value(), "an identity's own PEM builds it again");
  Require(again->chain_der == id->chain_der && again->key_der == id->key_der &&
              again->roots_der == id->roots_der,
          "an identity rebuilt from its PEM is the same");
  return 0;
}
