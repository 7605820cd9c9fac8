#pragma once

// Trusting a peer by the pin of its certificate: the SHA-256 of the certificate's whole
// DER encoding (not only its public key), written in URL-safe base64 without padding.

#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace korvelith_core::cert_pin {

// Always 43 characters of A-Z a-z 0-9 - _.
std::string pin_of(std::string_view der);

// Exact and case-sensitive; lengths first, then every byte without an early exit.
bool same_pin(std::string_view a, std::string_view b);

// Makes the connections of `ctx` accept a server whose certificate has `pin` at once, with
// no check of chain, names or dates. Any other certificate goes to the ordinary
// verification of the context's trust store, checked against `host` when given (a name or
// an IP address), else against whatever the connection itself asked for. The handshake
// signatures are verified by the TLS library either way. The check lives as long as `ctx`.
void require(SSL_CTX* ctx, std::string pin, std::string host = {});

}  // namespace korvelith_core::cert_pin
