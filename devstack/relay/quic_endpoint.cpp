#include "relay/quic_endpoint.h"

#include <gnutls/x509.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "transport/quic/quic.h"

namespace vonra::devstack::relay {
namespace {

gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

// The certificates of a PEM text as DER, in order.
Result<std::vector<std::string>> CertsDER(const std::string& pem, std::string_view what) {
  gnutls_x509_crt_t* crts = nullptr;
  unsigned n = 0;
  gnutls_datum_t data = Datum(pem);
  if (int rv = gnutls_x509_crt_list_import2(&crts, &n, &data, GNUTLS_X509_FMT_PEM, 0); rv < 0) {
    return Fail(Errorf("{}: {}", what, gnutls_strerror(rv)));
  }
  std::vector<std::string> out;
  for (unsigned i = 0; i < n; ++i) {
    gnutls_datum_t der{};
    if (gnutls_x509_crt_export2(crts[i], GNUTLS_X509_FMT_DER, &der) == 0) {
      out.emplace_back(reinterpret_cast<char*>(der.data), der.size);
      gnutls_free(der.data);
    }
    gnutls_x509_crt_deinit(crts[i]);
  }
  gnutls_free(crts);
  if (out.empty()) return Fail(Errorf("{}: no certificate", what));
  return out;
}

// A PEM private key (PKCS #1, SEC 1 or PKCS #8) as PKCS #8 DER.
Result<std::string> KeyDER(const std::string& pem) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  gnutls_datum_t data = Datum(pem);
  std::string out;
  int rv = gnutls_x509_privkey_import2(key, &data, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv == 0) {
    gnutls_datum_t der{};
    rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN,
                                           &der);
    if (rv == 0) {
      out.assign(reinterpret_cast<char*>(der.data), der.size);
      gnutls_free(der.data);
    }
  }
  gnutls_x509_privkey_deinit(key);
  if (rv != 0) return Fail(Errorf("relay key: {}", gnutls_strerror(rv)));
  return out;
}

}  // namespace

struct QUICEndpoint::State : std::enable_shared_from_this<QUICEndpoint::State> {
  explicit State(std::function<void(std::shared_ptr<DeviceSession>)> handler)
      : on_session(std::move(handler)) {}

  // Takes connections off the listener until it closes.
  void acceptLoop() {
    for (;;) {
      auto conn = listener->Accept(Context::Background());
      if (!conn) return;
      auto session = std::make_shared<DeviceSession>();
      session->device_id = (*conn)->PeerCommonName();
      session->subprotocol = (*conn)->ALPN();
      session->conn = transport::WrapQUIC(*conn);
      {
        std::lock_guard lock(mu);
        if (stopped) {
          (void)session->conn->Close();
          return;
        }
        sessions.push_back(session);
      }
      std::thread([self = shared_from_this(), session] {
        if (self->on_session) self->on_session(session);
        session->conn->Done().Wait();
        std::lock_guard lock(self->mu);
        std::erase(self->sessions, session);
      }).detach();
    }
  }

  const std::function<void(std::shared_ptr<DeviceSession>)> on_session;
  std::unique_ptr<transport::QUICListener> listener;
  std::thread acceptor;

  mutable std::mutex mu;
  bool stopped = false;
  std::vector<std::shared_ptr<DeviceSession>> sessions;
};

Result<std::unique_ptr<QUICEndpoint>> QUICEndpoint::Start(QUICOptions options) {
  auto fail = [](const Error& e) { return Fail(Wrap("relay quic endpoint", e)); };
  auto chain = CertsDER(options.cert_pem, "relay certificate");
  if (!chain) return fail(chain.error());
  auto key = KeyDER(options.key_pem);
  if (!key) return fail(key.error());
  auto client_ca = CertsDER(options.client_ca_pem, "client CA");
  if (!client_ca) return fail(client_ca.error());

  transport::TLSServerConfig tls{
      .chain_der = std::move(*chain),
      .key_der = std::move(*key),
      .client_roots_der = std::move(*client_ca),
      .alpn = {std::string(wire::kAgentProtocol), std::string(wire::kSSHProtocol)}};
  transport::QUICSettings settings = transport::DefaultSettings();
  if (options.idle_timeout.count() > 0) {
    settings.max_idle_timeout = options.idle_timeout;
    settings.keep_alive = options.idle_timeout / 2;
  }
  auto listener = transport::QUICListener::Listen(options.listen, tls, settings);
  if (!listener) return fail(listener.error());

  auto state = std::make_shared<State>(std::move(options.on_session));
  state->listener = std::move(*listener);
  state->acceptor = std::thread([state] { state->acceptLoop(); });
  return std::unique_ptr<QUICEndpoint>(new QUICEndpoint(std::move(state)));
}

QUICEndpoint::~QUICEndpoint() {
  Stop();
}

std::string QUICEndpoint::Address() const {
  return state_->listener->Address();
}

void QUICEndpoint::SetSilent(bool silent) {
  state_->listener->SetSilent(silent);
}

std::vector<std::shared_ptr<DeviceSession>> QUICEndpoint::Sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions;
}

std::shared_ptr<DeviceSession> QUICEndpoint::AgentSession(const std::string& device_id) const {
  std::lock_guard lock(state_->mu);
  for (auto it = state_->sessions.rbegin(); it != state_->sessions.rend(); ++it) {
    if ((*it)->device_id == device_id && (*it)->subprotocol == wire::kAgentProtocol) return *it;
  }
  return nullptr;
}

void QUICEndpoint::Stop() {
  std::vector<std::shared_ptr<DeviceSession>> open;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    open = state_->sessions;
  }
  state_->listener->Close();  // ends the accept loop and every connection
  if (state_->acceptor.joinable()) state_->acceptor.join();
  for (auto& session : open)
    (void)session->conn->Close();
}

}  // namespace vonra::devstack::relay
