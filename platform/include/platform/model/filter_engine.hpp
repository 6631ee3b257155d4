#pragma once

// The filtering engine's management side, as a model: providers, sublayers, callouts and filters
// keyed by GUID, added through sessions (a dynamic session's objects vanish when it closes) and
// transactions (all applied at commit or none), read back by key or id, enumerated and deleted.
// Callouts registered by a driver are told of every filter that names them and may refuse its
// addition. Every operation can be made to fail with a chosen status from a test.

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform::filtering {

// The engine's own error numbers, which callers test.
namespace error {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kCalloutNotFound = 0x80320001;
inline constexpr std::uint32_t kFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kProviderNotFound = 0x80320005;
inline constexpr std::uint32_t kProviderContextNotFound = 0x80320006;
inline constexpr std::uint32_t kSublayerNotFound = 0x80320007;
inline constexpr std::uint32_t kAlreadyExists = 0x80320009;
inline constexpr std::uint32_t kInUse = 0x8032000A;
inline constexpr std::uint32_t kNoTransaction = 0x8032000C;
inline constexpr std::uint32_t kTransactionInProgress = 0x8032000D;
// A change asked inside the caller's own read-only transaction.
inline constexpr std::uint32_t kIncompatibleTransaction = 0x80320011;
inline constexpr std::uint32_t kSessionNotFound = 0x80320016;
inline constexpr std::uint32_t kInvalidParameter = 0x80320035;
// The persistent store file could not be read back (ERROR_FILE_CORRUPT) or written
// (ERROR_WRITE_FAULT).
inline constexpr std::uint32_t kStoreDamaged = 1392;
inline constexpr std::uint32_t kStoreNotWritten = 29;
}  // namespace error

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  auto operator<=>(const Guid&) const = default;
  bool is_nil() const { return *this == Guid{}; }
  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, lower case.
  std::string text() const;
};

// The ALE layers the driver uses, by family; the value is the runtime layer id.
enum class Layer : std::uint16_t {
  auth_connect_v4 = 1,
  auth_connect_v6,
  auth_recv_accept_v4,
  auth_recv_accept_v6,
  resource_assignment_v4,
  resource_assignment_v6,
  connect_redirect_v4,
  connect_redirect_v6,
  auth_listen_v4,
  auth_listen_v6,
  endpoint_closure_v4,
  endpoint_closure_v6,
  flow_established_v4,
  flow_established_v6,
  resource_release_v4,
  resource_release_v6,
  stream_v4,
  stream_v6,
  datagram_data_v4,
  datagram_data_v6,
};

// Conditions of one field match when any of them matches; a filter matches when every field
// it names does.
enum class ConditionField : std::uint8_t {
  app_id,
  user_id,
  ip_protocol,
  remote_port,
  local_port,
  remote_address,
  direction,  // datagram layers: 0 outbound, 1 inbound
};
// An address mask is the network's address (4 or 16 bytes) with its prefix length as the
// number; it never matches an address of the other family.
enum class ValueType : std::uint8_t {
  uint8,
  uint16,
  uint64,
  byte_blob,
  security_descriptor,
  uint32,
  v4_addr_mask,
  v6_addr_mask,
};
struct Value {
  ValueType type = ValueType::uint8;
  std::uint64_t number = 0;
  std::vector<std::uint8_t> bytes;  // blob, self-relative descriptor or masked address
  bool operator==(const Value&) const = default;
};
enum class Match : std::uint8_t { equal };
struct Condition {
  ConditionField field = ConditionField::app_id;
  Match match = Match::equal;
  Value value;
  bool operator==(const Condition&) const = default;
};

enum class ActionType : std::uint8_t {
  block,
  permit,
  callout_terminating,
  callout_inspection,
  callout_unknown,
};

inline constexpr std::uint32_t kFilterFlagPersistent = 0x1;
inline constexpr std::uint32_t kFilterFlagIndexed = 0x80;
inline constexpr std::uint32_t kFilterFlagPermitIfCalloutUnregistered = 0x40;
// The filter's permit or block takes the write right from the filters after it (a hard action).
inline constexpr std::uint32_t kFilterFlagClearActionRight = 0x8;
inline constexpr std::uint32_t kCalloutFlagPersistent = 0x1;
inline constexpr std::uint32_t kCalloutFlagRegistered = 0x20;
// A filter or provider an administrator switched off; it stays in the engine.
inline constexpr std::uint32_t kFilterFlagDisabled = 0x20;
inline constexpr std::uint32_t kProviderFlagPersistent = 0x1;
inline constexpr std::uint32_t kProviderFlagDisabled = 0x10;
inline constexpr std::uint32_t kSublayerFlagPersistent = 0x1;

struct Provider {
  Guid key;
  std::string name;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> provider_data;
  std::string service_name;
};

struct Sublayer {
  Guid key;
  std::string name;
  std::optional<Guid> provider;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> provider_data;
  std::uint16_t weight = 0;
};

struct Callout {
  Guid key;
  std::string name;
  std::optional<Guid> provider;
  Layer applicable_layer = Layer::auth_connect_v4;
  std::uint32_t flags = 0;  // read back with kCalloutFlagRegistered while a driver holds it
  std::vector<std::uint8_t> provider_data;
  std::uint32_t callout_id = 0;  // given by the engine
};

struct Filter {
  Guid key;
  std::string name;
  std::optional<Guid> provider;
  Guid sublayer;
  Layer layer = Layer::auth_connect_v4;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> provider_data;
  std::uint64_t weight = 0;
  std::vector<Condition> conditions;
  ActionType action = ActionType::block;
  Guid callout;  // for the callout actions
  std::uint64_t raw_context = 0;
  std::uint64_t filter_id = 0;  // given by the engine
};

// Keyed data a provider keeps with the engine; `type` is the context type (kGeneralContext for
// data of the provider's own shape).
inline constexpr std::uint32_t kProviderContextFlagPersistent = 0x1;
inline constexpr std::uint32_t kGeneralContext = 8;
struct ProviderContext {
  Guid key;
  std::string name;
  std::optional<Guid> provider;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> provider_data;
  std::uint32_t type = kGeneralContext;
  std::vector<std::uint8_t> data;
  std::uint64_t context_id = 0;  // given by the engine
};

// What a registered callout is told of the filters that name it.
enum class NotifyType : std::uint8_t { add_filter, delete_filter };
using CalloutNotify = std::function<std::uint32_t(NotifyType, const Filter&)>;

using SessionId = std::uint64_t;

// ---- Classify -------------------------------------------------------------------------------

using IpAddress = std::array<std::uint8_t, 16>;  // IPv4 in the first 4 bytes, network order

// What a layer knows of the flow being classified.
// The action a classify carries (FWP action types), the right a callout needs to change it, and
// the metadata fields a classify's metadata holds (its present-fields mask).
inline constexpr std::uint32_t kActionBlock = 0x1001;
inline constexpr std::uint32_t kActionPermit = 0x1002;
inline constexpr std::uint32_t kActionContinue = 0x2006;
inline constexpr std::uint32_t kRightActionWrite = 0x1;
inline constexpr std::uint32_t kMetadataFieldProcessId = 0x1;
inline constexpr std::uint32_t kMetadataFieldCompartmentId = 0x2;
inline constexpr std::uint32_t kMetadataFieldFlowHandle = 0x4;
inline constexpr std::uint32_t kMetadataFieldTransportEndpointHandle = 0x8;
inline constexpr std::uint32_t kMetadataFieldParentEndpointHandle = 0x10;
inline constexpr std::uint32_t kMetadataFieldRedirectRecords = 0x20;
inline constexpr std::uint32_t kMetadataFieldInjectionState = 0x40;

struct ClassifyValues {
  Layer layer = Layer::auth_connect_v4;
  std::uint8_t protocol = 6;
  IpAddress local{};
  IpAddress remote{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::vector<std::uint8_t> app_id;  // the process image, UTF-16LE ending in a zero character
  // The binary SIDs of the process's token: the user first, then its enabled groups.
  std::vector<std::vector<std::uint8_t>> sids;
  std::uint32_t process_id = 0;
  std::uint64_t endpoint_id = 0;
  std::uint32_t compartment = 1;
  // The layer's FLAGS value (kConditionFlag*).
  std::uint32_t flags = 0;
  std::uint64_t parent_endpoint = 0;  // the listening endpoint of an accepted connection
  std::uint64_t flow_handle = 0;      // flow-established and stream layers
  // What the deciding callout associated with this flow on this layer (0: none), filled by the
  // engine for each callout it asks.
  std::uint64_t flow_context = 0;
  // A redirected connect at the connect-authorization layer: where it was going and the process
  // the redirect names; `redirected_by` is what the engine's redirect records report.
  std::uint32_t redirect_pid = 0;
  std::optional<IpAddress> original_remote;
  std::uint16_t original_port = 0;
  enum class RedirectedBy : std::uint8_t { none, self, other } redirected_by = RedirectedBy::none;
  // The datagram layers: the direction (0 outbound, 1 inbound), the interface, the transport
  // data (the UDP header and its payload), and for an injected datagram the injection handle
  // and context it was injected with (0: not injected).
  std::uint32_t direction = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t subinterface_index = 0;
  std::vector<std::uint8_t> packet;
  std::uint64_t injection_handle = 0;
  std::uint64_t injection_context = 0;
  // What the engine hands the callout it asks: the action the filters before it left, the
  // rights it may use, and which metadata fields the values carry.
  std::uint32_t action = kActionContinue;
  std::uint32_t rights = kRightActionWrite;
  std::uint32_t metadata_fields = 0;
};
// The metadata fields `values` carries, as the engine reports them to a callout.
std::uint32_t metadata_fields_of(const ClassifyValues& values);
inline constexpr std::uint32_t kConditionFlagIsReauthorize = 0x4;
inline constexpr std::uint32_t kConditionFlagIsConnectionRedirected = 0x100000;

// An ALE endpoint as the management side reads it by id.
struct AleEndpoint {
  std::uint64_t id = 0;
  std::uint8_t protocol = 6;
  std::uint32_t family = 4;
  IpAddress local{};
  std::uint16_t local_port = 0;
  std::vector<std::uint8_t> app_id;
  std::uint32_t process_id = 0;  // stands for the owner token's modified id
};

// A connect redirect: where the connection goes instead, and the context the redirecting
// callout attached for whoever accepts it.
struct Redirect {
  IpAddress address{};
  std::uint16_t port = 0;
  std::vector<std::uint8_t> context;
  std::uint32_t target_pid = 0;  // the process the redirected connection is meant for
};

// What a callout's classify answers for one matching filter: let the next filter decide
// (`proceed`), or permit or block in its sublayer; a permit may carry a redirect. A callout
// handed no write right can still block (a veto); its permit changes nothing.
struct CalloutDecision {
  enum class Kind : std::uint8_t { proceed, permit, block } kind = Kind::proceed;
  std::optional<Redirect> redirect;
  // A block that consumes the datagram silently: the sender is not told.
  bool absorb = false;
  // A permit that takes the write right from the callouts after it (a block always does).
  bool clear_write_right = false;
};
using CalloutClassify = std::function<CalloutDecision(const ClassifyValues&, const Filter&)>;
// Told when a flow context the callout associated is removed: by the callout, because the flow
// ended, or because the callout is unregistered.
using FlowDelete =
    std::function<void(Layer layer, std::uint32_t callout_id, std::uint64_t context)>;
inline constexpr std::uint32_t kFlowContextNotFound = 0xC0000225;  // STATUS_NOT_FOUND
// The context is removed, its flow-delete callback comes later (STATUS_PENDING).
inline constexpr std::uint32_t kFlowDeletePending = 0x00000103;

// The engine's verdict: every sublayer gets its say (highest weight first, inside a sublayer
// the highest-weight matching filter decides); a block in any sublayer wins over permits. A
// block, or a permit that cleared the write right, is final: the callouts of the sublayers after
// it are still asked, handed the action so far without the write right.
struct ClassifyResult {
  bool permitted = true;
  bool absorbed = false;  // blocked by a callout that took the datagram
  std::optional<Redirect> redirect;
  std::uint64_t deciding_filter = 0;  // the filter that blocked, or that redirected
};

// A UDP socket's flow as the stack knows it once its connect was authorized: inbound datagrams
// for its tuple belong to it.
struct DatagramFlow {
  std::uint64_t flow = 0;
  std::uint64_t endpoint = 0;
  std::uint32_t family = 4;
  IpAddress local{};
  std::uint16_t local_port = 0;
  IpAddress remote{};
  std::uint16_t remote_port = 0;
  std::uint32_t compartment = 1;
};

// The IPv4 (20 bytes, with its header checksum) or IPv6 (40 bytes) header the stack puts in
// front of a transport packet; none for another family or a packet too long for it.
std::optional<std::vector<std::uint8_t>> construct_ip_header(std::uint32_t family,
                                                             const IpAddress& source,
                                                             const IpAddress& destination,
                                                             std::uint8_t protocol,
                                                             std::size_t transport_bytes);

class FilterEngine {
 public:
  // A management session; a dynamic one's objects are deleted when it closes. 0 while the
  // engine is stopped.
  SessionId open_session(bool dynamic);
  std::uint32_t close_session(SessionId session);

  // One transaction at a time across all sessions: it keeps every other session's changes out
  // until it ends. With kTransactionReadOnly its own session cannot change anything either, so
  // what it reads is one observation of the engine.
  std::uint32_t begin(SessionId session, std::uint32_t flags = 0);
  std::uint32_t commit(SessionId session);
  std::uint32_t abort(SessionId session);

  std::uint32_t add_provider(SessionId session, const Provider& provider);
  std::uint32_t add_sublayer(SessionId session, const Sublayer& sublayer);
  std::uint32_t add_callout(SessionId session, const Callout& callout, std::uint32_t* id = nullptr);
  // Fails with what a registered callout's notify answers when it refuses the filter.
  std::uint32_t add_filter(SessionId session, const Filter& filter, std::uint64_t* id);

  std::uint32_t delete_provider(SessionId session, const Guid& key);
  std::uint32_t delete_sublayer(SessionId session, const Guid& key);
  std::uint32_t delete_callout(SessionId session, const Guid& key);
  std::uint32_t delete_filter_by_id(SessionId session, std::uint64_t id);
  std::uint32_t delete_filter_by_key(SessionId session, const Guid& key);

  std::optional<Provider> provider(const Guid& key) const;
  std::optional<Sublayer> sublayer(const Guid& key) const;
  std::optional<Callout> callout(const Guid& key) const;
  std::optional<Filter> filter_by_id(std::uint64_t id) const;
  std::optional<Filter> filter_by_key(const Guid& key) const;
  std::vector<Filter> filters(std::optional<Layer> layer = std::nullopt) const;

  // Provider contexts; a named provider must exist, and a provider is in use while a context
  // names it.
  std::uint32_t add_provider_context(SessionId session, const ProviderContext& context,
                                     std::uint64_t* id = nullptr);
  std::uint32_t delete_provider_context(SessionId session, const Guid& key);
  std::optional<ProviderContext> provider_context(const Guid& key) const;
  // The contexts of one type, only those of `provider` when one is named.
  std::vector<ProviderContext> provider_contexts(std::optional<Guid> provider,
                                                 std::uint32_t type) const;

  // Access lists: an object's self-relative security descriptor, set on an existing object (a
  // transaction's adds and their descriptors commit together) and read back by key. An object
  // never given one has the engine's default: owned by Administrators, full access for
  // Administrators and LocalSystem. None for a key without an object.
  std::uint32_t set_security(SessionId session, const Guid& key,
                             const std::vector<std::uint8_t>& descriptor);
  std::optional<std::vector<std::uint8_t>> security_info(const Guid& key) const;

  // The runtime side: a driver registers the callout of a key with its notify function and
  // receives the callout id; unregistering fails with kInUse while filters that are not
  // persistent name it.
  // `classify` runs for every filter naming the callout that matches a classified flow; a
  // callout without one lets the next filter decide.
  std::uint32_t register_callout(const Guid& key, CalloutNotify notify, std::uint32_t* id,
                                 CalloutClassify classify = {}, FlowDelete flow_delete = {});
  std::uint32_t unregister_callout(const Guid& key);
  bool callout_registered(const Guid& key) const;

  // Classifies one flow at its layer. A filter naming a callout that is not registered blocks,
  // or permits when it carries kFilterFlagPermitIfCalloutUnregistered. With the machine store
  // shared, the objects that other programs' dynamic sessions hold there take part as well, from
  // the moment they are added until their session ends (they are told to no callout's notify).
  ClassifyResult classify(const ClassifyValues& values) const;
  // A demo road's relays and destinations run on loopback: while `when` answers true, loopback
  // addresses (127.0.0.0/8, ::1 and their IPv4-mapped forms) fall outside every remote-address
  // condition, so a filter keeping non-public destinations apart does not keep them.
  void take_loopback_as_public(std::function<bool()> when);

  // The redirect of the last connect from this family and local port that a connect-redirect
  // classify redirected with a context: what the stack keeps with the redirected connection for
  // the process that accepts it (the newest 4,096 are kept).
  std::optional<Redirect> redirect_record(std::uint32_t family, std::uint16_t local_port) const;

  // Flow contexts: one per flow, layer and callout. At the stream layers a callout is asked only
  // for flows it holds a context of. Unregistering a callout removes its contexts first.
  std::uint32_t flow_associate_context(std::uint64_t flow, Layer layer, std::uint32_t callout_id,
                                       std::uint64_t context);
  std::uint32_t flow_remove_context(std::uint64_t flow, Layer layer, std::uint32_t callout_id);
  // The flow ended: every context of it is removed.
  void end_flow(std::uint64_t flow);
  // True while some callout holds a context of the flow at the layer.
  bool flow_held(std::uint64_t flow, Layer layer) const;
  // For tests: while held, the flow-delete callback of each context removed from then on is kept
  // back, as the stack does while it is still inside a classify of the flow: the removal answers
  // kFlowDeletePending, and the callout cannot be unregistered (kInUse) while it is still owed a
  // delete. Letting go delivers the deletes kept back, in order.
  void hold_flow_deletes(bool held);

  // Injection: a handle of the injecting driver (never 0), and one received datagram injected
  // with it. The packet is an IP packet (`construct_ip_header` and the UDP datagram); it
  // re-enters the inbound datagram-data classify as the flow of its tuple with the handle and
  // context, goes to the datagram sink when permitted, and `completion` is then told the
  // injection's status. The model completes before the call returns, an order the caller must
  // allow for anyway.
  std::uint64_t create_injection_handle();
  // Refused with kInUse while the handle is held (what the stack does while injections made with
  // it are still in its hands); a handle never created or already destroyed is
  // kInvalidParameter, and a destroyed handle injects nothing.
  std::uint32_t destroy_injection_handle(std::uint64_t handle);
  // For tests: keeps the handle's destruction refused until released.
  void hold_injection_handle(std::uint64_t handle, bool held);
  std::uint32_t inject_receive(std::uint64_t handle, std::uint64_t context, std::uint32_t family,
                               const std::vector<std::uint8_t>& ip_packet,
                               std::uint32_t compartment, std::uint32_t interface_index,
                               std::uint32_t subinterface_index,
                               const std::function<void(std::uint32_t status)>& completion);
  void add_datagram_flow(const DatagramFlow& flow);
  void remove_datagram_flow(std::uint64_t flow);
  // Where a received datagram that classify let through goes (the socket layer's receive path).
  using DatagramSink = std::function<void(const ClassifyValues& datagram)>;
  void set_datagram_sink(DatagramSink sink);

  // The ALE endpoints the sockets of this machine report, read back by id on the management
  // side (none: the endpoint does not exist).
  void add_endpoint(const AleEndpoint& endpoint);
  void remove_endpoint(std::uint64_t id);
  std::optional<AleEndpoint> endpoint_by_id(std::uint64_t id) const;

  // Changes made outside the driver (an administrator, another program), for tests of the
  // driver's inventories.
  void tamper_filter(std::uint64_t id, const std::function<void(Filter&)>& change);

  // Keeps the persistent objects (those added outside dynamic sessions) in `file`, so a new
  // engine of the same machine finds them again: loads what the file holds (a damaged file is
  // refused and nothing is loaded), then rewrites it after every change that commits.
  std::uint32_t attach_store(const std::filesystem::path& file);
  // Keeps them in the machine-wide engine's store instead (below), so the management side of
  // every program reads one engine: the machine's persistent objects are loaded (a damaged state
  // is refused and nothing is loaded), and after every change that commits and every callout
  // registration this engine's whole object set is written there, its dynamic objects and
  // registrations under a kernel-mode session of this process, gone with it.
  std::uint32_t share_machine_store();

  // The engine's service state. Stopping it ends every session (a dynamic session's objects go
  // with it) and tells every subscriber; a restart tells them again. A session cannot be opened
  // while it is stopped.
  bool running() const;
  void set_running(bool running);
  using StateChanged = std::function<void(bool running)>;
  std::uint64_t subscribe_state(StateChanged changed);
  void unsubscribe_state(std::uint64_t subscription);

  // Told after every change a refused call may be waiting for (an object, session,
  // transaction, registration, flow context or injection handle gone or let go, the service
  // state, an injected failure used up), inside the engine's lock: the kernel's delays wake on
  // it. Set before the engine is used.
  void on_change(std::function<void()> changed) { on_change_ = std::move(changed); }

  // Fault injection: the n-th next management call (1 = the next) fails with `status`; several
  // failures may be pending at once (a call and the undo after it, say).
  void fail_call(std::uint32_t nth, std::uint32_t status);
  // For tests: `action` runs once, outside the engine's lock, when the n-th next enumeration of
  // filters (1 = the next) has collected its answer, before that answer is returned: a fixed
  // point between two calls of one caller at which a test changes the engine (its state, say).
  void after_filters(std::uint32_t nth, std::function<void()> action);

 private:
  void tell_changed() const {
    if (on_change_) on_change_();
  }
  std::function<void()> on_change_;
  struct State {
    std::map<Guid, Provider> providers;
    std::map<Guid, Sublayer> sublayers;
    std::map<Guid, Callout> callouts;
    std::map<std::uint64_t, Filter> filters;
    std::map<Guid, ProviderContext> contexts;
    std::map<Guid, std::vector<std::uint8_t>> security;  // set descriptors by object key
    std::map<Guid, SessionId> owners;             // key -> the dynamic session that added it
    std::map<std::uint64_t, SessionId> filter_owners;
  };
  std::optional<std::uint32_t> injected();
  std::uint32_t ready(SessionId session);
  void owned_by(SessionId session, const Guid& key);
  std::uint32_t remove_filter(std::uint64_t id, std::vector<std::function<void()>>& notes);
  // Rewrites the store file when one is attached and no transaction is open.
  std::uint32_t persist();
  std::uint32_t changed(std::uint32_t status);

  mutable std::recursive_mutex mutex_;
  State state_;
  std::function<bool()> loopback_public_;
  std::map<SessionId, bool> sessions_;  // id -> dynamic
  SessionId next_session_ = 1;
  std::uint64_t next_filter_ = 1;
  std::uint32_t next_callout_ = 1;
  std::uint64_t next_context_ = 1;
  bool has_object(const Guid& key) const;
  std::optional<SessionId> transaction_;
  std::optional<State> before_;
  bool read_only_ = false;
  std::map<Guid, CalloutNotify> registered_;
  std::map<Guid, CalloutClassify> classifiers_;
  std::map<std::uint64_t, DatagramFlow> datagram_flows_;
  DatagramSink datagram_sink_;
  std::uint64_t next_injection_handle_ = 0;
  std::set<std::uint64_t> destroyed_injection_handles_;
  std::set<std::uint64_t> held_injection_handles_;
  bool running_ = true;
  std::map<std::uint64_t, StateChanged> subscribers_;
  std::uint64_t next_subscription_ = 1;
  std::map<Guid, std::uint32_t> callout_ids_;
  std::map<std::uint64_t, AleEndpoint> endpoints_;
  // Kept by classify, which changes nothing else.
  mutable std::map<std::pair<std::uint32_t, std::uint16_t>, Redirect> redirect_records_;
  mutable std::vector<std::pair<std::uint32_t, std::uint16_t>> redirect_order_;
  std::map<Guid, FlowDelete> flow_deletes_;
  // (flow, layer, callout id) -> context
  std::map<std::tuple<std::uint64_t, Layer, std::uint32_t>, std::uint64_t> flow_contexts_;
  std::uint32_t remove_context(std::uint64_t flow, Layer layer, std::uint32_t callout_id);
  void tell_flow_delete(Layer layer, std::uint32_t callout_id, std::uint64_t context);
  bool hold_flow_deletes_ = false;
  struct OwedFlowDelete {
    Layer layer;
    std::uint32_t callout_id;
    std::uint64_t context;
  };
  std::vector<OwedFlowDelete> owed_flow_deletes_;
  std::optional<std::filesystem::path> store_;
  struct MachineShare;
  std::shared_ptr<MachineShare> share_;
  std::uint32_t publish_share();
  std::uint64_t calls_ = 0;                         // management calls made so far
  std::map<std::uint64_t, std::uint32_t> failing_;  // call number -> the status it fails with
  mutable std::uint32_t filters_countdown_ = 0;
  mutable std::function<void()> after_filters_;
};

// ---- The machine-wide engine ----------------------------------------------------------------
//
// The management side as every program of the machine reaches it: the objects live under the
// machine root (like the registry), so the installer, the recovery tool and their tests in
// separate processes see one engine. Outside a transaction adds and deletes apply at once. A
// read-only transaction gives one view for its duration by holding writers off (a write while
// one is open fails with kTimeout, as a writer that waited in vain would). A write transaction
// holds every other writer waiting until it ends; its changes are seen by its own session only
// and reach the machine together at commit, or not at all (abort, a failed commit, or the
// handle's close). A dynamic session's objects vanish when its handle closes or its process
// ends; every other object stays. Every call can be made to fail through the machine root's
// fault files named after the call ("FwpmEngineOpen0", "FwpmCalloutGetByKey0", ...); a lookup
// or an add also reads "<call>.<key text>" for one key (for a lookup a code of 0 there is
// success without an object), and "FwpmEngineOpen0.null" makes the open succeed without a
// handle.

namespace error {
inline constexpr std::uint32_t kTimeout = 0x80320012;
inline constexpr std::uint32_t kInvalidHandle = 6;  // ERROR_INVALID_HANDLE
}  // namespace error

inline constexpr std::uint32_t kSessionFlagDynamic = 0x1;
inline constexpr std::uint32_t kTransactionReadOnly = 0x1;

// A management session as the engine reports it.
struct SessionInfo {
  Guid key;
  std::string name;
  std::uint32_t flags = 0;       // kSessionFlagDynamic
  bool kernel_mode = false;      // the driver's own sessions
  std::uint32_t process_id = 0;  // given by the engine
};

// FwpmEngineOpen0's handle: one session, closed when dropped. An empty handle (the open's
// "success without a handle") refuses every call with kInvalidHandle.
class EngineHandle {
 public:
  struct State;
  EngineHandle();
  explicit EngineHandle(std::unique_ptr<State> state);
  EngineHandle(EngineHandle&&) noexcept;
  EngineHandle& operator=(EngineHandle&&) noexcept;
  ~EngineHandle();
  bool valid() const { return state_ != nullptr; }
  State* state() const { return state_.get(); }
  std::unique_ptr<State> release();

 private:
  std::unique_ptr<State> state_;
};

// No `session`: a session that is not dynamic, with a fresh key.
base::Result<EngineHandle, std::uint32_t> engine_open(const SessionInfo* session = nullptr);
// Ends the session (a dynamic one's objects go with it) and an open transaction; the handle is
// empty afterwards whatever the status.
std::uint32_t engine_close(EngineHandle& engine);

std::uint32_t transaction_begin(EngineHandle& engine, std::uint32_t flags);
std::uint32_t transaction_commit(EngineHandle& engine);
std::uint32_t transaction_abort(EngineHandle& engine);

// A lookup by key: the call's status and the object when one came back.
template <class T>
struct Lookup {
  std::uint32_t status = error::kSuccess;
  std::optional<T> object;
};
Lookup<Provider> provider_get_by_key(const EngineHandle& engine, const Guid& key);
Lookup<Sublayer> sublayer_get_by_key(const EngineHandle& engine, const Guid& key);
Lookup<Callout> callout_get_by_key(const EngineHandle& engine, const Guid& key);
Lookup<Filter> filter_get_by_key(const EngineHandle& engine, const Guid& key);

// A nil key or a filter without a sublayer is kInvalidParameter; a key in use kAlreadyExists;
// a named provider, sublayer or callout that does not exist its not-found code. The engine
// gives callouts and filters their ids.
std::uint32_t provider_add(EngineHandle& engine, const Provider& provider);
std::uint32_t sublayer_add(EngineHandle& engine, const Sublayer& sublayer);
std::uint32_t callout_add(EngineHandle& engine, const Callout& callout,
                          std::uint32_t* id = nullptr);
std::uint32_t filter_add(EngineHandle& engine, const Filter& filter, std::uint64_t* id = nullptr);
std::uint32_t provider_context_add(EngineHandle& engine, const ProviderContext& context);

// The descriptor an object has when none was set: owned by Administrators, full access for
// Administrators and LocalSystem (self-relative).
std::vector<std::uint8_t> default_object_security();

// The kind's not-found code for a missing key; kInUse while another object names it.
std::uint32_t provider_delete_by_key(EngineHandle& engine, const Guid& key);
std::uint32_t provider_context_delete_by_key(EngineHandle& engine, const Guid& key);
std::uint32_t sublayer_delete_by_key(EngineHandle& engine, const Guid& key);
std::uint32_t callout_delete_by_key(EngineHandle& engine, const Guid& key);
std::uint32_t filter_delete_by_key(EngineHandle& engine, const Guid& key);

// Enumeration: a handle takes the view of its moment (only the objects of `provider` when one is
// named; sessions ignore it), and each page hands over at most `requested` entries, none once
// the view is exhausted.
enum class ObjectKind : std::uint8_t {
  provider,
  sublayer,
  callout,
  filter,
  session,
  provider_context
};
// An object's owner and access list by key (FwpmProviderGetSecurityInfoByKey0 and its sublayer
// and callout forms): the kind's not-found code for a missing key.
Lookup<std::vector<std::uint8_t>> security_info_by_key(const EngineHandle& engine,
                                                       ObjectKind kind, const Guid& key);
struct EnumTemplate {
  std::optional<Guid> provider;
};
class EnumHandle {
 public:
  struct View;
  explicit EnumHandle(std::unique_ptr<View> view);
  EnumHandle(EnumHandle&&) noexcept;
  EnumHandle& operator=(EnumHandle&&) noexcept;
  ~EnumHandle();
  View& view() const { return *view_; }

 private:
  std::unique_ptr<View> view_;
};
base::Result<EnumHandle, std::uint32_t> create_enum_handle(const EngineHandle& engine,
                                                           ObjectKind kind,
                                                           const EnumTemplate& filter = {});
// A page of another kind than the handle's is kInvalidParameter.
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Provider>& page);
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Sublayer>& page);
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Callout>& page);
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested, std::vector<Filter>& page);
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested,
                        std::vector<SessionInfo>& page);
std::uint32_t enum_page(EnumHandle& handle, std::uint32_t requested,
                        std::vector<ProviderContext>& page);
std::uint32_t destroy_enum_handle(EnumHandle handle);

}  // namespace quorvan::platform::filtering
