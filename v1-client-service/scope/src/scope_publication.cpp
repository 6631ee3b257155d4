#include "v1_client_service/scope_publication.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <limits>
#include <optional>

#include "api_types/asio_address.hpp"
#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"
#include "base/little_endian.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/security/crypto.hpp"
#include "platform/model/engine_socket_events.hpp"
#include "platform/security/system_random.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "v1_client_service/scope_tcp_connection.hpp"
#include "v1_client_service/selection_retirement.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

ServiceError tagged(const std::string& text, Gen2FailureStep step) {
  return with_failure_step(ServiceError::message(text), step);
}

// The reserved start is given back whatever way the publication ends.
class ReservedStart {
 public:
  ReservedStart(ApplicationEnrollment& enrollment, const ApplicationDigest& digest)
      : enrollment_(enrollment), digest_(digest) {}
  ~ReservedStart() { release_application_start(enrollment_, digest_); }
  ReservedStart(const ReservedStart&) = delete;
  ReservedStart& operator=(const ReservedStart&) = delete;

 private:
  ApplicationEnrollment& enrollment_;
  ApplicationDigest digest_;
};

// What the publication copies out of the account session under its lock.
struct SessionCopy {
  std::vector<std::uint8_t> descriptor;
  ScopeInstant proof_deadline{};
  Bytes16 installation{};
  Bytes16 account{};
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> running;
  base::StopFlag::Receiver stop;
};

base::Result<SessionCopy, ServiceError> copy_session(LockedAccountSession& locked) {
  std::lock_guard lock(locked.lock);
  auto& session = locked.session;
  auto remaining = account_session_proof_remaining(session);
  if (!remaining)
    return base::fail(tagged(remaining.error().message, Gen2FailureStep::account_session));
  // The descriptor of the local user the session belongs to.
  auto sid = platform::sid_from_string(session.principal_text);
  if (!sid)
    return base::fail(
        tagged("account session principal invalid", Gen2FailureStep::account_session));
  SessionCopy copy;
  copy.descriptor = v1_gen2_control::build_match_descriptor(*sid);
  copy.proof_deadline = session.proof_deadline();
  copy.installation = session.installation_id;
  copy.account = session.account_id;
  copy.generation = session.generation;
  copy.running = session.running;
  copy.stop = session.stop_signal.subscribe();
  return copy;
}

// The first 8 bytes of the path's SHA-256, little-endian.
std::uint64_t path_binding_value(const std::string& path) {
  const auto digest = platform::sha256(path);
  return base::load_le<std::uint64_t>(digest.data());
}

// The admission's binding, and the issued-installation binding it was made from, which the
// scope's selection record keeps for a later Direct command to compare.
struct BoundAdmission {
  AdmissionBinding admission;
  IssuedRequestBinding issued;
};

base::Result<BoundAdmission, ServiceError> bind_admission(LockedAccountSession& locked,
                                                          const ApplicationDigest& application,
                                                          const Bytes32& descriptor,
                                                          std::uint64_t value) {
  std::lock_guard lock(locked.lock);
  auto bound = bind_issued_installation_session(locked.session, application, descriptor, value);
  if (!bound) return base::fail(tagged(bound.error().message, Gen2FailureStep::admission_binding));
  BoundAdmission out;
  out.issued = *bound;
  AdmissionBinding& binding = out.admission;
  binding.device = bound->device_id;
  binding.application_digest = bound->first;
  binding.descriptor_digest = bound->second;
  binding.installation = bound->installation_id;
  binding.account = locked.session.account_id;
  binding.floor = bound->generation;
  binding.catalogue = bound->value;
  return out;
}

// The live scopes of the application under either family; whether every one may be a sibling.
base::Result<bool, ServiceError> check_siblings(ApplicationEnrollment& enrollment,
                                                const ApplicationDigest& digest,
                                                const ApplicationPublication& request) {
  const auto siblings = enrollment.lane.call([&] {
    std::vector<std::shared_ptr<Gen2Scope>> live;
    for (const std::uint8_t family : {std::uint8_t{4}, std::uint8_t{6}}) {
      auto found = enrollment.scope_table.find(enrollment_key(digest, family));
      if (found == enrollment.scope_table.end() || !found->second.scope) continue;
      if (scope_stopping(*found->second.scope)) continue;
      live.push_back(found->second.scope);
    }
    return live;
  });
  for (const auto& sibling : siblings) {
    const ConfigurationAuthority held{sibling->authority_digest, sibling->authority_number};
    if (sibling->account_session != request.session ||
        sibling->family_scope_count != request.plan.family_scope_count ||
        !shared_deadline_pending(*sibling) || held != request.plan.authority) {
      return base::fail(
          tagged("sibling configuration authority differs", Gen2FailureStep::sibling_authority));
    }
  }
  return !siblings.empty();
}

// One more identity than the counter's, unless it already holds the largest.
std::optional<std::uint64_t> take_scope_identity(std::atomic<std::uint64_t>& counter) {
  std::uint64_t last = counter.load();
  do {
    if (last == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!counter.compare_exchange_weak(last, last + 1));
  return last + 1;
}

void record_publication(ScopePublisher& publisher, const ApplicationDigest& digest,
                        std::shared_ptr<Gen2Scope> scope) {
  publisher.history_lane.call([&] {
    if (publisher.history.size() >= kPublicationHistoryCapacity) publisher.history.pop_front();
    publisher.history.emplace_back(digest, std::move(scope));
  });
}

api_types::SocketAddress loopback_any(std::uint8_t address_family) {
  if (address_family == 1) {
    std::array<std::uint8_t, 16> one{};
    one[15] = 1;
    return api_types::SocketAddress::ipv6(one, 0);
  }
  return api_types::SocketAddress::ipv4({127, 0, 0, 1}, 0);
}

// A coroutine of its own, so that the lifecycle's frame is owned by it.
asio::awaitable<bool> run_lifecycle(asio::awaitable<void> lifecycle) {
  co_await std::move(lifecycle);
  co_return true;
}

// The candidate names this listener: its family, its loopback address and port, and the
// endpoint the filtering engine named it by.
bool candidate_names_listener(const driver::Epc1& candidate, const api_types::SocketAddress& at,
                              std::uint64_t endpoint) {
  const std::uint8_t family = at.ip.v6 ? 6 : 4;
  driver::Address address{};
  std::copy_n(at.ip.octets.begin(), at.ip.v6 ? 16 : 4, address.begin());
  return candidate.family == family && candidate.listener_address == address &&
         candidate.listener_port == at.port && candidate.listener_endpoint == endpoint;
}

bool loopback_peer_of(const api_types::SocketAddress& peer, const api_types::SocketAddress& local) {
  if (peer.ip.v6 != local.ip.v6) return false;
  if (!peer.ip.v6) return peer.ip.octets[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return std::equal(one.begin(), one.end(), peer.ip.octets.begin()) && peer.zone == 0;
}

// The driver's record of the connection, as sound as a candidate must be: "candidate context
// length" when it is not 256 bytes, "candidate context" when it is not a candidate, or why it
// could not be read.
base::Result<std::vector<std::uint8_t>> read_candidate(const RedirectRecordReader& records,
                                                       const api_types::SocketAddress& local,
                                                       const api_types::SocketAddress& peer) {
  auto record = records(local, peer);
  if (!record) return record;
  if (record->size() != driver::kEpc1Bytes) {
    return base::fail(std::string("candidate context length"));
  }
  if (!driver::validate_candidate(*record)) return base::fail(std::string("candidate context"));
  return record;
}

class LoopbackScopeListener final : public ScopeTcpListener,
                                    public std::enable_shared_from_this<LoopbackScopeListener> {
 public:
  LoopbackScopeListener(std::shared_ptr<tcp::acceptor> acceptor, std::uint64_t endpoint,
                        RedirectRecordReader records)
      : acceptor_(std::move(acceptor)), endpoint_(endpoint), records_(std::move(records)) {
    boost::system::error_code ec;
    const auto local = acceptor_->local_endpoint(ec);
    if (!ec) address_ = accepted_socket_address(local);
  }
  // The listener is open and still bound where it was recorded.
  base::Status live() override {
    if (!acceptor_->is_open()) return base::fail("listener closed");
    boost::system::error_code ec;
    const auto local = acceptor_->local_endpoint(ec);
    if (ec || !address_ || accepted_socket_address(local) != *address_) {
      return base::fail("listener changed");
    }
    return {};
  }
  asio::awaitable<base::Result<tcp::socket, AcceptFailure>> next_connection() override {
    if (auto listening = live(); !listening) {
      co_return base::fail(AcceptFailure{0, false, listening.error().message});
    }
    // Held by the wait, so that the listener may be let go of while a connection is awaited.
    const auto acceptor = acceptor_;
    boost::system::error_code ec;
    auto socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);  // a cancelled wait takes no connection
    }
    if (ec == asio::error::connection_aborted) {
      co_return base::fail(AcceptFailure{kConnectionAborted, false, ec.message()});
    }
    if (ec) co_return base::fail(AcceptFailure{0, false, ec.message()});
    co_return std::move(socket);
  }
  base::Result<AcceptedConnection, AcceptFailure> check(tcp::socket socket) override {
    auto checked = check_accepted(std::move(socket));
    if (!checked) {
      // The listener's own failure explains the connection's.
      if (auto listening = live(); !listening) {
        return base::fail(AcceptFailure{0, false, listening.error().message});
      }
      return base::fail(std::move(checked).error());
    }
    return checked;
  }

 private:
  base::Result<AcceptedConnection, AcceptFailure> check_accepted(tcp::socket socket) {
    boost::system::error_code ec;
    AcceptedConnection out{std::move(socket)};
    const auto local = out.socket.local_endpoint(ec);
    const auto peer = ec ? tcp::endpoint{} : out.socket.remote_endpoint(ec);
    if (ec) return base::fail(AcceptFailure{kConnectionReset, false, ec.message()});
    out.local = accepted_socket_address(local);
    out.peer = accepted_socket_address(peer);
    // Only a connection to this very listener from this machine's loopback is looked at.
    if (out.local != *address_ || !loopback_peer_of(out.peer, out.local)) {
      return base::fail(AcceptFailure{0, true, "listener/accepted endpoints"});
    }
    // A connection the driver did not divert, or whose record is not to be had, is closed.
    auto record = read_candidate(records_, out.local, out.peer);
    if (!record) return base::fail(AcceptFailure{0, true, record.error().message});
    auto candidate = driver::validate_candidate(*record);
    if (!candidate_names_listener(*candidate, *address_, endpoint_)) {
      return base::fail(AcceptFailure{0, true, "candidate listener mismatch"});
    }
    out.candidate = std::move(record).value();
    // Right before its use the connection must still be the one accepted here: the listener
    // live, the socket's endpoints and the driver's record as they were.
    out.reverify = [listener = weak_from_this(), records = records_, local = out.local,
                    peer = out.peer, accepted = out.candidate](
                       const api_types::SocketAddress& now_local,
                       const api_types::SocketAddress& now_peer) -> base::Status {
      const auto held = listener.lock();
      if (!held) return base::fail("listener closed");
      if (auto listening = held->live(); !listening) return listening;
      if (now_local != local || now_peer != peer) return base::fail("accepted lifetime changed");
      auto again = read_candidate(records, local, peer);
      if (!again) return base::fail(std::move(again).error());
      if (*again != accepted) return base::fail("candidate changed");
      return {};
    };
    return out;
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint64_t endpoint_ = 0;
  RedirectRecordReader records_;
  // Where the listener was bound when it was made; none when that could not be read.
  std::optional<api_types::SocketAddress> address_;
};

constexpr int kListenBacklog = 128;

bool loopback_listener_address(const tcp::endpoint& local) {
  if (local.port() == 0) return false;
  const auto address = local.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

base::Status verify_loopback_listener(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (ec || !loopback_listener_address(local)) return base::fail("loopback listener required");
  // Only a socket the stack already accepts connections on is a listener.
  asio::detail::socket_option::integer<SOL_SOCKET, SO_ACCEPTCONN> listening;
  acceptor.get_option(listening, ec);
  if (ec || listening.size(local.protocol()) != sizeof(int) || listening.value() != 1) {
    return base::fail("not listening");
  }
  return {};
}

std::uint8_t scope_family_kind(std::uint8_t address_family) {
  return static_cast<std::uint8_t>(4 | ((address_family & 1) << 1));
}

ScopeListenerOpener engine_scope_listener_opener(asio::any_io_executor executor) {
  return [executor](const api_types::SocketAddress& address)
             -> base::Result<ScopeListenerBinding, ServiceError> {
    const auto refused = [](const std::string& reason) {
      return base::fail(ServiceError::message(
          "scope listener endpoint not known to the filtering engine: " + reason));
    };
    auto acceptor = std::make_unique<tcp::acceptor>(executor);
    const tcp::endpoint asked(api_types::to_asio_address(address.ip), address.port);
    boost::system::error_code ec;
    acceptor->open(asked.protocol(), ec);
    if (!ec) acceptor->bind(asked, ec);
    const auto bound = ec ? tcp::endpoint{} : acceptor->local_endpoint(ec);
    if (ec) return refused(ec.message());
    ScopeListenerBinding binding;
    binding.address = accepted_socket_address(bound);
    const api_types::SocketAddress none;
    auto bind = platform::tell_engine_socket_event(
        {engine_tcp_socket(binding.address, none), platform::classify_wire::kEventBind, 0, 0});
    if (!bind) return refused(bind.error().message);
    binding.endpoint = bind->endpoint;
    // From here on the engine knows the socket: its close is told whatever happens next.
    const std::uint64_t endpoint = binding.endpoint;
    const auto socket = engine_tcp_socket(binding.address, none);
    std::shared_ptr<tcp::acceptor> held(acceptor.release(), [socket, endpoint](tcp::acceptor* a) {
      boost::system::error_code ignored;
      a->close(ignored);
      (void)platform::tell_engine_socket_event(
          {socket, platform::classify_wire::kEventClose, endpoint, 0});
      delete a;
    });
    held->listen(kListenBacklog, ec);
    if (ec) return refused(ec.message());
    if (auto verified = verify_loopback_listener(*held); !verified) {
      return base::fail(ServiceError::message(verified.error().message));
    }
    auto listened = platform::tell_engine_socket_event(
        {socket, platform::classify_wire::kEventListen, endpoint, 0});
    if (!listened) return refused(listened.error().message);
    if (auto random = platform::fill_system_random(binding.nonce); !random) {
      return refused(random.error().message);
    }
    binding.listener =
        loopback_scope_listener(std::move(held), binding.endpoint, engine_redirect_records());
    return binding;
  };
}

RedirectRecordReader engine_redirect_records() {
  return [](const api_types::SocketAddress& local,
            const api_types::SocketAddress& peer) -> base::Result<std::vector<std::uint8_t>> {
    auto record = platform::tell_engine_socket_event(
        {engine_tcp_socket(local, peer), platform::classify_wire::kEventRedirectRecord, 0, 0});
    if (record) return std::move(record->record);
    if (record.error().message == platform::kEngineNotReachable) {
      return base::fail(std::string(
          "redirected connection checks unavailable: driver redirect records not readable"));
    }
    return base::fail(std::string("connection not redirected by the driver"));
  };
}

std::shared_ptr<ScopeTcpListener> loopback_scope_listener(std::shared_ptr<tcp::acceptor> acceptor,
                                                          std::uint64_t endpoint,
                                                          RedirectRecordReader records) {
  return std::make_shared<LoopbackScopeListener>(std::move(acceptor), endpoint,
                                                 std::move(records));
}

void ScopeLifecycles::spawn(const asio::any_io_executor& executor,
                            asio::awaitable<void> lifecycle) {
  lane_.call([&] {
    if (!tasks_) tasks_.emplace(executor, nullptr);
    while (tasks_->take_finished()) {
    }
    tasks_->spawn(run_lifecycle(std::move(lifecycle)));
  });
}

std::size_t ScopeLifecycles::running() {
  return lane_.call([&]() -> std::size_t {
    if (!tasks_) return 0;
    while (tasks_->take_finished()) {
    }
    return tasks_->size();
  });
}

namespace {

// The scope a publication starts, under its fresh identity: the plan's deadline and authority,
// the session it serves, the admission it holds and the verified selection a Direct command
// later acts on.
std::shared_ptr<Gen2Scope> new_published_scope(std::uint64_t identity,
                                               const ApplicationPublication& request,
                                               const SessionCopy& session,
                                               const ApplicationDigest& digest,
                                               std::uint8_t family_kind, const HeldAdmission& held,
                                               const BoundAdmission& binding) {
  const auto& plan = request.plan;
  auto scope = std::make_shared<Gen2Scope>(identity);
  scope->configuration_deadline = plan.run_deadline;
  scope->account_session = request.session;
  scope->account_stop = session.stop;
  scope->application_digest = digest;
  scope->family_kind = family_kind;
  scope->family_scope_count = plan.family_scope_count;
  scope->authority_digest = plan.authority.digest;
  scope->authority_number = plan.authority.number;
  scope->admission = held.admission;
  scope->game_file_fence.send(request.executable.fence);
  scope->selection = std::make_shared<const ScopeSelectionRecord>(
      ScopeSelectionRecord{held.admission->selection, digest, binding.issued});
  if (plan.selection_authority.live) scope->selection_authority = plan.selection_authority.live;
  scope->verified_executable = std::make_shared<const SelectionExecutable>(
      SelectionExecutable{request.executable.fence->path, request.executable.fence->identity});
  return scope;
}

// What the driver is asked to publish for the scope, before its listener is known.
v1_gen2_control::NativeScopeRequest native_scope_request(const ApplicationPublication& request,
                                                         const SessionCopy& session,
                                                         const ApplicationDigest& digest,
                                                         const Bytes32& descriptor_digest,
                                                         std::uint64_t selection) {
  const auto& plan = request.plan;
  v1_gen2_control::NativeScopeRequest native;
  native.target = plan.target;
  native.target.app = digest;
  native.target.descriptor = descriptor_digest;
  // The driver routes the scope only for the account its selection was admitted for.
  native.target.account = session.account;
  native.target.account_session = session.installation;
  native.target.session_value = session.generation;
  // The driver routes only the selection it admitted: every policy word names it.
  native.target.policy = selection;
  native.target.policy_value_2 = selection;
  native.target.policy_value_4 = selection;
  native.target.policy_value_5 = selection;
  native.targets = plan.targets;
  native.compartment = plan.compartment;
  native.app = request.executable.application_id;
  native.sd = session.descriptor;
  return native;
}

// The replaced selection's scopes are stopping already (a live one would have made this a
// sibling); it leaves the driver once they retired.
void retire_replaced_selection(ScopePublisher& publisher, const asio::any_io_executor& executor,
                               const ApplicationDigest& digest,
                               std::shared_ptr<const ApplicationAdmission> replaced) {
  SelectionRetirement retirement;
  retirement.selections.push_back(
      replaced_selection(*publisher.controller, digest, std::move(replaced)));
  retirement.controller = publisher.controller;
  retirement.blocking = publisher.blocking;
  publisher.lifecycles.spawn(executor, retire_selections_task(std::move(retirement)));
}

// The listener and the driver publication, started as a step of the scope's native owner; a job
// the pool refuses ends the publication without a value.
base::OneShot<ScopePublication>::Receiver start_listener_publication(
    std::shared_ptr<ScopePublisher> publisher, std::shared_ptr<Gen2Scope> scope,
    v1_gen2_control::NativeScopeRequest native, ScopeInstant proof_deadline,
    api_types::SocketAddress listener_address,
    std::shared_ptr<std::shared_ptr<const v1_gen2_control::OpenedNativeScope>> opened_slot) {
  auto job = [publisher, scope, native, proof_deadline, listener_address,
              opened_slot]() mutable -> ScopePublication {
    auto opened = publisher->open_listener(listener_address);
    if (!opened) {
      return base::fail(with_failure_step(opened.error(), Gen2FailureStep::publication_prepare));
    }
    native.listener = opened->address;
    native.listener_endpoint = opened->endpoint;
    native.listener_nonce = opened->nonce;
    auto published =
        publish_application_listener(*scope, publisher->device, native, proof_deadline);
    if (published) {
      scope->native.grant_listener = opened->listener;
      // What the listener publication placed in the scope's slot.
      *opened_slot = std::static_pointer_cast<const v1_gen2_control::OpenedNativeScope>(
          scope->native.native_scope);
    }
    return published;
  };
  const auto owner = scope->native_owner.steps(publisher->blocking);
  return base::start_blocking(owner, std::move(job));
}

// What the lifecycle task's answer makes of the publication: a closed channel, a failure or a
// grant the driver did not give fail it; a broken fence explains whatever failed.
std::optional<ServiceError> publication_failure(
    const std::optional<std::optional<ServiceError>>& answer, Gen2Scope& scope) {
  std::optional<ServiceError> failure;
  if (!answer) {
    failure = tagged("channel closed", Gen2FailureStep::not_ready_or_cancelled);
  } else if (*answer) {
    failure = **answer;
  } else if (!scope_grant_valid(scope)) {
    failure =
        tagged("native application publication refused", Gen2FailureStep::not_ready_or_cancelled);
  }
  if (failure && scope.fence_lost.borrow()) {
    failure = with_failure_step(fence_broken_error(), Gen2FailureStep::file_validation);
  }
  return failure;
}

}  // namespace

asio::awaitable<base::Result<PublishedScope, ServiceError>> publish_native_application(
    std::shared_ptr<ScopePublisher> publisher, ApplicationPublication request) {
  auto& enrollment = publisher->controller->application_enrollment();
  const auto& plan = request.plan;
  if (!request.session) {
    co_return base::fail(tagged("account session stopped", Gen2FailureStep::account_session));
  }
  if (!request.executable.fence) {
    co_return base::fail(
        with_failure_step(ServiceError::of(FenceBroken{}), Gen2FailureStep::file_validation));
  }

  // The application digest and the reserved start.
  const ApplicationDigest digest = platform::sha256(request.executable.application_id);
  const std::uint8_t family_kind = scope_family_kind(plan.address_family);
  const EnrollmentKey key = enrollment_key(digest, family_kind);
  if (plan.family_scope_count != 1 && plan.family_scope_count != 2) {
    co_return base::fail(tagged("application family scope count", Gen2FailureStep::start_conflict));
  }
  if (auto reserved = reserve_application_start(enrollment, digest, key); !reserved) {
    co_return base::fail(with_failure_step(reserved.error(), Gen2FailureStep::start_conflict));
  }
  ReservedStart reservation(enrollment, digest);

  // The session's proof, what the scope copies of it, and the admission binding.
  auto session = copy_session(*request.session);
  if (!session) co_return base::fail(std::move(session).error());
  const Bytes32 descriptor_digest = platform::sha256(session->descriptor);
  const std::string executable_path = request.executable.fence->canonical.string();
  auto binding = bind_admission(*request.session, digest, descriptor_digest,
                                path_binding_value(executable_path));
  if (!binding) co_return base::fail(std::move(binding).error());

  // The siblings, then the admission on the blocking pool.
  auto sibling = check_siblings(enrollment, digest, request);
  if (!sibling) co_return base::fail(std::move(sibling).error());
  AdmissionRequest admission_request{*sibling,           digest,
                                     executable_path,    request.session,
                                     binding->admission, request.executable.application_id,
                                     session->descriptor};
  std::function<base::Result<HeldAdmission, ServiceError>()> admit = [publisher,
                                                                      admission_request] {
    return admit_application(admission_request, publisher->admission,
                             publisher->controller->application_admissions());
  };
  auto admitting = base::run_blocking(publisher->blocking, std::move(admit));
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    co_return base::fail(tagged(kBlockingStepEnded, Gen2FailureStep::select_admission));
  }
  if (!*admitted) co_return base::fail(admitted->error());
  const HeldAdmission held = std::move(*admitted).value();
  if (held.replaced) {
    auto executor = co_await asio::this_coro::executor;
    retire_replaced_selection(*publisher, executor, digest, held.replaced);
  }

  // The scope, under a fresh identity.
  const auto identity = take_scope_identity(publisher->identities);
  if (!identity) {
    co_return base::fail(tagged("scope identity exhausted", Gen2FailureStep::scope_registration));
  }
  auto scope =
      new_published_scope(*identity, request, *session, digest, family_kind, held, *binding);
  auto links = ScopeLifecycleLinks{publisher->retirement, std::make_shared<RetirementSignals>(),
                                   publisher->blocking, publisher->host};
  auto retired = links.signals->retired.subscribe();

  // Enrolled, known to the controller, recorded.
  RegisteredScope registered{scope, retired, request.session, digest};
  if (auto enrolled = enroll_application_scope(enrollment, *session->running, key, registered);
      !enrolled) {
    co_return base::fail(with_failure_step(enrolled.error(), Gen2FailureStep::scope_registration));
  }
  publisher->controller->register_scope(registered);
  record_publication(*publisher, digest, scope);
  auto fail_started = [&scope](ServiceError error) {
    request_scope_stop(*scope);
    return base::fail(std::move(error));
  };

  // The listener and the driver publication, on the blocking pool.
  auto native =
      native_scope_request(request, *session, digest, descriptor_digest, held.admission->selection);
  auto opened_slot = std::make_shared<std::shared_ptr<const v1_gen2_control::OpenedNativeScope>>();
  auto published_receiver =
      start_listener_publication(publisher, scope, std::move(native), session->proof_deadline,
                                 loopback_any(plan.address_family), opened_slot);

  // The lifecycle task answers for the publication.
  auto [answer_sender, answer_receiver] = base::OneShot<std::optional<ServiceError>>::make();
  const auto executor = co_await asio::this_coro::executor;
  publisher->lifecycles.spawn(
      executor, scope_lifecycle_task(scope, std::move(published_receiver), std::move(answer_sender),
                                     std::move(links)));
  const auto answer = co_await base::receive(answer_receiver);
  auto failure = publication_failure(answer, *scope);
  if (failure) co_return fail_started(std::move(*failure));
  co_return PublishedScope{std::move(scope), std::move(retired), *opened_slot};
}

}  // namespace quorvan::v1_client_service
