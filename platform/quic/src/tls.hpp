// TLS 1.3 credentials of an endpoint's Ed25519 key, and the key a peer presented.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <expected>
#include <memory>
#include <optional>

#include "qel/quic/quic.hpp"

namespace qel::quic::detail {

// The endpoint's key as TLS credentials (raw public key), shared by all its sessions; GnuTLS lets
// sessions on several threads use one set of credentials.
class TlsContext {
  public:
    static std::expected<std::unique_ptr<TlsContext>, Error> create(
        const std::array<std::uint8_t, 32>& secret, const EndpointId& id);
    ~TlsContext();
    gnutls_certificate_credentials_t credentials() const { return cred_; }
    gnutls_priority_t priority() const { return priority_; }

  private:
    TlsContext() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The Ed25519 key in a peer's raw-public-key certificate, none when it holds no such key.
std::optional<EndpointId> peer_raw_key(gnutls_session_t session);

}  // namespace qel::quic::detail
