#pragma once

// The TLS contexts the benches' plain baselines and bare forwarders use.

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include "testing/fixtures/test_ca.hpp"

// A TLS 1.3 server identity from a test authority and a client that trusts it, with the
// library's default suites (the relay connection's first choice, AES-256-GCM, leads them).
struct BenchTls {
  quorvan::testing::TestCertificateAuthority ca{"Bench CA"};
  boost::asio::ssl::context server{boost::asio::ssl::context::tls_server};
  boost::asio::ssl::context client{boost::asio::ssl::context::tls_client};

  BenchTls() {
    auto identity = ca.issue("127.0.0.1", {"127.0.0.1"}, {});
    server.use_certificate_chain(boost::asio::buffer(identity.certificate_pem));
    server.use_private_key(boost::asio::buffer(identity.private_key_pem),
                           boost::asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(server.native_handle(), TLS1_3_VERSION);
    client.add_certificate_authority(boost::asio::buffer(ca.certificate_pem()));
    client.set_verify_mode(boost::asio::ssl::verify_peer);
  }
};
