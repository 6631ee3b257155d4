#include "admission_namespace.hpp"

#include <algorithm>

#include "admission_requests.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"

namespace quorvan::driver::admission {

namespace {

using admission_step::G2A_KIND_CALL_FAILED;
using admission_step::G2A_KIND_STATE_REFUSED;
using admission_step::G2A_KIND_VALUE_REFUSED;

// The persistent flag of providers, sublayers and callouts.
constexpr std::uint32_t kPersistent = 0x1;
constexpr char kProviderName[] = "Quorvan installation application admission";
constexpr char kSublayerName[] = "Quorvan independent admission veto";
constexpr char kCalloutName[] = "Quorvan installation admission callout";
constexpr char kFilterName[] = "Quorvan approved selected application admission";
constexpr char kLiveContextName[] = "Quorvan durable selection generation";
constexpr char kTombstoneContextName[] = "Quorvan retired selection generation";

constexpr std::uint32_t kStepCreateTxnBegin = 0x0109;
constexpr std::uint32_t kStepCreateProviderAdd = 0x010A;
constexpr std::uint32_t kStepCreateSublayerAdd = 0x010B;
constexpr std::uint32_t kStepCreateCalloutAdd = 0x010C;
constexpr std::uint32_t kStepCreateCommit = 0x010D;
constexpr std::uint32_t kStepCreateSublayerWeight = 0x010E;
constexpr std::uint32_t kStepCreateReadback = 0x010F;
constexpr std::uint32_t kStepNsProviderGet = 0x0201;
constexpr std::uint32_t kStepNsProviderFlags = 0x0202;
constexpr std::uint32_t kStepNsProviderDataSize = 0x0203;
constexpr std::uint32_t kStepNsProviderInstallation = 0x0204;
constexpr std::uint32_t kStepNsProviderService = 0x0205;
constexpr std::uint32_t kStepNsSublayerGet = 0x0211;
constexpr std::uint32_t kStepNsSublayerFlags = 0x0212;
constexpr std::uint32_t kStepNsSublayerWeight = 0x0213;
constexpr std::uint32_t kStepNsSublayerProvider = 0x0214;
constexpr std::uint32_t kStepNsCalloutNotRegistered = 0x0221;
constexpr std::uint32_t kStepNsCalloutGet = 0x0222;
constexpr std::uint32_t kStepNsCalloutFlags = 0x0223;
constexpr std::uint32_t kStepNsCalloutProvider = 0x0224;
constexpr std::uint32_t kStepNsCalloutLayer = 0x0225;
constexpr std::uint32_t kStepFilterEntryRole = 0x0406;
constexpr std::uint32_t kStepFilterUnknown = 0x0407;
constexpr std::uint32_t kStepFilterTombstonePresent = 0x0411;
constexpr std::uint32_t kStepFilterInvalid = 0x0412;
constexpr std::uint32_t kStepFilterIdChanged = 0x0413;
constexpr std::uint32_t kStepFilterMissing = 0x0414;
constexpr std::uint32_t kStepSelectTxnBegin = 0x0C07;
constexpr std::uint32_t kStepSelectContextDelete = 0x0C08;
constexpr std::uint32_t kStepSelectContextAdd = 0x0C09;
constexpr std::uint32_t kStepUnselectContextDelete = 0x0C19;
constexpr std::uint32_t kStepUnselectContextAdd = 0x0C1A;
constexpr std::uint32_t kStepSelectFilterDelete = 0x0C0A;
constexpr std::uint32_t kStepSelectFilterAdd = 0x0C0B;
constexpr std::uint32_t kStepSelectCommit = 0x0C0C;
constexpr std::uint32_t kStepSelectReadback = 0x0C0D;
constexpr std::uint32_t kStepUnselectTxnBegin = 0x0C17;
constexpr std::uint32_t kStepUnselectFilterDelete = 0x0C18;
constexpr std::uint32_t kStepUnselectCommit = 0x0C1B;
constexpr std::uint32_t kStepUnselectFilterPresent = 0x0C1C;

constexpr filtering::Layer kLayers[kRoles] = {
    filtering::Layer::auth_connect_v4,     filtering::Layer::auth_connect_v6,
    filtering::Layer::flow_established_v4, filtering::Layer::flow_established_v6,
    filtering::Layer::endpoint_closure_v4, filtering::Layer::endpoint_closure_v6,
};

filtering::ActionType role_action(std::uint32_t role) {
  return role < 2 ? filtering::ActionType::callout_unknown
                  : filtering::ActionType::callout_inspection;
}

Refusal refused(std::uint32_t kind, std::uint32_t step, std::uint32_t where, std::uint32_t observed,
                std::uint32_t expected, std::uint32_t status = 0) {
  return {kind, step, where, observed, expected, status};
}

Refusal call_failed(std::uint32_t step, std::uint32_t where, std::uint32_t status) {
  return refused(G2A_KIND_CALL_FAILED, step, where, 0, 0, status);
}

std::uint32_t role_place(std::uint32_t row, std::uint32_t role) {
  return row << 8 | role;
}

// Aborts first, so no call comes between a failure and its abort.
Refusal aborted(filtering::FilterEngine& engine, filtering::SessionId session, Refusal why) {
  engine.abort(session);
  return why;
}

}  // namespace

filtering::Guid ga_key(std::uint32_t role, std::uint64_t selection, bool filter) {
  filtering::Guid key;
  key.data1 = filter ? 0xA7E2F503 : 0xA7E2C503;
  key.data2 = 3;
  key.data3 = static_cast<std::uint16_t>(role + 1);
  for (std::size_t i = 0; i < 8; ++i)
    key.data4[i] = static_cast<std::uint8_t>(selection >> (8 * i));
  return key;
}

filtering::Layer ga_layer(std::uint32_t role) {
  return kLayers[std::min(role, kRoles - 1)];
}

std::uint32_t ga_layer_role(filtering::Layer layer) {
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    if (kLayers[role] == layer) return role;
  }
  return 0xFF;
}

std::uint32_t ga_filter_flags(std::uint32_t role) {
  return role < 2
             ? filtering::kFilterFlagPersistent | filtering::kFilterFlagPermitIfCalloutUnregistered
             : filtering::kFilterFlagPersistent;
}

std::optional<Refusal> ga_create(filtering::FilterEngine& engine, filtering::SessionId session,
                                 const Id16& installation) {
  if (const std::uint32_t s = engine.begin(session); s != filtering::error::kSuccess) {
    return call_failed(kStepCreateTxnBegin, 0xFFFF, s);
  }
  filtering::Provider provider;
  provider.key = kProvider;
  provider.name = kProviderName;
  provider.flags = kPersistent;
  provider.provider_data.assign(installation.begin(), installation.end());
  provider.service_name = kServiceName;
  if (const std::uint32_t s =
          ga_secure(engine, session, kProvider, engine.add_provider(session, provider));
      s != 0) {
    return aborted(engine, session, call_failed(kStepCreateProviderAdd, 0xFFFF, s));
  }
  filtering::Sublayer sublayer;
  sublayer.key = kSublayer;
  sublayer.name = kSublayerName;
  sublayer.provider = kProvider;
  sublayer.flags = kPersistent;
  sublayer.weight = kSublayerWeight;
  if (const std::uint32_t s =
          ga_secure(engine, session, kSublayer, engine.add_sublayer(session, sublayer));
      s != 0) {
    return aborted(engine, session, call_failed(kStepCreateSublayerAdd, 0xFFFF, s));
  }
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    filtering::Callout callout;
    callout.key = ga_key(role, 0, false);
    callout.name = kCalloutName;
    callout.provider = kProvider;
    callout.applicable_layer = ga_layer(role);
    callout.flags = kPersistent;
    if (const std::uint32_t s =
            ga_secure(engine, session, callout.key, engine.add_callout(session, callout));
        s != 0) {
      return aborted(engine, session, call_failed(kStepCreateCalloutAdd, role, s));
    }
  }
  // Nothing commits unless the engine stored exactly what was asked.
  const auto readback = [&](std::uint32_t sub, std::uint32_t where, std::uint32_t found) {
    return aborted(engine, session,
                   refused(G2A_KIND_VALUE_REFUSED, kStepCreateReadback, where, sub, 0, found));
  };
  const auto p = engine.provider(kProvider);
  if (!p) return readback(1, 0xFFFF, 0);
  if (p->flags != kPersistent) return readback(2, 0xFFFF, p->flags);
  if (p->provider_data != provider.provider_data) {
    return readback(3, 0xFFFF, static_cast<std::uint32_t>(p->provider_data.size()));
  }
  if (p->service_name != kServiceName) return readback(4, 0xFFFF, !p->service_name.empty());
  const auto l = engine.sublayer(kSublayer);
  if (!l) return readback(5, 0xFFFF, 0);
  if (l->flags != kPersistent) return readback(6, 0xFFFF, l->flags);
  if (l->provider != kProvider) return readback(7, 0xFFFF, l->provider.has_value());
  if (l->weight != kSublayerWeight) {
    return aborted(engine, session,
                   refused(G2A_KIND_VALUE_REFUSED, kStepCreateSublayerWeight, 0xFFFF, l->weight,
                           kSublayerWeight));
  }
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    const auto c = engine.callout(ga_key(role, 0, false));
    if (!c) return readback(8, role, 0);
    if ((c->flags & ~filtering::kCalloutFlagRegistered) != kPersistent) {
      return readback(9, role, c->flags);
    }
    if (c->provider != kProvider) return readback(10, role, c->provider.has_value());
    if (c->applicable_layer != ga_layer(role)) {
      return readback(11, role, ga_layer_role(c->applicable_layer));
    }
  }
  if (const std::uint32_t s = engine.commit(session); s != 0) {
    return call_failed(kStepCreateCommit, 0xFFFF, s);
  }
  return std::nullopt;
}

std::optional<Refusal> ga_undo_create(filtering::FilterEngine& engine,
                                      filtering::SessionId session) {
  constexpr std::uint32_t kStepCreateUndo = 0x0110;
  const auto undo_failed = [](std::uint32_t observed, std::uint32_t where, std::uint32_t status,
                              std::uint32_t aborted) {
    Refusal r = refused(G2A_KIND_CALL_FAILED, kStepCreateUndo, where, observed, 0, status);
    r.extra[0] = aborted;
    return r;
  };
  if (const std::uint32_t s = engine.begin(session); s != 0) return undo_failed(1, 0xFFFF, s, 0);
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    if (const std::uint32_t s = engine.delete_callout(session, ga_key(role, 0, false)); s != 0) {
      return undo_failed(2, role, s, engine.abort(session));
    }
  }
  if (const std::uint32_t s = engine.delete_sublayer(session, kSublayer); s != 0) {
    return undo_failed(3, 0xFFFF, s, engine.abort(session));
  }
  if (const std::uint32_t s = engine.delete_provider(session, kProvider); s != 0) {
    return undo_failed(4, 0xFFFF, s, engine.abort(session));
  }
  if (const std::uint32_t s = engine.commit(session); s != 0) return undo_failed(5, 0xFFFF, s, 0);
  if (engine.provider(kProvider)) {
    Refusal r = undo_failed(6, 0xFFFF, 0, 0);
    r.kind = G2A_KIND_VALUE_REFUSED;
    return r;
  }
  return std::nullopt;
}

std::optional<Refusal> ga_namespace(const filtering::FilterEngine& engine,
                                    const Id16& installation) {
  const auto p = engine.provider(kProvider);
  if (!p) {
    return refused(G2A_KIND_CALL_FAILED, kStepNsProviderGet, 0xFFFF, 0, 1,
                   filtering::error::kProviderNotFound);
  }
  if (p->flags != kPersistent) {
    return refused(G2A_KIND_VALUE_REFUSED, kStepNsProviderFlags, 0xFFFF, p->flags, kPersistent);
  }
  if (p->provider_data.size() != installation.size()) {
    return refused(G2A_KIND_VALUE_REFUSED, kStepNsProviderDataSize, 0xFFFF,
                   static_cast<std::uint32_t>(p->provider_data.size()), 16);
  }
  if (!std::equal(installation.begin(), installation.end(), p->provider_data.begin())) {
    return refused(G2A_KIND_VALUE_REFUSED, kStepNsProviderInstallation, 0xFFFF, 0, 0);
  }
  if (p->service_name != kServiceName) {
    return refused(G2A_KIND_VALUE_REFUSED, kStepNsProviderService, 0xFFFF, !p->service_name.empty(),
                   1);
  }
  if (auto acl = ga_owned_acl(engine, 0, kProvider)) return acl;
  const auto l = engine.sublayer(kSublayer);
  if (!l) {
    return refused(G2A_KIND_CALL_FAILED, kStepNsSublayerGet, 0xFFFF, 0, 1,
                   filtering::error::kSublayerNotFound);
  }
  if (l->flags != kPersistent) {
    return refused(G2A_KIND_VALUE_REFUSED, kStepNsSublayerFlags, 0xFFFF, l->flags, kPersistent);
  }
  if (l->weight != kSublayerWeight) {
    return refused(G2A_KIND_VALUE_REFUSED, kStepNsSublayerWeight, 0xFFFF, l->weight,
                   kSublayerWeight);
  }
  if (l->provider != kProvider) {
    return refused(G2A_KIND_VALUE_REFUSED, kStepNsSublayerProvider, 0xFFFF, l->provider.has_value(),
                   1);
  }
  if (auto acl = ga_owned_acl(engine, 1, kSublayer)) return acl;
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    const filtering::Guid key = ga_key(role, 0, false);
    if (!engine.callout_registered(key)) {
      return refused(G2A_KIND_STATE_REFUSED, kStepNsCalloutNotRegistered, role, 0, 1);
    }
    const auto c = engine.callout(key);
    if (!c) {
      return refused(G2A_KIND_CALL_FAILED, kStepNsCalloutGet, role, 0, 1,
                     filtering::error::kCalloutNotFound);
    }
    const std::uint32_t flags = kPersistent | filtering::kCalloutFlagRegistered;
    if (c->flags != flags) {
      return refused(G2A_KIND_VALUE_REFUSED, kStepNsCalloutFlags, role, c->flags, flags);
    }
    if (c->provider != kProvider) {
      return refused(G2A_KIND_VALUE_REFUSED, kStepNsCalloutProvider, role, c->provider.has_value(),
                     1);
    }
    if (c->applicable_layer != ga_layer(role)) {
      return refused(G2A_KIND_VALUE_REFUSED, kStepNsCalloutLayer, role,
                     ga_layer_role(c->applicable_layer), role);
    }
    if (auto acl = ga_owned_acl(engine, 2, key)) return acl;
  }
  return std::nullopt;
}

AdmissionHeader SelectionRecord::header() const {
  return read_admission_header(policy)->header;
}

void SelectionRecord::set_header(const AdmissionHeader& header) {
  const Bytes head = encode_admission_header(header, read_admission_header(policy)->length);
  std::copy(head.begin(), head.end(), policy.begin());
}

ByteView SelectionRecord::app() const {
  return ByteView(policy).subspan(kAdmissionHeaderBytes, header().application_bytes);
}

ByteView SelectionRecord::descriptor() const {
  const AdmissionHeader h = header();
  return ByteView(policy).subspan(kAdmissionHeaderBytes + h.application_bytes, h.descriptor_bytes);
}

filtering::Filter ga_selection_filter(std::uint32_t role, const SelectionRecord& record) {
  filtering::Filter f;
  f.key = ga_key(role, record.selection, true);
  f.name = kFilterName;
  f.provider = kProvider;
  f.sublayer = kSublayer;
  f.layer = ga_layer(role);
  f.flags = ga_filter_flags(role);
  f.weight = kFilterWeight;
  f.action = role_action(role);
  f.callout = ga_key(role, 0, false);
  f.raw_context = record.selection;
  f.provider_data = record.policy;
  const ByteView app = record.app();
  const ByteView sd = record.descriptor();
  f.conditions.push_back({filtering::ConditionField::app_id,
                          filtering::Match::equal,
                          {filtering::ValueType::byte_blob, 0, {app.begin(), app.end()}}});
  f.conditions.push_back({filtering::ConditionField::user_id,
                          filtering::Match::equal,
                          {filtering::ValueType::security_descriptor, 0, {sd.begin(), sd.end()}}});
  return f;
}

std::uint32_t ga_filter_reason(const filtering::Filter& filter, std::uint32_t role,
                               const SelectionRecord& record, bool strict) {
  const filtering::Filter want = ga_selection_filter(role, record);
  const auto flags_ok = [&] {
    const auto matches = [&](std::uint32_t expected) {
      return filter.flags == expected || filter.flags == (expected | filtering::kFilterFlagIndexed);
    };
    return matches(want.flags) || (!strict && matches(filtering::kFilterFlagPersistent));
  };
  // The two conditions in either order.
  const auto conditions_ok = [&] {
    return filter.conditions.size() == 2 &&
           std::is_permutation(filter.conditions.begin(), filter.conditions.end(),
                               want.conditions.begin());
  };
  if (filter.filter_id == 0) return 1;
  if (filter.key != want.key) return 2;
  if (filter.provider != want.provider) return 3;
  if (filter.sublayer != want.sublayer) return 4;
  if (filter.layer != want.layer) return 5;
  if (!flags_ok()) return 6;
  if (filter.weight != want.weight) return 7;
  if (filter.action != want.action) return 8;
  if (filter.callout != want.callout) return 9;
  if (filter.raw_context != want.raw_context) return 10;
  if (filter.provider_data != want.provider_data) return 11;
  if (!conditions_ok()) return 12;
  return 0;
}

filtering::Guid ga_context_key(std::uint64_t selection) {
  return ga_key(kRoles, selection, true);
}

filtering::ProviderContext ga_selection_context(const SelectionRecord& record) {
  const bool live = record.header().action != kUnselect;
  filtering::ProviderContext c;
  c.key = ga_context_key(record.selection);
  c.name = live ? kLiveContextName : kTombstoneContextName;
  c.provider = kProvider;
  c.flags = filtering::kProviderContextFlagPersistent;
  c.type = filtering::kGeneralContext;
  c.data = record.policy;
  return c;
}

std::uint32_t ga_context_refusal(const filtering::ProviderContext& context, std::uint64_t selection,
                                 std::uint32_t& value) {
  value = 0;
  if (context.provider != kProvider) return 1;
  if (context.key != ga_context_key(selection)) return 2;
  if (context.flags != filtering::kProviderContextFlagPersistent) {
    value = context.flags;
    return 3;
  }
  if (context.type != filtering::kGeneralContext) {
    value = context.type;
    return 4;
  }
  if (!context.provider_data.empty()) {
    value = static_cast<std::uint32_t>(context.provider_data.size());
    return 5;
  }
  if (context.data.size() < kAdmissionHeaderBytes) return 6;
  const std::uint32_t action = read_admission_header(context.data)->header.action;
  if (action != kSelect && action != kUnselect) {
    value = action;
    return 7;
  }
  return 0;
}

std::optional<Refusal> ga_add_selection(filtering::FilterEngine& engine,
                                        filtering::SessionId session,
                                        const SelectionRecord& previous,
                                        const SelectionRecord& record,
                                        std::array<std::uint64_t, kRoles>& ids) {
  ids = {};
  if (const std::uint32_t s = engine.begin(session); s != 0) {
    return call_failed(kStepSelectTxnBegin, 0xFFFF, s);
  }
  // The row's older generation's context (a tombstone's too) goes, the new one comes.
  if (previous.selection != 0) {
    if (const std::uint32_t s =
            engine.delete_provider_context(session, ga_context_key(previous.selection));
        s != 0) {
      return aborted(engine, session, call_failed(kStepSelectContextDelete, 0xFFFF, s));
    }
  }
  if (const std::uint32_t s =
          ga_secure(engine, session, ga_context_key(record.selection),
                    engine.add_provider_context(session, ga_selection_context(record)));
      s != 0) {
    return aborted(engine, session, call_failed(kStepSelectContextAdd, 0xFFFF, s));
  }
  // The row's older generation's filters and anything left under the new keys go first.
  for (const std::uint64_t selection : {previous.selection, record.selection}) {
    if (selection == 0) continue;
    for (std::uint32_t role = 0; role < kRoles; ++role) {
      const std::uint32_t s = engine.delete_filter_by_key(session, ga_key(role, selection, true));
      if (s != 0 && s != filtering::error::kFilterNotFound) {
        return aborted(engine, session, call_failed(kStepSelectFilterDelete, role, s));
      }
    }
  }
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    if (const std::uint32_t s =
            ga_secure(engine, session, ga_key(role, record.selection, true),
                      engine.add_filter(session, ga_selection_filter(role, record), &ids[role]));
        s != 0) {
      return aborted(engine, session, call_failed(kStepSelectFilterAdd, role, s));
    }
  }
  if (const std::uint32_t s = engine.commit(session); s != 0) {
    return call_failed(kStepSelectCommit, 0xFFFF, s);
  }
  // Strictly: a dropped permit-if-unregistered flag would block the game while no driver runs.
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    const auto f = engine.filter_by_key(ga_key(role, record.selection, true));
    const std::uint32_t reason = f ? ga_filter_reason(*f, role, record, true) : 1;
    if (reason != 0 || f->filter_id != ids[role]) {
      return refused(G2A_KIND_VALUE_REFUSED, kStepSelectReadback, role, reason, 0);
    }
  }
  return std::nullopt;
}

std::optional<Refusal> ga_remove_selection(filtering::FilterEngine& engine,
                                           filtering::SessionId session,
                                           const SelectionRecord& record) {
  if (const std::uint32_t s = engine.begin(session); s != 0) {
    return call_failed(kStepUnselectTxnBegin, 0xFFFF, s);
  }
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    const std::uint32_t s =
        engine.delete_filter_by_key(session, ga_key(role, record.selection, true));
    if (s != 0 && s != filtering::error::kFilterNotFound) {
      return aborted(engine, session, call_failed(kStepUnselectFilterDelete, role, s));
    }
  }
  // The row keeps its binding and generation as a tombstone.
  if (const std::uint32_t s =
          engine.delete_provider_context(session, ga_context_key(record.selection));
      s != 0) {
    return aborted(engine, session, call_failed(kStepUnselectContextDelete, 0xFFFF, s));
  }
  SelectionRecord tombstone = record;
  AdmissionHeader tombstone_header = tombstone.header();
  tombstone_header.action = kUnselect;
  tombstone.set_header(tombstone_header);
  if (const std::uint32_t s =
          ga_secure(engine, session, ga_context_key(record.selection),
                    engine.add_provider_context(session, ga_selection_context(tombstone)));
      s != 0) {
    return aborted(engine, session, call_failed(kStepUnselectContextAdd, 0xFFFF, s));
  }
  if (const std::uint32_t s = engine.commit(session); s != 0) {
    return call_failed(kStepUnselectCommit, 0xFFFF, s);
  }
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    if (engine.filter_by_key(ga_key(role, record.selection, true))) {
      return refused(G2A_KIND_VALUE_REFUSED, kStepUnselectFilterPresent, role, 1, 0);
    }
  }
  return std::nullopt;
}

std::optional<Refusal> ga_inventory_row(const filtering::FilterEngine& engine,
                                        const SelectionRecord& record, bool active,
                                        const std::array<std::uint64_t, kRoles>& ids,
                                        std::uint32_t row) {
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    const auto f = engine.filter_by_key(ga_key(role, record.selection, true));
    const std::uint32_t where = role_place(row, role);
    if (!active) {
      if (f) return refused(G2A_KIND_VALUE_REFUSED, kStepFilterTombstonePresent, where, 1, 0);
      continue;
    }
    if (!f) return refused(G2A_KIND_VALUE_REFUSED, kStepFilterMissing, where, 0, 1);
    if (f->filter_id != ids[role]) {
      return refused(G2A_KIND_VALUE_REFUSED, kStepFilterIdChanged, where, 0, 0);
    }
    if (const std::uint32_t reason = ga_filter_reason(*f, role, record, false); reason != 0) {
      return refused(G2A_KIND_VALUE_REFUSED, kStepFilterInvalid, where, reason, 0);
    }
    if (auto acl = ga_owned_acl(engine, 3, f->key)) return acl;
  }
  return std::nullopt;
}

std::optional<Refusal> ga_foreign_filters(
    const filtering::FilterEngine& engine,
    const std::function<bool(const filtering::Filter&, std::uint32_t role)>& known) {
  for (std::uint32_t role = 0; role < kRoles; ++role) {
    std::uint32_t j = 0;
    for (const auto& f : engine.filters(ga_layer(role))) {
      if (f.provider != kProvider) continue;
      if (f.key.data3 != role + 1) {
        return refused(G2A_KIND_VALUE_REFUSED, kStepFilterEntryRole, j << 8 | role, f.key.data3,
                       role + 1);
      }
      if (!known(f, role)) {
        return refused(G2A_KIND_VALUE_REFUSED, kStepFilterUnknown, j << 8 | role, 1, 0);
      }
      ++j;
    }
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kLegacyMost = 128;

// The shape of an earlier version's connect filter with the given flags (indexed tolerated).
bool legacy_shape(const filtering::Filter& f, std::uint32_t role, std::uint32_t flags) {
  return role < 2 && f.filter_id != 0 && f.raw_context != 0 &&
         f.key == ga_key(role, f.raw_context, true) && f.provider == kProvider &&
         f.sublayer == kSublayer && f.layer == ga_layer(role) &&
         (f.flags == flags || f.flags == (flags | filtering::kFilterFlagIndexed)) &&
         f.weight == kFilterWeight && f.action == filtering::ActionType::callout_unknown &&
         f.callout == ga_key(role, 0, false) && f.conditions.size() == 2;
}

}  // namespace

std::optional<LegacyRefusal> ga_legacy_rewrite(filtering::FilterEngine& engine,
                                               filtering::SessionId session,
                                               std::uint32_t& rewritten) {
  rewritten = 0;
  std::vector<std::pair<filtering::Filter, std::uint32_t>> legacy;
  bool overflow = false;
  for (std::uint32_t role = 0; role < 2; ++role) {
    for (const auto& f : engine.filters(ga_layer(role))) {
      if (f.provider != kProvider || !legacy_shape(f, role, filtering::kFilterFlagPersistent)) {
        continue;
      }
      if (legacy.size() == kLegacyMost) {
        overflow = true;
      } else {
        legacy.emplace_back(f, role);
      }
    }
  }
  const auto found = static_cast<std::uint32_t>(legacy.size());
  if (overflow) return LegacyRefusal{G2A_KIND_VALUE_REFUSED, 12, found, 0, 0};
  if (legacy.empty()) return std::nullopt;
  // Only objects whose descriptor the driver set itself are rewritten.
  if (ga_owned_acl(engine, 0, kProvider) || ga_owned_acl(engine, 1, kSublayer)) {
    return LegacyRefusal{G2A_KIND_VALUE_REFUSED, 10, found, 0, 0};
  }
  for (const auto& [collected, role] : legacy) {
    if (ga_owned_acl(engine, 3, collected.key)) {
      return LegacyRefusal{G2A_KIND_VALUE_REFUSED, 9, found, 0, 0};
    }
  }
  if (const std::uint32_t s = engine.begin(session); s != 0) {
    return LegacyRefusal{G2A_KIND_CALL_FAILED, 2, found, 0, s};
  }
  std::uint32_t done = 0;
  // Every old filter stays as it was: the whole transaction goes.
  const auto abort_with = [&](std::uint32_t kind, std::uint32_t sub, std::uint32_t status) {
    const std::uint32_t aborted = engine.abort(session);
    return LegacyRefusal{kind, sub, found, done, status, aborted};
  };
  for (const auto& [collected, role] : legacy) {
    const auto now = engine.filter_by_key(collected.key);
    if (!now) return abort_with(G2A_KIND_CALL_FAILED, 3, filtering::error::kFilterNotFound);
    if (now->filter_id != collected.filter_id ||
        !legacy_shape(*now, role, filtering::kFilterFlagPersistent)) {
      return abort_with(G2A_KIND_VALUE_REFUSED, 4, 0);
    }
    if (const std::uint32_t s = engine.delete_filter_by_id(session, now->filter_id); s != 0) {
      return abort_with(G2A_KIND_CALL_FAILED, 5, s);
    }
    filtering::Filter copy = *now;
    copy.filter_id = 0;
    copy.flags = ga_filter_flags(role);
    std::uint64_t id = 0;
    if (const std::uint32_t s =
            ga_secure(engine, session, copy.key, engine.add_filter(session, copy, &id));
        s != 0) {
      return abort_with(G2A_KIND_CALL_FAILED, 6, s);
    }
    const auto back = engine.filter_by_key(collected.key);
    if (!back || back->filter_id == 0 || back->filter_id != id ||
        !legacy_shape(*back, role, ga_filter_flags(role))) {
      return abort_with(G2A_KIND_VALUE_REFUSED, 8, 0);
    }
    ++done;
  }
  if (const std::uint32_t s = engine.commit(session); s != 0) {
    return LegacyRefusal{G2A_KIND_CALL_FAILED, 7, found, done, s};
  }
  rewritten = done;
  return std::nullopt;
}

}  // namespace quorvan::driver::admission
