#pragma once

// A small HTTPS backend for tests: 127.0.0.1, an ephemeral port, a certificate authority made at
// start, and scripted replies served in order (the last one repeats).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvan::v1_client_service::testing_support {

struct ScriptedReply {
  enum class Mode {
    reply,        // send the reply in full
    stall,        // accept, never answer (until the fixture stops)
    cut_body,     // announce the body's length, send half of it and close
    close_early,  // close the connection right after reading the request
  };
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::reply;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string cache_control;
};

class HttpsFixture {
 public:
  HttpsFixture();
  ~HttpsFixture();
  HttpsFixture(const HttpsFixture&) = delete;
  HttpsFixture& operator=(const HttpsFixture&) = delete;

  std::uint16_t port() const { return port_; }
  // The authority that issued the fixture's certificate, in PEM form.
  const std::string& ca_pem() const { return ca_pem_; }

  void script(std::vector<ScriptedReply> replies);
  std::vector<SeenRequest> seen() const;

 private:
  struct Impl;
  void serve();

  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<ScriptedReply> replies_;
  std::size_t next_ = 0;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// A certificate authority of its own and a certificate it issued for 127.0.0.1, in PEM form.
struct TestTlsIdentity {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};
TestTlsIdentity make_loopback_tls_identity();

}  // namespace quorvan::v1_client_service::testing_support
