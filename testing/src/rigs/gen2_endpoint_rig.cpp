#include "testing/rigs/gen2_endpoint_rig.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "driver/native_codes.hpp"
#include "platform/security/tls_identity.hpp"

namespace quorvan::testing {

using namespace v1_gen2_tcp;

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

api_types::SocketAddress loopback(std::uint16_t port) {
  return api_types::SocketAddress::ipv4({127, 0, 0, 1}, port);
}

namespace {

// The relay ingress the scope's policy and the permits name: a public address that the tests
// reach through the test relay on 127.0.0.1 instead.
const api_types::SocketAddress kIngress = api_types::SocketAddress::ipv4({8, 8, 4, 4}, 443);

}  // namespace

asio::awaitable<std::pair<std::string, boost::system::error_code>> drain(tcp::socket& socket) {
  std::string out;
  std::vector<char> buffer(4096);
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await socket.async_read_some(asio::buffer(buffer),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::pair{out, ec};
    out.append(buffer.data(), n);
  }
}

asio::awaitable<void> echo_destination(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto drained = co_await drain(socket);
  co_await asio::async_write(socket, asio::buffer(drained.first),
                             asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  auto rest = co_await drain(socket);
  (void)rest;
}

EndpointRig::EndpointRig() : EndpointRig(nullptr) {}

EndpointRig::EndpointRig(TestRelayGen2& shared_relay) : EndpointRig(&shared_relay) {}

EndpointRig::EndpointRig(TestRelayGen2* shared_relay)
    : listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      destination(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      own_relay(shared_relay ? nullptr : std::make_unique<TestRelayGen2>()),
      relay(shared_relay ? *shared_relay : *own_relay) {
  driver = std::make_unique<FakeEndpointDriver>(
      loopback(listener.local_endpoint().port()), kIngress);
  std::vector<FakeStep> script{OpenStep{0}};
  for (auto& step : driver->steps(400)) script.push_back(std::move(step));
  auto started = FakeDevice::start(std::string(driver::kDeviceName), std::move(script));
  if (!started) {
    failure = started.error().message;
    return;
  }
  device = std::move(started).value();
  auto opened = v1_gen2_control::open_gen2_device();
  if (!opened) {
    failure = opened.error().text;
    return;
  }
  native_device = std::move(opened).value();
  native_device->registration =
      v1_gen2_control::NativeRegistration{driver->driver_identity(), driver->service_identity(), 0};

  service = service_ca.issue("route service", {}, {"service.quorvan.test"});
  auto chain = platform::read_pem_certificates(service.certificate_pem);
  auto built = build_relay_credentials({relay.ca_der()}, chain ? *chain : std::vector<std::string>{},
                                       service.private_key_pem, signer.public_key());
  if (!built) {
    failure = built.error().message;
    return;
  }
  credentials = std::move(built).value();
}

EndpointRig::~EndpointRig() { pool.join(); }

BlockingSpawner EndpointRig::blocking() {
  return [this](std::function<void()> job) {
    asio::post(pool, std::move(job));
    return true;
  };
}

void EndpointRig::divert() {
  game.connect(listener.local_endpoint());
  accepted = listener.accept();
}

v1_gen2_control::RedemptionRequest EndpointRig::redemption_request() const {
  v1_gen2_control::RedemptionRequest request;
  request.candidate = driver->candidate();
  request.policy = driver->policy();
  request.proxy_endpoint = 40;
  request.peer_endpoint = 41;
  request.destination = driver->ingress();
  request.accepted_local = loopback(accepted.local_endpoint().port());
  request.accepted_peer = loopback(accepted.remote_endpoint().port());
  request.deadline = std::chrono::steady_clock::now() + 5s;
  return request;
}

v1_gen2_control::NativeScopeRequest EndpointRig::scope_request(std::uint64_t token) const {
  v1_gen2_control::NativeScopeRequest request;
  request.scope_token = token;
  request.listener = loopback(listener.local_endpoint().port());
  request.listener_endpoint = 30;
  request.target = driver->policy();
  request.listener_nonce = request.target.listener_nonce;
  request.compartment = 1;
  request.grant = 20s;
  for (char c : std::string("\\game.exe")) {
    request.app.push_back(static_cast<std::uint8_t>(c));
    request.app.push_back(0);
  }
  request.app.insert(request.app.end(), {0, 0});
  request.sd.assign(64, 1);
  return request;
}

bool EndpointRig::divert_and_redeem() {
  if (!failure.empty()) return false;
  divert();
  prepared.open(tcp::v4());
  auto lease = v1_gen2_control::redeem_native_endpoint(native_device, redemption_request());
  if (!lease) {
    failure = "redemption: " + lease.error().text;
    return false;
  }
  auto opened = open_native_session(io.get_executor(), blocking(), accepted, prepared,
                                    std::move(lease).value(), caller_stop.subscribe());
  if (!opened) {
    failure = "native session: " + opened.error().message;
    return false;
  }
  native = std::move(opened).value();
  return true;
}

std::vector<std::uint8_t> EndpointRig::permit(const std::array<std::uint8_t, 448>& record,
                                              std::uint64_t sequence) const {
  auto fields = good_permit_fields(8000);
  auto endpoint = driver::validate_epb(record);
  if (endpoint) fields.endpoint = *endpoint;
  fields.service_certificate = credentials.service_certificate;
  const auto pin = relay.certificate_der();
  fields.exit_certificate = sha256_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
  fields.sequence = sequence;
  // A later permit expires later, as the backend's do, even when two are issued within one
  // millisecond: a renewal that does not extend the lease is refused as stale.
  fields.expires_unix_ms += sequence;
  fields.ingress = driver->ingress();
  return signer.sign(fields);
}

EndpointOpening EndpointRig::opening() {
  auto bytes = permit(native->parts.record, 1);
  relay.register_endpoint(bytes, loopback(destination.local_endpoint().port()));
  EndpointOpening opening{std::move(accepted),
                          std::move(prepared),
                          native,
                          std::move(bytes),
                          loopback(relay.port()),
                          TestRelayGen2::kTlsName,
                          socket_stop.subscribe(),
                          native->parts.stop->subscribe(),
                          blocking()};
  return opening;
}

PermitSource EndpointRig::permit_source() {
  return [this](const std::array<std::uint8_t, 448>& record)
             -> asio::awaitable<base::Result<std::vector<std::uint8_t>, PermitRefusal>> {
    co_return permit(record, next_sequence++);
  };
}

}  // namespace quorvan::testing
