/*
 * Plays the server side of enrollment for tests, in this process or in a forked one. Begin stores
 * a challenge and the certificate request under the request id; finish looks both up, checks two
 * proofs and issues a certificate; status finds an issued record by its leaf digest. The routes
 * share one State and pass through one wrapper that handles the lock, the bearer, delays and armed
 * stops. FixtureEnrollmentProcess runs the same fixture in a child and drives it over a socket
 * pair.
 */
#include "testing/fixture_enrollment.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "platform/system_random.hpp"
#include "platform/tls_identity.hpp"
#include "quorvan_enrollment/enrollment_flow.hpp"
#include "quorvan_enrollment/enrollment_messages.hpp"
#include "quorvan_enrollment/enrollment_proof.hpp"
#include "quorvan_enrollment/issued_checks.hpp"

namespace quorvan::testing {
namespace {

namespace enroll = quorvan_enrollment;
using enroll::Digest32;
using enroll::Id16;

FixtureResponse json_reply(std::string body) {
  FixtureResponse response;
  response.headers["content-type"] = "application/json";
  // Dated as the backend dates every reply: the service takes the authority's time from it.
  response.headers["date"] = http_date();
  response.body = std::move(body);
  return response;
}

FixtureResponse status_only(unsigned status) {
  FixtureResponse response;
  response.status = status;
  return response;
}

long long now_seconds() { return static_cast<long long>(*enroll::unix_now_seconds()); }

}  // namespace

// Parses straight from csr_pem's memory, as BIO_new_mem_buf makes no copy. A failure after the
// parse leaves pem empty, so one check at the end, once everything is freed, covers them all.
std::string request_public_key_pem(const std::string& csr_pem) {
  BIO* in = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* request = in ? PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (!request) throw std::runtime_error("certificate request");
  // X509_REQ_get_pubkey hands out its own reference, so the key outlives the request freed next.
  EVP_PKEY* key = X509_REQ_get_pubkey(request);
  X509_REQ_free(request);
  BIO* out = BIO_new(BIO_s_mem());
  std::string pem;
  if (key && out && PEM_write_bio_PUBKEY(out, key) == 1) {
    char* data = nullptr;
    // data points into the BIO's buffer, so the bytes must be copied before BIO_free.
    const long length = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(out);
  EVP_PKEY_free(key);
  if (pem.empty()) throw std::runtime_error("certificate request key");
  return pem;
}

// Shared by the fixture and its route handlers. The settings' callbacks run with mutex held, so
// one that called operations() or another locking method of the fixture would deadlock.
struct FixtureEnrollment::State {
  // Borrowed, so the authority has to outlive the routes that issue through it.
  const TestCertificateAuthority* ca = nullptr;
  FixtureEnrollmentSettings settings;
  platform::X25519Key server_private{};
  platform::X25519Key server_public{};
  mutable std::mutex mutex;
  std::vector<std::string> operations;
  std::map<Id16, enroll::EnrollmentChallenge> challenges;  // by request
  std::map<Id16, api_types::Issued> issued;                // by request
  // Counts new certificates, not finish calls: a repeated finish gets the stored record and adds
  // nothing.
  std::size_t issued_count = 0;
  // One entry for each begin that reached a challenge, nullopt where no installation was to be
  // replaced.
  std::vector<std::optional<Id16>> replacements;
  std::optional<std::pair<std::string, pid_t>> stop_client;  // operation, process

  // With a bearer_accepted callback, "Bearer abc" passes "abc" to it; without one the whole header
  // must equal the configured bearer. The scheme is matched with its exact case and single space.
  bool authorised(const FixtureRequest& request) const {
    auto found = request.headers.find("authorization");
    if (found == request.headers.end()) return false;
    if (settings.bearer_accepted) {
      constexpr std::string_view kScheme = "Bearer ";
      return found->second.starts_with(kScheme) &&
             settings.bearer_accepted(found->second.substr(kScheme.size()));
    }
    return found->second == "Bearer " + settings.bearer;
  }

  // A key source takes precedence over the fixed key and is asked on each call, so the key may
  // appear or change between two requests. Callers answer 404 when there is none.
  std::optional<platform::X25519Key> installation_key() const {
    if (settings.installation_key_source) return settings.installation_key_source();
    return settings.installation_public_key;
  }

  enroll::Binding binding_for(const Id16& installation, const platform::X25519Key& key) const {
    enroll::Binding binding;
    binding.account = settings.account;
    binding.device = *enroll::installation_key_id(base::base64_encode(key));
    binding.registered_device = settings.registered_device;
    binding.installation = installation;
    binding.generation = settings.generation;
    return binding;
  }

  // Nothing is stored until the nonce has been filled, so a begin that fails leaves no challenge
  // for finish to find.
  FixtureResponse begin(const FixtureRequest& request) {
    auto body = base::json::read_json<enroll::Begin>(request.body);
    if (!body.ok()) return status_only(400);
    const auto key = installation_key();
    if (!key) return status_only(404);
    enroll::EnrollmentChallenge challenge;
    challenge.schema = 1;
    challenge.binding = binding_for(body->installation, *key);
    challenge.request = body->request;
    const auto csr_digest = platform::sha256(body->csr_pem);
    std::copy(csr_digest.begin(), csr_digest.end(), challenge.csr_sha256.begin());
    challenge.previous = body->previous;
    challenge.replace_installation = body->replace_installation;
    if (!platform::fill_system_random(challenge.nonce).ok()) return status_only(500);
    challenge.server_key = server_public;
    challenge.expires_at = static_cast<std::uint64_t>(now_seconds() + 300);
    challenges[body->request] = challenge;
    replacements.push_back(body->replace_installation);
    csr_by_request[body->request] = body->csr_pem;
    return json_reply(base::json::write_json(challenge));
  }

  // Rebuilds what both proofs cover from the stored challenge, not from the body. A repeat for the
  // same request has to pass the proofs again and then gets the same certificate back.
  FixtureResponse finish(const FixtureRequest& request) {
    auto body = base::json::read_json<enroll::FinishBody>(request.body);
    if (!body.ok()) return status_only(400);
    auto challenge = challenges.find(body->proof.request);
    if (challenge == challenges.end()) return status_only(404);
    const auto key = installation_key();
    if (!key) return status_only(404);
    // Both proofs, as the backend checks them.
    auto shared = platform::x25519_shared_secret(server_private, *key);
    if (!shared.ok()) return status_only(500);
    auto expected = enroll::compute_device_proof(*shared, challenge->second);
    auto message = enroll::enrollment_challenge_message(challenge->second);
    const std::string& csr = csr_by_request[body->proof.request];
    // The order matters: || stops at the first true operand, so expected and message are
    // dereferenced only after their ok() checks. The device proof depends on the installation key,
    // the TLS proof on the key in the certificate request.
    if (!expected.ok() || *expected != body->proof.device_proof || !message.ok() ||
        !platform::ecdsa_p256_verify(request_public_key_pem(csr), *message,
                                     body->proof.tls_proof)) {
      return status_only(403);
    }
    auto known = issued.find(body->proof.request);
    if (known == issued.end()) {
      const long long now = now_seconds();
      api_types::Issued record;
      record.schema = 1;
      record.binding = challenge->second.binding;
      record.request = body->proof.request;
      // The record and the call that issues the certificate get the same times from one clock
      // reading. With now at 1000 and a lifetime of 600 they are 940 and 1600.
      record.not_before = static_cast<std::uint64_t>(now - 60);
      record.expires_at = static_cast<std::uint64_t>(now + settings.lifetime_seconds);
      record.certificate_pem =
          ca->issue_for_request(csr, *enroll::binding_identity_urn(record.binding), now - 60,
                                now + settings.lifetime_seconds);
      auto der = platform::read_pem_certificates(record.certificate_pem);
      if (!der.ok() || der->empty()) return status_only(500);
      // This digest covers the decoded bytes of the first certificate, whereas ca_sha256 covers
      // the text that certificate_pem() returns.
      record.leaf_sha256 = platform::sha256(der->front());
      record.ca_sha256 = platform::sha256(ca->certificate_pem());
      known = issued.emplace(body->proof.request, std::move(record)).first;
      ++issued_count;
    }
    return json_reply(base::json::write_json(known->second));
  }

  FixtureResponse status(const FixtureRequest& request) {
    auto body = base::json::read_json<enroll::StatusBody>(request.body);
    if (!body.ok()) return status_only(400);
    // The map is keyed by request, so a lookup by leaf digest takes a scan. A matching digest
    // under another installation is passed over and ends in 404.
    for (const auto& [id, record] : issued) {
      if (record.leaf_sha256 != body->leaf_sha256 || record.binding.installation != body->installation) {
        continue;
      }
      // A copy, so alter_status changes this reply and not the stored record.
      api_types::Issued reply = record;
      if (settings.alter_status) settings.alter_status(reply);
      return json_reply(base::json::write_json(reply));
    }
    return status_only(404);
  }

  // The challenge holds only a digest of the certificate request; finish needs the text itself to
  // read the public key and to issue.
  std::map<Id16, std::string> csr_by_request;
};

FixtureEnrollment::FixtureEnrollment(FixtureBackend& backend,
                                     const TestCertificateAuthority& service_ca,
                                     FixtureEnrollmentSettings settings)
    : state_(std::make_shared<State>()) {
  state_->ca = &service_ca;
  state_->settings = std::move(settings);
  if (!platform::fill_system_random(state_->server_private).ok()) throw std::runtime_error("random");
  state_->server_public = *platform::x25519_public_key(state_->server_private);

  // Each route notes itself, refuses another bearer, then answers under the state's lock.
  auto serve = [state = state_](std::string name,
                                std::function<FixtureResponse(State&, const FixtureRequest&)>
                                    answer) {
    // The handler owns a share of State, which therefore stays alive for as long as the handler
    // does, even past the fixture.
    return [state, name = std::move(name), answer = std::move(answer)](
               const FixtureRequest& request) {
      FixtureResponse response = [&] {
        std::lock_guard lock(state->mutex);
        state->operations.push_back(name);
        if (!state->authorised(request)) return status_only(401);
        FixtureResponse answered = answer(*state, request);
        // Comes after the answer has run, so its effects stay: a stop at "finish" leaves the
        // certificate issued and counted though the client never receives it. A call refused for
        // its bearer returned earlier and leaves the stop armed.
        if (state->stop_client && state->stop_client->first == name) {
          ::kill(state->stop_client->second, SIGKILL);
          state->stop_client.reset();
          // Should the killed client still read anything, it is no answer it could go on with.
          return status_only(503);
        }
        return answered;
      }();
      if (auto delay = state->settings.reply_delays.find(name);
          delay != state->settings.reply_delays.end()) {
        response.delay = delay->second;
      }
      return response;
    };
  };
  backend.route("GET", std::string(enroll::kRegisteredDevicePath),
                serve("registered-device", [](State& s, const FixtureRequest&) {
                  return json_reply(base::json::write_json(
                      enroll::Registered{s.settings.registered_device}));
                }));
  backend.route("GET", std::string(api_types::kAuthorityStatusPath),
                serve("authority-status", [](State& s, const FixtureRequest&) {
                  const auto key = s.installation_key();
                  if (!key) return status_only(404);
                  api_types::CurrentAuthority current;
                  current.sub = s.settings.account;
                  current.dev = *enroll::installation_key_id(base::base64_encode(*key));
                  current.generation = s.settings.generation;
                  if (s.settings.alter_authority) s.settings.alter_authority(current);
                  return json_reply(base::json::write_json(current));
                }));
  backend.route("POST", "/v1/gen2/enrollment/installation",
                serve("installation", [](State& s, const FixtureRequest&) {
                  return json_reply(base::json::write_json(
                      enroll::RegisteredInstallation{s.settings.held_installation}));
                }));
  backend.route("POST", "/v1/gen2/enrollment/begin",
                serve("begin", [](State& s, const FixtureRequest& r) { return s.begin(r); }));
  backend.route("POST", "/v1/gen2/enrollment/finish",
                serve("finish", [](State& s, const FixtureRequest& r) { return s.finish(r); }));
  backend.route("POST", "/v1/gen2/enrollment/status",
                serve("status", [](State& s, const FixtureRequest& r) { return s.status(r); }));
}

// Handlers may still hold State, so the private key is wiped here and not left until the last of
// them goes.
FixtureEnrollment::~FixtureEnrollment() { platform::secure_wipe(state_->server_private); }

std::vector<std::string> FixtureEnrollment::operations() const {
  std::lock_guard lock(state_->mutex);
  return state_->operations;
}

std::size_t FixtureEnrollment::identities_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued_count;
}

std::vector<std::optional<std::array<std::uint8_t, 16>>> FixtureEnrollment::replacements() const {
  std::lock_guard lock(state_->mutex);
  return state_->replacements;
}

// Holds one stop at a time: a new call replaces an armed one, and a stop is spent once it fires.
void FixtureEnrollment::stop_client_at(std::string operation, pid_t client) {
  std::lock_guard lock(state_->mutex);
  state_->stop_client.emplace(std::move(operation), client);
}

namespace {

// A write may take fewer bytes than offered, so the loop goes on from where the last one ended.
void write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) throw std::runtime_error("fixture process pipe");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// False means that the other end closed or a read failed, perhaps after part of the data had
// arrived.
bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The length goes first, as four bytes in the machine's own order, which a process and its fork
// share. "finish" is sent as the number 6 and then six bytes; an empty text is the length alone.
void write_text(int fd, const std::string& text) {
  const std::uint32_t size = static_cast<std::uint32_t>(text.size());
  write_all(fd, &size, sizeof size);
  write_all(fd, text.data(), text.size());
}

std::string read_text(int fd) {
  std::uint32_t size = 0;
  if (!read_all(fd, &size, sizeof size)) throw std::runtime_error("fixture process start");
  std::string text(size, '\0');
  if (!read_all(fd, text.data(), size)) throw std::runtime_error("fixture process start");
  return text;
}

}  // namespace

// The child sends its port, the backend's certificate and the service's certificate in the order
// in which the parent reads them below. The constructor thus returns only once the child's fixture
// is set up, and throws if the child ends before that.
FixtureEnrollmentProcess::FixtureEnrollmentProcess(FixtureEnrollmentSettings settings) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("fixture process pipe");
  }
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fixture process fork");
  if (child_ == 0) {
    ::close(fds[0]);
    // The parent's end had to be closed in the child: while a copy stayed open here, the child's
    // read would not see the stream end when the parent closes its own.
    int status = 0;
    try {
      TestCertificateAuthority service_ca =
          settings.service_ca_pem.empty()
              ? TestCertificateAuthority("Quorvan Fixture Service CA")
              : TestCertificateAuthority::from_pem(settings.service_ca_pem,
                                                   settings.service_ca_key_pem);
      FixtureBackend backend;
      FixtureEnrollment enrollment(backend, service_ca, std::move(settings));
      write_text(fds[1], std::to_string(backend.port()));
      write_text(fds[1], backend.ca_pem());
      write_text(fds[1], service_ca.certificate_pem());
      // 'c' asks for the issued count; 's', a process id and an operation arm a stop, answered
      // with one byte once armed. The parent closing its end ends the process.
      char ask = 0;
      while (read_all(fds[1], &ask, 1)) {
        if (ask == 's') {
          std::int32_t client = 0;
          if (!read_all(fds[1], &client, sizeof client)) break;
          enrollment.stop_client_at(read_text(fds[1]), static_cast<pid_t>(client));
          write_all(fds[1], &ask, 1);
          continue;
        }
        const std::uint64_t count = enrollment.identities_issued();
        write_all(fds[1], &count, sizeof count);
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  // The parent has dropped the child's end, so a child that dies shows up as a failed read and not
  // as an endless wait.
  control_ = fds[0];
  port_ = static_cast<std::uint16_t>(std::stoul(read_text(control_)));
  backend_ca_pem_ = read_text(control_);
  service_ca_pem_ = read_text(control_);
}

// Closing control_ comes first because it ends the child's read loop; a waitpid before it would
// wait for a child that is itself waiting.
FixtureEnrollmentProcess::~FixtureEnrollmentProcess() {
  if (control_ >= 0) ::close(control_);
  if (child_ > 0) {
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
}

// Waits for the child's confirming byte, so a request sent after the return meets the armed stop.
// For "finish" 15 bytes go out: one for the command, four for the process id, four for the length
// and six of text. Calls must take turns, since they share one stream without a lock.
void FixtureEnrollmentProcess::stop_client_at(const std::string& operation, pid_t client) const {
  const char ask = 's';
  const std::int32_t id = static_cast<std::int32_t>(client);
  write_all(control_, &ask, 1);
  write_all(control_, &id, sizeof id);
  write_text(control_, operation);
  char armed = 0;
  if (!read_all(control_, &armed, 1)) throw std::runtime_error("fixture process");
}

std::size_t FixtureEnrollmentProcess::identities_issued() const {
  const char ask = 'c';
  write_all(control_, &ask, 1);
  std::uint64_t count = 0;
  if (!read_all(control_, &count, sizeof count)) throw std::runtime_error("fixture process");
  return static_cast<std::size_t>(count);
}

}  // namespace quorvan::testing
