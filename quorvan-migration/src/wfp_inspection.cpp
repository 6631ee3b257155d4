#include "quorvan_migration/wfp_inspection.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/writer.hpp"
#include "base/little_endian.hpp"
#include "platform/processes/process_identity.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "wfp_enumeration.hpp"

namespace quorvan::migration {
namespace {

namespace wfp = platform::filtering;
namespace dwfp = driver::wfp;
using base::fail;
using base::json::Member;
using base::json::Tree;
using base::json::Value;

constexpr std::uint64_t kFilterWeight = 0x10000;

// An object of the product's namespaces by the first half of its key's first word.
bool product_key(const Guid& key) {
  const std::uint32_t high = key.data1 >> 16;
  return high == 0xA7E2 || high == 0xA7E3 || high == 0xA7E4;
}
bool product_key(const std::optional<Guid>& key) {
  return key && product_key(*key);
}

const WfpModule* module_of_provider(const Guid& key) {
  for (const auto& m : wfp_modules()) {
    if (m.provider == key) return &m;
  }
  return nullptr;
}

const WfpModule* module_of_sublayer(const Guid& key) {
  for (const auto& m : wfp_modules()) {
    if (m.sublayer == key) return &m;
  }
  return nullptr;
}

struct FilterClass {
  const WfpModule* module = nullptr;
  std::uint32_t WfpCounters::*counter = nullptr;
};

// Which of the driver's filter key patterns a key follows: its namespace's filter word and
// schema, an index in range, and a scope (Data4) exactly where the role is a game's.
std::optional<FilterClass> classify_filter_key(const Guid& key) {
  const bool unscoped = key.data4 == decltype(key.data4){};
  for (const auto& m : wfp_modules()) {
    if (key.data1 != m.filter_data1 || key.data2 != m.schema) continue;
    const auto rf = wfp_key_index(m, key.data3);
    if (!rf) return std::nullopt;
    if (!m.current) {
      if (unscoped) return std::nullopt;
      return FilterClass{&m, &WfpCounters::historical_filters};
    }
    const bool shared = dwfp::shared_role(*m.current, rf->role);
    if (unscoped != shared) return std::nullopt;
    switch (*m.current) {
      case dwfp::Namespace::native:
        return FilterClass{
            &m, shared ? &WfpCounters::native_shared_filters : &WfpCounters::native_game_filters};
      case dwfp::Namespace::stream:
        return FilterClass{&m, &WfpCounters::native_stream_filters};
      case dwfp::Namespace::udp:
        break;
    }
    return FilterClass{&m, &WfpCounters::native_udp_filters};
  }
  return std::nullopt;
}

// An application id: UTF-16 of even length, starting with a backslash, ending with its only zero
// unit.
bool app_id_shape(const std::vector<std::uint8_t>& b, std::size_t max) {
  if (b.size() % 2 != 0 || b.size() < 4 || b.size() > max) return false;
  if (b[0] != '\\' || b[1] != 0) return false;
  for (std::size_t i = 0; i + 2 < b.size(); i += 2) {
    if (b[i] == 0 && b[i + 1] == 0) return false;
  }
  return b[b.size() - 2] == 0 && b[b.size() - 1] == 0;
}

enum class Principal : std::uint8_t { any, user, route_service };

// A self-relative descriptor with only an access list of one allow entry (mask 1) for one SID,
// every other byte zero; a game's filter names a user account, a shared one the route service.
bool descriptor_shape(const std::vector<std::uint8_t>& d, Principal principal) {
  if (d.size() < 20 || d.size() > 256) return false;
  if (d[0] != 1 || d[1] != 0 || base::load_le<std::uint16_t>(&d[2]) != 0x8004) return false;
  for (std::size_t at = 4; at < 16; ++at) {
    if (d[at] != 0) return false;
  }
  const std::size_t acl = base::load_le<std::uint32_t>(&d[16]);
  if (acl < 20 || acl % 4 != 0 || acl + 16 + 8 > d.size()) return false;
  const std::size_t acl_size = base::load_le<std::uint16_t>(&d[acl + 2]);
  if (d[acl] != 2 || d[acl + 1] != 0 || base::load_le<std::uint16_t>(&d[acl + 4]) != 1 ||
      base::load_le<std::uint16_t>(&d[acl + 6]) != 0) {
    return false;
  }
  const std::size_t ace = acl + 8;
  const std::size_t ace_size = base::load_le<std::uint16_t>(&d[ace + 2]);
  if (d[ace] != 0 || d[ace + 1] != 0 || base::load_le<std::uint32_t>(&d[ace + 4]) != 1) {
    return false;
  }
  const std::size_t sid = ace + 8;
  const std::size_t sub = d[sid + 1];
  const std::size_t sid_size = 8 + 4 * sub;
  if (d[sid] != 1 || sub > 15 || ace_size != 8 + sid_size || acl_size != 8 + ace_size ||
      acl + acl_size > d.size()) {
    return false;
  }
  for (std::size_t at = 20; at < d.size(); ++at) {
    if ((at < acl || at >= acl + acl_size) && d[at] != 0) return false;
  }
  const std::vector<std::uint8_t> named(d.begin() + static_cast<std::ptrdiff_t>(sid),
                                        d.begin() + static_cast<std::ptrdiff_t>(sid + sid_size));
  switch (principal) {
    case Principal::any:
      return true;
    case Principal::route_service:
      return d.size() == 68 && named == platform::service_sid(kRouteServiceName);
    case Principal::user:
      break;
  }
  const auto word = [&](std::size_t n) { return base::load_le<std::uint32_t>(&named[8 + 4 * n]); };
  static constexpr std::uint8_t kNtAuthority[] = {0, 0, 0, 0, 0, 5};
  const bool nt_authority = std::equal(named.begin() + 2, named.begin() + 8, kNtAuthority);
  return d.size() == 64 && nt_authority && sub == 5 && word(0) == 21 && word(1) != 0 &&
         word(2) != 0 && word(3) != 0 && word(4) > 999;
}

// The historical namespace's filter: the route service's process by application, user and TCP,
// a terminating callout, its scope (Data4) as its raw context.
bool historical_filter_shape(const wfp::Filter& filter, const WfpModule& module,
                             const WfpRoleFamily& rf) {
  if (filter.provider != module.provider || filter.sublayer != module.sublayer ||
      filter.layer != wfp_role_layer(module, rf.role, rf.family)) {
    return false;
  }
  // The engine may mark a filter indexed; that flag is its own, not the driver's.
  if ((filter.flags & ~wfp::kFilterFlagIndexed) != 0 || !filter.provider_data.empty() ||
      filter.action != wfp::ActionType::callout_terminating ||
      filter.callout != wfp_callout_key(module, rf.role, rf.family) ||
      filter.raw_context != base::load_le<std::uint64_t>(filter.key.data4.data()) ||
      filter.weight != kFilterWeight || filter.conditions.size() != 3) {
    return false;
  }
  int apps = 0;
  int protocols = 0;
  int users = 0;
  for (const auto& c : filter.conditions) {
    if (c.match != wfp::Match::equal) return false;
    switch (c.field) {
      case wfp::ConditionField::app_id:
        ++apps;
        if (c.value.type != wfp::ValueType::byte_blob) return false;
        break;
      case wfp::ConditionField::user_id:
        ++users;
        if (c.value.type != wfp::ValueType::security_descriptor) return false;
        break;
      case wfp::ConditionField::ip_protocol:
        ++protocols;
        if (c.value.type != wfp::ValueType::uint8 || c.value.number != 6) return false;
        break;
      default:
        return false;
    }
  }
  return apps == 1 && users == 1 && protocols == 1;
}

struct Walks {
  WfpInspection& inspection;
  std::set<Guid> filter_keys;

  void seen(std::string kind, const Guid& key, bool exact, std::optional<std::uint64_t> id,
            std::optional<bool> registered) {
    if (!exact) ++inspection.counters.schema_mismatches;
    inspection.visible_objects.push_back(visible(std::move(kind), key, exact, id, registered));
  }

  void provider(const wfp::Provider& p) {
    if (!product_key(p.key)) return;
    ++inspection.counters.providers;
    seen("provider", p.key,
         module_of_provider(p.key) && p.flags == 0 && p.service_name.empty() &&
             p.provider_data.empty(),
         std::nullopt, std::nullopt);
  }

  void sublayer(const wfp::Sublayer& s) {
    if (!product_key(s.key) && !product_key(s.provider)) return;
    ++inspection.counters.sublayers;
    const WfpModule* m = module_of_sublayer(s.key);
    seen("sublayer", s.key,
         m && s.provider == m->provider && s.flags == 0 &&
             (!m->sublayer_weight || s.weight == *m->sublayer_weight) && s.provider_data.empty(),
         std::nullopt, std::nullopt);
  }

  void callout(const wfp::Callout& c) {
    if (!product_key(c.key) && !product_key(c.provider)) return;
    ++inspection.counters.callouts;
    seen("callout", c.key, callout_shape(c, true), c.callout_id,
         (c.flags & wfp::kCalloutFlagRegistered) != 0);
  }

  void filter(const wfp::Filter& f) {
    const bool calls_product = (f.action == wfp::ActionType::callout_terminating ||
                                f.action == wfp::ActionType::callout_inspection ||
                                f.action == wfp::ActionType::callout_unknown) &&
                               product_key(f.callout);
    if (!product_key(f.key) && !product_key(f.provider) && !product_key(f.sublayer) &&
        !calls_product) {
      return;
    }
    ++inspection.counters.filters;
    const auto cls = classify_filter_key(f.key);
    const bool first = filter_keys.insert(f.key).second;
    if (cls) ++(inspection.counters.*(cls->counter));
    seen("filter", f.key, cls && first && filter_is_exact(f, *cls->module, f.key.data3),
         f.filter_id, std::nullopt);
  }

  // The driver registers none: every product context is out of shape.
  void context(const wfp::ProviderContext& c) {
    if (!product_key(c.key) && !product_key(c.provider)) return;
    ++inspection.counters.provider_contexts;
    seen("provider_context", c.key, false, std::nullopt, std::nullopt);
  }
};

std::optional<InspectionError> enumerate(const wfp::EngineHandle& engine, Walks& walks) {
  auto failure =
      walk_wfp_enumeration<wfp::Provider>(
          engine, wfp::ObjectKind::provider,
          {"FwpmProviderCreateEnumHandle0", "FwpmProviderEnum0", "FwpmProviderDestroyEnumHandle0"},
          [&](const wfp::Provider& p) { walks.provider(p); })
          .failure;
  if (failure) return failure;
  failure =
      walk_wfp_enumeration<wfp::Sublayer>(
          engine, wfp::ObjectKind::sublayer,
          {"FwpmSubLayerCreateEnumHandle0", "FwpmSubLayerEnum0", "FwpmSubLayerDestroyEnumHandle0"},
          [&](const wfp::Sublayer& s) { walks.sublayer(s); })
          .failure;
  if (failure) return failure;
  failure = walk_wfp_enumeration<wfp::Callout>(engine, wfp::ObjectKind::callout,
                                               {"FwpmCalloutCreateEnumHandle0", "FwpmCalloutEnum0",
                                                "FwpmCalloutDestroyEnumHandle0"},
                                               [&](const wfp::Callout& c) { walks.callout(c); })
                .failure;
  if (failure) return failure;
  failure = walk_wfp_enumeration<wfp::Filter>(
                engine, wfp::ObjectKind::filter,
                {"FwpmFilterCreateEnumHandle0", "FwpmFilterEnum0", "FwpmFilterDestroyEnumHandle0"},
                [&](const wfp::Filter& f) { walks.filter(f); })
                .failure;
  if (failure) return failure;
  return walk_wfp_enumeration<wfp::ProviderContext>(
             engine, wfp::ObjectKind::provider_context,
             {"FwpmProviderContextCreateEnumHandle0", "FwpmProviderContextEnum0",
              "FwpmProviderContextDestroyEnumHandle0"},
             [&](const wfp::ProviderContext& c) { walks.context(c); })
      .failure;
}

using Outcome = base::Result<WfpInspection, WfpInspectionFailure>;

// Ends the observer's session: the transaction first when the inspection stopped inside it, then
// the engine. A clean-up failure after a whole inspection becomes the failure and keeps the
// inspection; after a failure its codes are added to it.
Outcome close_inspection_engine(wfp::EngineHandle& engine, Outcome result, bool abort) {
  const std::uint32_t aborted =
      abort ? wfp::transaction_abort(engine) : static_cast<std::uint32_t>(wfp::error::kSuccess);
  const std::uint32_t closed = wfp::engine_close(engine);
  const auto code = [](std::uint32_t status) {
    return status == wfp::error::kSuccess ? std::nullopt : std::optional<std::uint32_t>(status);
  };
  if (!result) {
    WfpInspectionFailure failure = std::move(result).error();
    failure.transaction_abort_error = code(aborted);
    failure.engine_close_error = code(closed);
    return fail(std::move(failure));
  }
  WfpInspection inspection = std::move(result).value();
  if (aborted == wfp::error::kSuccess && closed == wfp::error::kSuccess) {
    inspection.observer_engine_closed = true;
    return inspection;
  }
  WfpInspectionFailure failure;
  failure.error = aborted != wfp::error::kSuccess
                      ? InspectionError{"FwpmTransactionAbort0(observer_cleanup)", aborted, {}}
                      : InspectionError{"FwpmEngineClose0(observer)", closed, {}};
  failure.transaction_abort_error = code(aborted);
  failure.engine_close_error = code(closed);
  failure.partial_inspection = std::move(inspection);
  return fail(std::move(failure));
}

// ---- the report ----

Value null_value() {
  return Value();
}
Value boolean(bool v) {
  return Value(Value::Storage(v));
}
Value number(std::uint64_t v) {
  return Value(Value::Storage(v));
}
Value text(std::string v) {
  return Value(Value::Storage(std::move(v)));
}
Value array(std::vector<Value> items) {
  return Value(Value::Storage(std::move(items)));
}
Value object(std::vector<Member> members) {
  return Value(Value::Storage(std::move(members)));
}
template <class T>
Value optional_number(const std::optional<T>& v) {
  return v ? number(*v) : null_value();
}
Value optional_boolean(const std::optional<bool>& v) {
  return v ? boolean(*v) : null_value();
}

const char* state_text(ExactReadState state) {
  switch (state) {
    case ExactReadState::present:
      return "present";
    case ExactReadState::not_found:
      return "not_found";
    case ExactReadState::unreadable:
      return "unreadable";
    case ExactReadState::invalid_response:
      break;
  }
  return "invalid_response";
}

Value observation_value(const ExactObjectObservation& o) {
  return object({{"kind", text(o.kind)},
                 {"key", text(o.key)},
                 {"state", text(state_text(o.state))},
                 {"windows_error", optional_number(o.windows_error)},
                 {"descriptor_matches", optional_boolean(o.descriptor_matches)},
                 {"native_id", optional_number(o.native_id)},
                 {"runtime_registered", optional_boolean(o.runtime_registered)}});
}

Value observations_value(const std::vector<ExactObjectObservation>& all) {
  std::vector<Value> out;
  for (const auto& o : all) out.push_back(observation_value(o));
  return array(std::move(out));
}

Value cleanup_value(const std::vector<InspectionError>& destroyed,
                    const std::optional<std::uint32_t>& aborted,
                    const std::optional<std::uint32_t>& closed) {
  if (destroyed.empty() && !aborted && !closed) return null_value();
  std::vector<Value> releases;
  for (const auto& d : destroyed) {
    releases.push_back(
        object({{"operation", text(d.operation)}, {"windows_error", number(d.code.value_or(0))}}));
  }
  return object({{"transaction_abort_windows_error", optional_number(aborted)},
                 {"engine_close_windows_error", optional_number(closed)},
                 {"enumeration_destroy_errors", array(std::move(releases))}});
}

Value device_namespace_value(const DeviceNamespaceObservation& observation) {
  std::vector<Value> directories;
  for (const auto& d : observation.directories) {
    std::vector<Value> matches;
    for (const auto& m : d.exact_matches)
      matches.push_back(object({{"object_type", text(m.object_type)}}));
    Value error = null_value();
    if (d.error) {
      error = object({{"operation", text(d.error->operation)},
                      {"ntstatus", optional_number(d.error->ntstatus)},
                      {"windows_error", optional_number(d.error->windows_error)},
                      {"directory_close_windows_error",
                       optional_number(d.error->directory_close_windows_error)}});
    }
    directories.push_back(object({{"directory", text(d.directory)},
                                  {"enumeration_complete", boolean(d.enumeration_complete)},
                                  {"entries_observed", number(d.entries_observed)},
                                  {"exact_matches", array(std::move(matches))},
                                  {"error", std::move(error)}}));
  }
  return object({{"directories", array(std::move(directories))}});
}

Value inspection_as_value(const WfpInspection& in);

Value error_as_value(const InspectionError& error, const std::optional<std::uint32_t>& aborted,
                     const std::optional<std::uint32_t>& closed, const WfpInspection* partial) {
  return object({{"operation", text(error.operation)},
                 {"windows_error", optional_number(error.code)},
                 {"observer_cleanup", cleanup_value(error.further, aborted, closed)},
                 {"partial_inspection", partial ? inspection_as_value(*partial) : null_value()}});
}

Value inspection_as_value(const WfpInspection& in) {
  const WfpCounters& c = in.counters;
  std::vector<Value> sessions;
  for (const auto& s : in.sessions) {
    sessions.push_back(object({{"key", text(s.key)},
                               {"dynamic", boolean(s.dynamic)},
                               {"kernel_mode", boolean(s.kernel_mode)},
                               {"flags", number(s.flags)},
                               {"descriptor_matches", boolean(s.descriptor_matches)}}));
  }
  return object(
      {{"schema", text("quorvan-gen2-wfp-inspection/5")},
       {"namespace_schema", number(2)},
       {"recognized_namespace_schemas", array({number(1), number(2), number(3), number(4)})},
       {"api_enumeration_exhausted", boolean(in.api_enumeration_exhausted)},
       {"observer_engine_closed", boolean(in.observer_engine_closed)},
       {"visibility_limited_by_object_access", boolean(in.visibility_limited_by_object_access)},
       {"visible_schema_matches", boolean(in.visible_schema_matches)},
       {"namespace_absent_verified", boolean(false)},
       {"cleanup_authorized", boolean(false)},
       {"providers", number(c.providers)},
       {"sublayers", number(c.sublayers)},
       {"callouts", number(c.callouts)},
       {"filters", number(c.filters)},
       {"historical_filters", number(c.historical_filters)},
       {"native_game_filters", number(c.native_game_filters)},
       {"native_shared_filters", number(c.native_shared_filters)},
       {"native_stream_filters", number(c.native_stream_filters)},
       {"native_udp_filters", number(c.native_udp_filters)},
       {"provider_contexts", number(c.provider_contexts)},
       {"schema_mismatches", number(c.schema_mismatches)},
       {"exact_objects", observations_value(in.exact_objects)},
       {"visible_objects", observations_value(in.visible_objects)},
       {"sessions", array(std::move(sessions))},
       {"session_enumeration_exhausted", boolean(in.sessions_exhausted)},
       {"session_enumeration_error",
        in.session_enumeration_error
            ? error_as_value(*in.session_enumeration_error, std::nullopt, std::nullopt, nullptr)
            : null_value()},
       {"object_session_association_verified", boolean(false)},
       {"runtime_registration_absence_verified", boolean(false)},
       {"passive_device_namespace", in.passive_device_namespace
                                        ? device_namespace_value(*in.passive_device_namespace)
                                        : null_value()}});
}

Tree tree_of(const Value& v) {
  if (const bool* b = v.as_bool()) return Tree::of_bool(*b);
  if (const std::uint64_t* u = v.as_unsigned()) return Tree::of_unsigned(*u);
  if (const auto* s = v.as_string()) return Tree::of_string(*s);
  if (const Value::Array* items = v.as_array()) {
    Tree out = Tree::array();
    for (const auto& item : *items) out.push_back(tree_of(item));
    return out;
  }
  if (const Value::Object* members = v.as_object()) {
    Tree out = Tree::object();
    for (const auto& m : *members) out.insert(m.key, tree_of(m.value));
    return out;
  }
  return Tree();
}

}  // namespace

bool filter_is_exact(const wfp::Filter& filter, const WfpModule& module, std::uint32_t index) {
  const auto rf = wfp_key_index(module, index);
  if (!rf) return false;
  const std::uint32_t pair = rf->role;
  const auto ns = module.current;
  // The driver's own namespaces are judged by the shapes it adds its filters with; only the
  // historical one, which no current driver adds, is judged by its layout here.
  if (ns) {
    const bool shape = dwfp::shared_role(*ns, pair)
                           ? dwfp::unscoped_filter_shape(*ns, pair, rf->family, filter)
                           : dwfp::scoped_filter_shape(*ns, pair, rf->family, filter);
    if (!shape) return false;
  } else if (!historical_filter_shape(filter, module, *rf)) {
    return false;
  }
  if (filter.conditions.empty()) return true;

  // The values the shapes leave open: one application id and one user descriptor naming the
  // principal the role's filters are for.
  const std::size_t app_max = ns ? 4096 : 1024;
  Principal principal = Principal::any;
  if (ns == dwfp::Namespace::udp ||
      (ns == dwfp::Namespace::native && !dwfp::shared_role(*ns, pair))) {
    principal = Principal::user;
  } else if (ns == dwfp::Namespace::native) {
    principal = Principal::route_service;
  }
  for (const auto& c : filter.conditions) {
    if (c.field == wfp::ConditionField::app_id && !app_id_shape(c.value.bytes, app_max)) {
      return false;
    }
    if (c.field == wfp::ConditionField::user_id && !descriptor_shape(c.value.bytes, principal)) {
      return false;
    }
  }
  return true;
}

base::Result<WfpInspection, WfpInspectionFailure> inspect_wfp_read_only() {
  auto opened = wfp::engine_open();
  if (!opened)
    return fail(WfpInspectionFailure{{"FwpmEngineOpen0", opened.error(), {}}, {}, {}, {}});
  wfp::EngineHandle engine = std::move(opened).value();
  if (!engine.valid()) {
    return fail(
        WfpInspectionFailure{{"FwpmEngineOpen0(invalid_success)", std::nullopt, {}}, {}, {}, {}});
  }
  if (const auto status = wfp::transaction_begin(engine, wfp::kTransactionReadOnly);
      status != wfp::error::kSuccess) {
    Outcome failed =
        fail(WfpInspectionFailure{{"FwpmTransactionBegin0(read_only)", status, {}}, {}, {}, {}});
    return close_inspection_engine(engine, std::move(failed), false);
  }

  WfpInspection inspection;
  Walks walks{inspection, {}};
  if (auto failure = enumerate(engine, walks)) {
    Outcome failed = fail(WfpInspectionFailure{std::move(*failure), {}, {}, {}});
    return close_inspection_engine(engine, std::move(failed), true);
  }
  inspection.exact_objects = objects(engine);
  if (const auto status = wfp::transaction_abort(engine); status != wfp::error::kSuccess) {
    Outcome failed =
        fail(WfpInspectionFailure{{"FwpmTransactionAbort0(read_only)", status, {}}, {}, {}, {}});
    return close_inspection_engine(engine, std::move(failed), false);
  }
  inspection.api_enumeration_exhausted = true;
  inspection.visible_schema_matches = inspection.counters.schema_mismatches == 0;

  if (auto listed = sessions(engine, inspection); !listed) {
    inspection.session_enumeration_error = std::move(listed).error();
  }
  inspection.passive_device_namespace = list_passive_device_namespace();
  return close_inspection_engine(engine, std::move(inspection), false);
}

std::string write_wfp_inspection_report(const WfpInspection& inspection) {
  base::json::Writer w;
  w.value(inspection_as_value(inspection));
  return w.take();
}

Tree wfp_inspection_value(const WfpInspection& inspection) {
  return tree_of(inspection_as_value(inspection));
}

Tree inspection_error_value(const WfpInspectionFailure& failure) {
  return tree_of(
      error_as_value(failure.error, failure.transaction_abort_error, failure.engine_close_error,
                     failure.partial_inspection ? &*failure.partial_inspection : nullptr));
}

std::string write_wfp_inspection_error_report(const WfpInspectionFailure& failure) {
  Tree report = Tree::object();
  report.insert("schema", Tree::of_string("quorvan-gen2-wfp-inspection-error/1"));
  report.insert("error", inspection_error_value(failure));
  report.insert("api_enumeration_exhausted", Tree::of_bool(false));
  report.insert("namespace_absent_verified", Tree::of_bool(false));
  report.insert("cleanup_authorized", Tree::of_bool(false));
  base::json::Writer w;
  base::json::write_tree(w, report);
  return w.take();
}

}  // namespace quorvan::migration
