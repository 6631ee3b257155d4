/*
 * Runs as a Windows service that removes one installation's leftover filtering-platform objects: a
 * provider, a sublayer, the numbered callouts, and the filters and provider contexts tied to them.
 * The dispatcher hands control to the service main, which makes one pass, writes a result file and
 * then reports itself stopped. A pass checks its own image, the request file, the boot, the driver
 * service and the loaded modules before it opens the filter engine. Reading, judging and deleting
 * then share one read-write transaction, so a refusal undoes every delete, and a second engine
 * confirms the result after the commit. An Observed record is filled along the way and goes into
 * the report whatever the outcome.
 */
#include "quorvan_migration/recovery/admission_reclaim_service.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json/writer.hpp"
#include "base/little_endian.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/security_text.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_control.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {
namespace {

namespace wfp = platform::filtering;
namespace svc = platform::service;
namespace r = platform::service_rights;
using platform::ServiceApi;

// What a read that came back without the answer it promised counts as (ERROR_INVALID_DATA).
constexpr std::uint32_t kInvalidAnswer = 13;
// Stands in as the refusal code when the engine open reports success but hands back an unusable
// handle, since there is no failing status to pass on.
constexpr std::uint32_t kNullHandle = wfp::error::kInvalidHandle;
// Upper bound on the provider's data blob at read time. A larger blob counts as an invalid answer,
// while one within the bound still has to be exactly 16 bytes to pass check_shape.
constexpr std::size_t kMostProviderData = 4096;
// Besides sizing each request this is the end signal: enumerate stops at the first page that does
// not hold exactly this many objects.
constexpr std::uint32_t kEnumPage = 128;
// Equals 1024 full pages of 128. One more object makes the enumeration refuse, so neither the loop
// nor the vector can grow without limit.
constexpr std::size_t kMostEnumerated = 131'072;
// Longer text is cut to this length, not refused, because the security text is evidence for the
// report and decides nothing.
constexpr std::size_t kMostSecurityText = 1024;
// Service-specific exit code for a run whose result file could not be written. A refusal that did
// reach the file exits with 1 instead, so the two can be told apart.
constexpr std::uint32_t kResultNotWritten = 2;

// Marks a native call name as coming from this pass: "FwpmEngineOpen0" becomes
// "FwpmEngineOpen0.admission_reclaim".
std::string tag(std::string_view call) {
  return std::string(call) + ".admission_reclaim";
}

// Builds a refusal. An empty call stays empty instead of becoming a bare suffix, which marks a
// refusal decided by a rule and not by a native call. Pass `changed` as true only once the
// transaction has been committed; before that point an abort leaves the engine as it was.
ReclaimRefusal refused(std::string step, std::string_view call = {}, std::uint32_t code = 0,
                       bool changed = false) {
  return {std::move(step), call.empty() ? std::string() : tag(call), code, changed};
}

// Matches only the first two fields of the key. data3 and data4 stay free because they carry the
// role or context index and the context bytes, which the stricter checks examine separately.
bool in_family(const Guid& key, std::uint32_t data1) {
  return key.data1 == data1 && key.data2 == 3;
}

bool zero(const std::array<std::uint8_t, 8>& bytes) {
  return bytes == std::array<std::uint8_t, 8>{};
}

// A read of one fixed object: absent, present, or failed with its code.
template <class T>
struct Read {
  // Empty with a zero code means absent. Test the code first, because a failed read is empty as
  // well.
  std::optional<T> object;
  std::uint32_t code = 0;  // non-zero: failed
};

// Turns a lookup into one of the three Read states. Absence needs both the expected not-found
// status and no object; a not-found status that still carries an object falls to the next line and
// becomes a failure with that status. Success without an object becomes kInvalidAnswer, so a
// missing answer is never mistaken for an absent object.
template <class T>
Read<T> judge_lookup(const wfp::Lookup<T>& lookup, std::uint32_t not_found) {
  if (lookup.status == not_found && !lookup.object) return {};
  if (lookup.status != wfp::error::kSuccess) return {std::nullopt, lookup.status};
  if (!lookup.object) return {std::nullopt, kInvalidAnswer};
  return {lookup.object, 0};
}

Read<wfp::Provider> read_provider(const wfp::EngineHandle& engine) {
  auto read = judge_lookup(wfp::provider_get_by_key(engine, admission_provider_key()),
                           wfp::error::kProviderNotFound);
  // An oversized blob drops the whole provider and fails the read, so the later code never handles
  // data beyond the bound.
  if (read.object && read.object->provider_data.size() > kMostProviderData) {
    return {std::nullopt, kInvalidAnswer};
  }
  return read;
}

Read<wfp::Sublayer> read_sublayer(const wfp::EngineHandle& engine) {
  return judge_lookup(wfp::sublayer_get_by_key(engine, admission_sublayer_key()),
                      wfp::error::kSublayerNotFound);
}

Read<wfp::Callout> read_callout(const wfp::EngineHandle& engine, std::uint16_t role) {
  return judge_lookup(wfp::callout_get_by_key(engine, admission_callout_key(role)),
                      wfp::error::kCalloutNotFound);
}

// A snapshot of the fixed objects taken inside the transaction. An empty slot means the object was
// absent, because read_fixed returns a refusal when a read fails.
struct FixedObjects {
  std::optional<wfp::Provider> provider;
  std::optional<wfp::Sublayer> sublayer;
  std::array<std::optional<wfp::Callout>, kAdmissionCallouts> callouts;
  // Ranges from 0 to 2 + kAdmissionCallouts. judge_and_delete treats 0 as nothing to do, and
  // check_shape accepts only the full count, so anything between is a partial set.
  std::size_t present() const {
    return (provider ? 1u : 0u) + (sublayer ? 1u : 0u) +
           static_cast<std::size_t>(std::count_if(callouts.begin(), callouts.end(),
                                                  [](const auto& c) { return c.has_value(); }));
  }
};

// The provider, the sublayer and the six callouts in that order; the first failed read refuses.
std::optional<ReclaimRefusal> read_fixed(const wfp::EngineHandle& engine, FixedObjects& found) {
  auto provider = read_provider(engine);
  if (provider.code != 0) return refused("read", "FwpmProviderGetByKey0", provider.code);
  found.provider = provider.object;
  auto sublayer = read_sublayer(engine);
  if (sublayer.code != 0) return refused("read", "FwpmSubLayerGetByKey0", sublayer.code);
  found.sublayer = sublayer.object;
  // Roles count from 1 while the array counts from 0, so role 1 lands in slot 0. The same shift
  // appears wherever a role indexes this array.
  for (std::uint16_t role = 1; role <= kAdmissionCallouts; ++role) {
    auto callout = read_callout(engine, role);
    if (callout.code != 0) return refused("read", "FwpmCalloutGetByKey0", callout.code);
    found.callouts[role - 1] = callout.object;
  }
  return std::nullopt;
}

std::string error_text(std::uint32_t code) {
  // The text takes 16 characters and a terminator, which fits in 20: code 5 gives "error
  // 0x00000005".
  char text[20];
  std::snprintf(text, sizeof text, "error 0x%08x", code);
  return text;
}

// One object's owner and access list as text, or the failing code; never a refusal.
std::string security_value(const wfp::EngineHandle& engine, wfp::ObjectKind kind,
                           const Guid& key) {
  // Each failing step becomes text in place of the descriptor, so an unreadable access list shows
  // up in the report without stopping the reclaim.
  const auto descriptor = wfp::security_info_by_key(engine, kind, key);
  if (descriptor.status != wfp::error::kSuccess) return error_text(descriptor.status);
  if (!descriptor.object) return error_text(kInvalidAnswer);
  auto security = platform::object_security_from_self_relative(*descriptor.object);
  if (!security.ok()) return error_text(security.error());
  return platform::owner_and_dacl_sddl(security.value());
}

// Appends one "label=value" entry per fixed object: provider, sublayer, then callout1 onwards. It
// runs before check_shape, so a refusal over a partial or misshapen set still carries this
// evidence. An object missing from a partial set gets the error text of its failed lookup.
void record_security(const wfp::EngineHandle& engine, Observed& seen) {
  const auto add = [&](std::string label, wfp::ObjectKind kind, const Guid& key) {
    std::string value = security_value(engine, kind, key);
    // The cut applies to the value alone, so the label in front of it is always whole.
    if (value.size() > kMostSecurityText) value.resize(kMostSecurityText);
    seen.security.push_back(label + "=" + value);
  };
  add("provider", wfp::ObjectKind::provider, admission_provider_key());
  add("sublayer", wfp::ObjectKind::sublayer, admission_sublayer_key());
  for (std::uint16_t role = 1; role <= kAdmissionCallouts; ++role) {
    add("callout" + std::to_string(role), wfp::ObjectKind::callout, admission_callout_key(role));
  }
}

// Accepts the fixed objects only as a complete set with the expected flags, owner and layers. The
// count check must come first, because the code below dereferences the sublayer and each callout
// without testing them again.
std::optional<ReclaimRefusal> check_shape(const FixedObjects& found) {
  if (!found.provider || found.present() != 2u + kAdmissionCallouts) return refused("partial");
  const wfp::Provider& provider = *found.provider;
  // The disabled flag is tolerated beside the persistent one; any other combination refuses. The
  // data must be 16 bytes because judge_and_delete compares it with the installation id.
  if ((provider.flags != wfp::kProviderFlagPersistent &&
       provider.flags != (wfp::kProviderFlagPersistent | wfp::kProviderFlagDisabled)) ||
      provider.service_name != kRouteServiceName || provider.provider_data.size() != 16) {
    return refused("shape");
  }
  const wfp::Sublayer& sublayer = *found.sublayer;
  if (sublayer.flags != wfp::kSublayerFlagPersistent ||
      sublayer.provider != admission_provider_key()) {
    return refused("shape");
  }
  for (std::uint16_t role = 1; role <= kAdmissionCallouts; ++role) {
    const wfp::Callout& callout = *found.callouts[role - 1];
    // Tested ahead of the exact flag comparison, which would also reject a registered callout but
    // only as "shape". This way a callout that a driver currently has registered with the engine
    // gets its own step name.
    if ((callout.flags & wfp::kCalloutFlagRegistered) != 0) return refused("registered");
    if (callout.flags != wfp::kCalloutFlagPersistent ||
        callout.provider != admission_provider_key() ||
        callout.applicable_layer != admission_callout_layer(role)) {
      return refused("shape");
    }
  }
  return std::nullopt;
}

// Every object of one kind, 128 at a time; the handle is destroyed on every path and its failure
// counts only when the enumeration itself succeeded.
template <class T>
std::optional<ReclaimRefusal> enumerate(const wfp::EngineHandle& engine, wfp::ObjectKind kind,
                                        std::string_view noun, std::vector<T>& out) {
  // The noun completes the native names used in refusals: "Filter" gives
  // "FwpmFilterCreateEnumHandle0".
  const std::string create = "Fwpm" + std::string(noun) + "CreateEnumHandle0";
  auto handle = wfp::create_enum_handle(engine, kind);
  if (!handle.ok()) return refused("enumerate", create, handle.error());
  std::optional<ReclaimRefusal> failure;
  // A short page ends the loop, and an empty one counts as short. With 256 objects, two full pages
  // arrive and a third, empty page stops it; with 130, the second page of 2 does.
  for (;;) {
    std::vector<T> page;
    const std::uint32_t status = wfp::enum_page(handle.value(), kEnumPage, page);
    // Checks the page before it is appended, so `out` never exceeds kMostEnumerated. A page larger
    // than requested is also refused, as the answer breaks the request's own limit.
    if (status == wfp::error::kSuccess &&
        (page.size() > kEnumPage || out.size() + page.size() > kMostEnumerated)) {
      failure = refused("enumerate", "Fwpm" + std::string(noun) + "Enum0", kInvalidAnswer);
      break;
    }
    if (status != wfp::error::kSuccess) {
      failure = refused("enumerate", "Fwpm" + std::string(noun) + "Enum0", status);
      break;
    }
    out.insert(out.end(), page.begin(), page.end());
    if (page.size() != kEnumPage) break;
  }
  // Reached from every break above, since the loop records failures instead of returning. An
  // earlier failure is kept, being the cause worth reporting.
  const std::uint32_t destroyed = wfp::destroy_enum_handle(std::move(handle.value()));
  if (!failure && destroyed != wfp::error::kSuccess) {
    failure = refused("enumerate", "Fwpm" + std::string(noun) + "DestroyEnumHandle0", destroyed);
  }
  return failure;
}

// Deliberately broad: one link to the provider, the sublayer or either key family is enough.
// Whatever it catches must then pass the strict is_admission_filter, so a filter that is only half
// like ours stops the pass instead of being skipped or deleted.
bool filter_tied(const wfp::Filter& filter) {
  // The callout key is considered only for actions that call out; for other actions a matching
  // value there does not tie the filter.
  const bool calls_out = filter.action == wfp::ActionType::callout_terminating ||
                         filter.action == wfp::ActionType::callout_inspection ||
                         filter.action == wfp::ActionType::callout_unknown;
  return filter.provider == admission_provider_key() ||
         filter.sublayer == admission_sublayer_key() ||
         in_family(filter.key, kAdmissionFilterData1) ||
         (calls_out && in_family(filter.callout, kAdmissionCalloutData1));
}

// The strict counterpart for provider contexts. The key must carry the context index and a
// non-zero data4, and the provider, type, flags and empty data must all match; one difference
// makes a tied context foreign.
bool is_admission_context(const wfp::ProviderContext& context) {
  return in_family(context.key, kAdmissionFilterData1) &&
         context.key.data3 == kAdmissionContextIndex && !zero(context.key.data4) &&
         context.provider == admission_provider_key() && context.type == wfp::kGeneralContext &&
         context.flags == wfp::kProviderContextFlagPersistent && context.provider_data.empty();
}

// With nothing present only the read transaction ends.
ReclaimOutcome nothing_present(wfp::EngineHandle& engine) {
  // Nothing was deleted, so the transaction is aborted instead of committed and both refusals here
  // leave `changed` false. The engine is closed even when the abort fails.
  if (const auto aborted = wfp::transaction_abort(engine); aborted != wfp::error::kSuccess) {
    (void)wfp::engine_close(engine);
    return refused("abort", "FwpmTransactionAbort0", aborted);
  }
  if (const auto closed = wfp::engine_close(engine); closed != wfp::error::kSuccess) {
    return refused("close", "FwpmEngineClose0", closed);
  }
  return ReclaimStatus::already_absent;
}

// A second engine, read-only: none of the eight objects may be left.
ReclaimOutcome verify_gone(ReclaimStatus target) {
  // Runs after the commit, so every refusal from here on sets `changed` to true: the deletes stand
  // even if they cannot be confirmed. A fresh engine session makes the check independent of the
  // one that did the deleting.
  auto opened = wfp::engine_open();
  if (!opened.ok()) return refused("verify", "FwpmEngineOpen0", opened.error(), true);
  wfp::EngineHandle engine = std::move(opened.value());
  if (!engine.valid()) return refused("verify", "FwpmEngineOpen0", kNullHandle, true);
  if (const auto begun = wfp::transaction_begin(engine, wfp::kTransactionReadOnly);
      begun != wfp::error::kSuccess) {
    (void)wfp::engine_close(engine);
    return refused("verify", "FwpmTransactionBegin0", begun, true);
  }
  std::optional<ReclaimRefusal> found;
  // Keeps the first problem and ignores later ones. A failed read carries its code, while an
  // object that is still there carries code 0, which is how the report separates the two.
  const auto left = [&](const auto& read, std::string_view call) {
    if (found) return;
    if (read.code != 0) found = refused("verify", call, read.code, true);
    else if (read.object) found = refused("verify", call, 0, true);
  };
  left(read_provider(engine), "FwpmProviderGetByKey0");
  left(read_sublayer(engine), "FwpmSubLayerGetByKey0");
  for (std::uint16_t role = 1; role <= kAdmissionCallouts; ++role) {
    left(read_callout(engine, role), "FwpmCalloutGetByKey0");
  }
  // Both calls run before any result is judged, so the session ends on every path. A leftover
  // object outranks a failed abort, and that outranks a failed close.
  const auto aborted = wfp::transaction_abort(engine);
  const auto closed = wfp::engine_close(engine);
  if (found) return *found;
  if (aborted != wfp::error::kSuccess) {
    return refused("verify", "FwpmTransactionAbort0", aborted, true);
  }
  if (closed != wfp::error::kSuccess) return refused("verify", "FwpmEngineClose0", closed, true);
  return target;
}

// Everything from the filters to the provider, in the order that frees each object before it
// goes; the first failure refuses.
std::optional<ReclaimRefusal> delete_all(wfp::EngineHandle& engine,
                                         const std::vector<Guid>& filters,
                                         const std::vector<Guid>& contexts) {
  // Filters go first because they can refer to contexts, callouts and the sublayer, and the
  // platform refuses to delete an object still in use. The provider goes last since the others
  // name it. A failure midway leaves earlier deletes pending in the transaction, which the caller
  // aborts.
  for (const Guid& key : filters) {
    if (const auto s = wfp::filter_delete_by_key(engine, key); s != wfp::error::kSuccess) {
      return refused("delete", "FwpmFilterDeleteByKey0", s);
    }
  }
  for (const Guid& key : contexts) {
    if (const auto s = wfp::provider_context_delete_by_key(engine, key);
        s != wfp::error::kSuccess) {
      return refused("delete", "FwpmProviderContextDeleteByKey0", s);
    }
  }
  for (std::uint16_t role = 1; role <= kAdmissionCallouts; ++role) {
    if (const auto s = wfp::callout_delete_by_key(engine, admission_callout_key(role));
        s != wfp::error::kSuccess) {
      return refused("delete", "FwpmCalloutDeleteByKey0", s);
    }
  }
  if (const auto s = wfp::sublayer_delete_by_key(engine, admission_sublayer_key());
      s != wfp::error::kSuccess) {
    return refused("delete", "FwpmSubLayerDeleteByKey0", s);
  }
  if (const auto s = wfp::provider_delete_by_key(engine, admission_provider_key());
      s != wfp::error::kSuccess) {
    return refused("delete", "FwpmProviderDeleteByKey0", s);
  }
  return std::nullopt;
}

// Inside the open read-write transaction: read, judge and delete; a refusal leaves the caller to
// abort and close. Finished with the status to verify.
std::variant<ReclaimStatus, ReclaimRefusal, std::monostate> judge_and_delete(
    wfp::EngineHandle& engine, const Id16& installation, Observed& seen) {
  // Fills `seen` as it goes, before each decision that could refuse, so the report shows what was
  // found. No delete happens until every object has been read and accepted.
  FixedObjects found;
  if (auto failed = read_fixed(engine, found)) return *failed;
  if (found.provider) seen.provider_flags = found.provider->flags;
  if (found.sublayer) seen.sublayer_weight = found.sublayer->weight;
  // Rebuilt from empty so that the list has one entry per role, in role order, with an empty entry
  // for a missing callout.
  seen.callout_flags.clear();
  for (const auto& callout : found.callouts) {
    seen.callout_flags.push_back(callout ? std::optional(callout->flags) : std::nullopt);
  }
  // Tells the caller that there is nothing to commit. It has to precede check_shape, which would
  // call an empty set "partial".
  if (found.present() == 0) return std::monostate{};
  record_security(engine, seen);
  if (auto bad = check_shape(found)) return *bad;

  std::vector<wfp::Filter> filters;
  if (auto failed = enumerate(engine, wfp::ObjectKind::filter, "Filter", filters)) return *failed;
  std::vector<Guid> filter_keys;
  // Unrelated filters are passed over. A single tied filter that fails the exact check refuses the
  // whole pass, because deleting the rest would leave it pointing at removed objects or make a
  // later delete fail.
  for (const auto& filter : filters) {
    if (!filter_tied(filter)) continue;
    if (!is_admission_filter(filter)) return refused("foreign");
    filter_keys.push_back(filter.key);
  }
  std::vector<wfp::ProviderContext> contexts;
  if (auto failed =
          enumerate(engine, wfp::ObjectKind::provider_context, "ProviderContext", contexts)) {
    return *failed;
  }
  std::vector<Guid> context_keys;
  for (const auto& context : contexts) {
    // Same pattern as for filters: a loose tie by provider or key family, then the exact test.
    const bool tied = context.provider == admission_provider_key() ||
                      in_family(context.key, kAdmissionFilterData1);
    if (!tied) continue;
    if (!is_admission_context(context)) return refused("foreign");
    context_keys.push_back(context.key);
  }
  // Set only when both enumerations finished and found nothing foreign, so an earlier refusal
  // leaves these counts as the caller had them.
  seen.filters = static_cast<std::uint32_t>(filter_keys.size());
  seen.contexts = static_cast<std::uint32_t>(context_keys.size());

  const auto& data = found.provider->provider_data;
  ReclaimStatus target = ReclaimStatus::reclaimed;
  // The provider's data names the installation it belongs to. When it differs from the request,
  // remaining filters or contexts make the pass refuse. With only the fixed objects left they are
  // still deleted, and the outcome says installation_mismatch instead of reclaimed.
  if (!std::equal(data.begin(), data.end(), installation.begin(), installation.end())) {
    if (!filter_keys.empty() || !context_keys.empty()) return refused("mismatch");
    target = ReclaimStatus::installation_mismatch;
  }
  if (auto failed = delete_all(engine, filter_keys, context_keys)) return *failed;
  return target;
}

}  // namespace

// Succeeds only when the driver service exists, is a kernel driver, is disabled and is stopped. A
// missing service is a failure too, reported through OpenServiceW. Disabled matters beside
// stopped, because a service that is merely stopped could be started again while its objects are
// being removed.
base::Result<void, MigrationError> verify_driver_service_retired() {
  auto manager = ServiceApi::open_sc_manager(r::kManagerConnect | r::kManagerCreateService |
                                             r::kManagerEnumerateService);
  if (!manager.ok()) return base::fail(MigrationError::native("OpenSCManagerW", manager.error().code));
  auto service =
      ServiceApi::open_service(manager.value(), kDriverServiceName, r::kQueryConfig | r::kQueryStatus);
  if (!service.ok()) return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  auto config = ServiceApi::query_config(service.value());
  if (!config.ok()) return base::fail(MigrationError::Evidence);
  if (config->service_type != svc::kKernelDriver || config->start_type != svc::kDisabled) {
    return base::fail(MigrationError::Binding);
  }
  auto status = ServiceApi::query_status(service.value());
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.admission_reclaim", status.error().code));
  }
  // Any state but stopped counts, including one still on its way to stopping, hence a pending
  // operation and not a binding error.
  if (status->status.current_state != svc::kStopped) {
    return base::fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
  }
  return {};
}

// Recognises a filter by rebuilding what its key promises. data3 holds the role, which fixes the
// layer, the action and the callout, and data4 holds the raw context. Each of these must agree
// with the filter's own fields, so a copied key on a different filter does not pass.
bool is_admission_filter(const wfp::Filter& filter) {
  const std::uint16_t role = filter.key.data3;
  // Empty for a role that has no layer, which rejects the filter before the layer is dereferenced
  // below.
  const auto layer = admission_callout_layer(role);
  if (!in_family(filter.key, kAdmissionFilterData1) || !layer || zero(filter.key.data4)) {
    return false;
  }
  // Little-endian, to match the key: a raw context of 0x0102 must appear in data4 as 02 01
  // followed by six zero bytes. As data4 may not be all zero, a raw context of 0 can never match.
  std::array<std::uint8_t, 8> context{};
  base::store_le<std::uint64_t>(context.data(), filter.raw_context);
  // These two bits are masked out before the comparison, so a filter that is disabled or indexed
  // is still recognised.
  const std::uint32_t flags =
      filter.flags & ~(wfp::kFilterFlagDisabled | wfp::kFilterFlagIndexed);
  // Roles 1 and 2 use the callout_unknown action and may also carry the permit-if-unregistered
  // flag. Higher roles are inspection filters and must have the persistent flag alone.
  const bool connect = role <= 2;
  const bool flags_ok =
      flags == wfp::kFilterFlagPersistent ||
      (connect &&
       flags == (wfp::kFilterFlagPersistent | wfp::kFilterFlagPermitIfCalloutUnregistered));
  const auto action =
      connect ? wfp::ActionType::callout_unknown : wfp::ActionType::callout_inspection;
  return context == filter.key.data4 && filter.provider == admission_provider_key() &&
         filter.sublayer == admission_sublayer_key() && filter.layer == *layer && flags_ok &&
         filter.weight == 15 && filter.action == action &&
         filter.callout == admission_callout_key(role);
}

// Owns the engine session and the transaction around judge_and_delete. Each path ends the
// transaction and closes the engine before returning, and verification starts only after the first
// engine has closed without error.
ReclaimOutcome reclaim_admission_objects(const Id16& installation, Observed& seen) {
  auto opened = wfp::engine_open();
  if (!opened.ok()) return refused("open", "FwpmEngineOpen0", opened.error());
  wfp::EngineHandle engine = std::move(opened.value());
  if (!engine.valid()) return refused("open", "FwpmEngineOpen0", kNullHandle);
  if (const auto begun = wfp::transaction_begin(engine, 0); begun != wfp::error::kSuccess) {
    (void)wfp::engine_close(engine);
    return refused("begin", "FwpmTransactionBegin0", begun);
  }
  auto judged = judge_and_delete(engine, installation, seen);
  if (std::holds_alternative<std::monostate>(judged)) return nothing_present(engine);
  // The abort rolls back whatever delete_all had done. Its own status is dropped, since the
  // refusal already holds the reason to report.
  if (auto* refusal = std::get_if<ReclaimRefusal>(&judged)) {
    (void)wfp::transaction_abort(engine);
    (void)wfp::engine_close(engine);
    return *refusal;
  }
  if (const auto committed = wfp::transaction_commit(engine); committed != wfp::error::kSuccess) {
    (void)wfp::engine_close(engine);
    return refused("commit", "FwpmTransactionCommit0", committed);
  }
  // The commit has gone through by now, so this refusal is the first here to report `changed` as
  // true.
  if (const auto closed = wfp::engine_close(engine); closed != wfp::error::kSuccess) {
    return refused("close", "FwpmEngineClose0", closed, true);
  }
  return verify_gone(std::get<ReclaimStatus>(judged));
}

// Runs the gates in order and reaches the filter engine only when all of them pass. Each gate
// refuses under its own step name, and none of them alters filter objects, so these refusals leave
// `changed` false.
ReclaimOutcome run_admission_reclaim_pass(std::size_t argument_count, Observed& seen) {
  // Windows passes the service name as the first argument, so a count of 1 means the service was
  // started without extra arguments.
  if (argument_count != 1) return refused("arguments");
  auto folder_path = admission_reclaim_directory();
  if (!folder_path.ok()) return refused("image");
  {
    // The running program must be the recovery program inside the reclaim directory; a copy
    // started from elsewhere is refused before it reads the request.
    auto own = open_checked_process(platform::current_process_id());
    if (!own.ok() ||
        !verify_process_image_path(own.value(), folder_path.value() / kRecoveryProgramName).ok()) {
      return refused("image");
    }
  }
  ReclaimRequest request;
  {
    // The inner scope releases the folder before the later checks. A missing, empty, oversized or
    // unparsable file gives the same "request" refusal, as do a wrong schema and an all-zero
    // installation or boot id, which would otherwise pass for real identities.
    auto folder = open_system_protected_folder(folder_path.value());
    if (!folder.ok()) return refused("request");
    auto read = folder->read_file(kReclaimRequestFile, kReclaimRequestLimit);
    if (!read.ok() || read->bytes.empty()) return refused("request");
    auto parsed = parse_record_json<ReclaimRequest>(
        std::string_view(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()));
    if (!parsed.ok() || parsed->schema != kReclaimRequestSchema ||
        parsed->installation == Id16{} || parsed->boot == Id16{}) {
      return refused("request");
    }
    request = parsed.value();
  }
  if (!is_known_driver_build(request.candidate)) return refused("candidate");
  {
    // Opens the existing witness without creating one, then compares its identity with the one in
    // the request. The witness lives in a volatile key, so a request written before a restart no
    // longer matches and is refused.
    auto witness = ensure_boot_witness(false);
    if (!witness.ok()) return refused("boot");
    auto identity = recheck_boot_witness(witness.value());
    if (!identity.ok() || boot_identity_bytes(identity.value()) != request.boot) {
      return refused("boot");
    }
  }
  if (!verify_driver_service_retired().ok()) return refused("driver");
  // The two inspections must agree and the second must list no product module, so a module set
  // that shifts while being read refuses as well.
  const NativeModuleInspection modules = inspect_loaded_native_modules();
  if (!modules.identical() || !modules.second.product_modules.empty()) return refused("modules");
  return reclaim_admission_objects(request.installation, seen);
}

// Writes the report for every outcome and then chooses the exit codes. Failure to write takes
// precedence: even a successful reclaim stops with code 2 if its report is not on disk. Otherwise
// a refusal gives 1 and the remaining outcomes give 0.
ReclaimStop write_admission_reclaim_result(const ReclaimOutcome& outcome, const Observed& seen) {
  const bool refusal = std::holds_alternative<ReclaimRefusal>(outcome);
  // The generic exit code tells the service manager to read the service-specific one beside it.
  const ReclaimStop not_written{platform::win32::kServiceSpecificError, kResultNotWritten};
  const std::string bytes = base::json::write_json(build_admission_reclaim_report(outcome, seen));
  if (bytes.size() > kReclaimResultLimit) return not_written;
  auto folder_path = admission_reclaim_directory();
  if (!folder_path.ok()) return not_written;
  auto folder = open_system_protected_folder(folder_path.value());
  if (!folder.ok()) return not_written;
  if (!write_exact_file_at(folder.value(), kReclaimResultFile, bytes).ok()) return not_written;
  if (refusal) return {platform::win32::kServiceSpecificError, 1};
  return {0, 0};
}

namespace {

// The handler must be registered before any status can be reported, and the pass starts only after
// the running status was accepted. If either step fails, the function returns with nothing read,
// deleted or written.
void admission_reclaim_service_main(const std::vector<std::string>& arguments) {
  auto handle = platform::register_service_ctrl_handler_ex(
      kAdmissionReclaimServiceName, [](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) {
        return platform::win32::kCallNotImplemented;
      });
  if (!handle.ok()) return;
  platform::ServiceStatus running;
  running.current_state = svc::kRunning;
  if (!platform::set_service_status(handle.value(), running).ok()) return;
  // Declared outside the pass so that what it gathered survives a refusal and reaches the report.
  Observed seen;
  const ReclaimOutcome outcome = run_admission_reclaim_pass(arguments.size(), seen);
  const ReclaimStop stop = write_admission_reclaim_result(outcome, seen);
  platform::ServiceStatus stopped;
  stopped.current_state = svc::kStopped;
  stopped.win32_exit_code = stop.exit_code;
  stopped.service_specific_exit_code = stop.service_code;
  // The run is over either way; a report the manager does not take changes nothing.
  (void)platform::set_service_status(handle.value(), stopped);
}

}  // namespace

// Blocks until the service has stopped. The call fails when the process was not started by the
// service manager, so running the program by hand ends in this error and not in a pass.
base::Result<void, MigrationError> run_admission_reclaim_dispatcher() {
  platform::ServiceTableEntry table[] = {
      {std::string(kAdmissionReclaimServiceName), admission_reclaim_service_main}};
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) {
    return base::fail(MigrationError::native("StartServiceCtrlDispatcherW.admission_reclaim",
                                             dispatched.error().code));
  }
  return {};
}

}  // namespace quorvan::migration
