/*
 * Decides which games keep their permission when the configuration changes. For each approval it
 * gathers what the permission rests on into a record, hashes a fixed JSON form of it, and compares
 * it with the record of the previous table. A compatible game keeps its lease object with a new
 * deadline; otherwise it gets a new lease and the old one is revoked. Holders share the lease by
 * pointer and so see both changes without being told, with a mutex guarding its deadline.
 */
#include "v1_data_plane/configuration/game_approval.hpp"

#include <algorithm>
#include <array>

#include "api_types/pipe/service_written_records.hpp"
#include "base/json/writer.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;
using base::json::Member;
using base::json::Value;

// Shared with the backend, which hashes the same records.
constexpr std::string_view kGameAuthorityDomain = "quorvan-gen2-game-authority/2";

// Members that only present the game; the record leaves them out so that its digest holds when
// they change.
constexpr std::array<std::string_view, 5> kPresentationMembers = {"id", "display_name", "aliases",
                                                                  "default_region_id", "art"};

// Filters by exclusion, so a member added to the catalogue entry later counts towards the record,
// and thus the digest, unless it is listed as presentation.
base::json::Tree routing_members_of(const GameCatalogEntry& game) {
  const base::json::Tree whole = api_types::game_catalog_entry_to_json_tree(game);
  base::json::Tree kept = base::json::Tree::object();
  for (const base::json::TreeMember* m : whole.as_object()->in_key_order()) {
    if (std::find(kPresentationMembers.begin(), kPresentationMembers.end(), m->key) ==
        kPresentationMembers.end()) {
      kept.insert(m->key, m->value);
    }
  }
  return kept;
}

// A buffered value with the members of every object in ascending byte order of their names (a
// repeated name keeps its members in their stored order).
void write_sorted(base::json::Writer& w, const Value& value) {
  // Arrays keep their order, because there it is part of the value; only object members are
  // sorted, at every depth.
  if (const Value::Array* items = value.as_array()) {
    w.begin_array();
    for (const Value& item : *items) write_sorted(w, item);
    w.end_array();
    return;
  }
  const Value::Object* members = value.as_object();
  if (members == nullptr) {
    w.value(value);
    return;
  }
  // Sorts pointers, which leaves the value itself untouched and avoids copying its members.
  std::vector<const Member*> order;
  order.reserve(members->size());
  for (const Member& m : *members) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const Member* x, const Member* y) { return x->key < y->key; });
  w.begin_object();
  for (const Member* m : order) {
    w.key(m->key);
    write_sorted(w, m->value);
  }
  w.end_object();
}

// A target that isn't an object, or whose slug is missing or not a string, belongs to no game and
// gives false.
bool is_target_of(const Value& target, const std::string& slug) {
  const Value::Object* object = target.as_object();
  if (object == nullptr) return false;
  auto key =
      std::find_if(object->begin(), object->end(), [](const Member& m) { return m.key == "slug"; });
  return key != object->end() && key->value.as_string() && *key->value.as_string() == slug;
}

// True if the new destinations still allow what the old ones did. One address family may grow into
// both, and an exact list may turn into anything that matches each of its sockets. A dynamic kind
// that shrinks to an exact list gives false.
bool widened(const Destinations& old_d, const Destinations& new_d) {
  if (old_d == new_d) return true;
  if (std::holds_alternative<Destinations::DynamicPublicIp>(new_d.value) &&
      (std::holds_alternative<Destinations::DynamicPublicIpv4>(old_d.value) ||
       std::holds_alternative<Destinations::DynamicPublicIpv6>(old_d.value))) {
    return true;
  }
  if (const auto* exact = std::get_if<Destinations::Exact>(&old_d.value)) {
    return std::all_of(
        exact->sockets.begin(), exact->sockets.end(),
        [&](const DestinationSocket& s) { return match_approved_destination(new_d, s); });
  }
  return false;
}

// The relation has a direction. Everything must be equal except destinations, which may widen, and
// targets, which may be added to but not removed: old targets A and B against new A, B and C pass,
// while the reverse fails.
bool compatible(const GameAuthorityRecord& old_r, const GameAuthorityRecord& new_r) {
  if (old_r.baseline != new_r.baseline || !(old_r.catalogue_entry == new_r.catalogue_entry) ||
      old_r.compatibility_sha256 != new_r.compatibility_sha256 ||
      !json_values_equal(old_r.service, new_r.service) ||
      !widened(old_r.destinations, new_r.destinations)) {
    return false;
  }
  return std::all_of(old_r.targets.begin(), old_r.targets.end(), [&](const Value& old_t) {
    return std::any_of(new_r.targets.begin(), new_r.targets.end(),
                       [&](const Value& new_t) { return json_values_equal(old_t, new_t); });
  });
}

}  // namespace

std::optional<MonotonicInstant> GameApprovalLease::until() const {
  std::lock_guard lock(mutex_);
  return until_;
}

// A revoked lease has no deadline and never holds. The deadline itself is already outside, so a
// lease until 100 holds at 99 and not at 100.
bool GameApprovalLease::holds_at(MonotonicInstant now) const {
  std::lock_guard lock(mutex_);
  return until_ && now < *until_;
}

// Sets the deadline as given, earlier or later, and would also revive a revoked lease.
// rebuild_game_approval_leases therefore asks holds_at first.
void GameApprovalLease::extend_to(MonotonicInstant until) {
  std::lock_guard lock(mutex_);
  until_ = until;
}

void GameApprovalLease::revoke() {
  std::lock_guard lock(mutex_);
  until_.reset();
}

// Member order in objects doesn't matter, while order in arrays does.
bool json_values_equal(const Value& a, const Value& b) {
  // Equal indexes mean both values have the same kind, which is why the accessors on b below are
  // used without a null check. It also makes an integer 1 differ from a floating 1.0.
  if (a.storage().index() != b.storage().index()) return false;
  if (const auto* array = a.as_array()) {
    const auto& other = *b.as_array();
    if (array->size() != other.size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!json_values_equal((*array)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* object = a.as_object()) {
    const auto& other = *b.as_object();
    if (object->size() != other.size()) return false;
    for (const Member& m : *object) {
      auto at =
          std::find_if(other.begin(), other.end(), [&](const Member& o) { return o.key == m.key; });
      if (at == other.end() || !json_values_equal(m.value, at->value)) return false;
    }
    return true;
  }
  if (const auto* f = a.as_float()) return *f == *b.as_float();
  if (const auto* s = a.as_string()) return *s == *b.as_string();
  if (const auto* u = a.as_unsigned()) return *u == *b.as_unsigned();
  if (const auto* n = a.as_negative()) return *n == *b.as_negative();
  if (const auto* t = a.as_bool()) return *t == *b.as_bool();
  return true;  // both null
}

// Collects what one game's permission depends on and leaves out the rest. The targets of other
// games are dropped, so a change to those leaves this record and its digest alone.
base::Result<GameAuthorityRecord> build_game_authority_record(const Configuration& configuration,
                                                              const std::string& slug) {
  const auto& games = configuration.catalogue.games;
  auto game = std::find_if(games.begin(), games.end(),
                           [&](const GameCatalogEntry& g) { return g.slug == slug; });
  if (game == games.end()) return fail("game absent");
  auto approval = std::find_if(configuration.approvals.begin(), configuration.approvals.end(),
                               [&](const GameApproval& a) { return a.slug == slug; });
  if (approval == configuration.approvals.end()) return fail("approval absent");
  const Value::Object* service = configuration.service.as_object();
  if (service == nullptr) return fail("targets absent");
  auto targets = std::find_if(service->begin(), service->end(),
                              [](const Member& m) { return m.key == "targets"; });
  if (targets == service->end() || targets->value.as_array() == nullptr) {
    return fail("targets absent");
  }
  GameAuthorityRecord record;
  record.baseline = configuration.baseline;
  record.catalogue_entry = routing_members_of(*game);
  record.compatibility_sha256 = approval->compatibility_sha256;
  record.destinations = approval->destinations;
  Value::Object rest;
  // Compares iterators and not names, so exactly the member found above is taken out; its entries
  // for this game go into the record separately.
  for (auto m = service->begin(); m != service->end(); ++m) {
    if (m != targets) rest.push_back(*m);
  }
  record.service = Value(Value::Storage(std::move(rest)));
  // A game without targets still gets a record, with an empty list.
  for (const Value& t : *targets->value.as_array()) {
    if (is_target_of(t, slug)) record.targets.push_back(t);
  }
  return record;
}

// Writes one array of six elements whose meaning lies in their position. Sorted members give the
// same text for the same content, however the service object was ordered. Changing an element, its
// place or the number format changes every digest.
std::string game_authority_record_json(const GameAuthorityRecord& record) {
  base::json::Writer w;
  w.begin_array();
  w.string(record.baseline);
  base::json::write_tree(w, record.catalogue_entry);
  w.begin_array();
  // The digest bytes are written as decimal numbers, so 0xff becomes 255.
  for (auto b : record.compatibility_sha256) w.unsigned_integer(b);
  w.end_array();
  base::json::Codec<Destinations>::write(w, record.destinations);
  write_sorted(w, record.service);
  w.begin_array();
  for (const auto& t : record.targets) write_sorted(w, t);
  w.end_array();
  w.end_array();
  return w.take();
}

Bytes32 game_authority_digest(const GameAuthorityRecord& record) {
  return platform::sha256_with_domain(kGameAuthorityDomain, game_authority_record_json(record));
}

// One record that can't be built fails the whole call, so no approval is silently left out.
base::Result<std::vector<GameAuthority>> game_authority_records(
    const Configuration& configuration) {
  std::vector<GameAuthority> out;
  for (const auto& approval : configuration.approvals) {
    // Looked up again by slug: of two approvals of one game the first one counts for both.
    auto record = build_game_authority_record(configuration, approval.slug);
    if (!record) return fail(record.error());
    const Bytes32 digest = game_authority_digest(*record);
    out.push_back(
        {std::make_shared<const GameAuthorityRecord>(std::move(*record)), digest, approval});
  }
  return out;
}

// Changes lease objects that the previous table and its holders still share, so the new table must
// replace the old one afterwards. An empty previous table, as at start-up, gives every game a new
// lease.
base::Result<GameApprovalTable> rebuild_game_approval_leases(const Configuration& configuration,
                                                             MonotonicInstant expiry,
                                                             const GameApprovalTable& previous,
                                                             MonotonicInstant now) {
  auto built = game_authority_records(configuration);
  // The only failure comes before the first lease is touched, so an error leaves all earlier
  // permissions as they were.
  if (!built) return fail(built.error());
  GameApprovalTable table;
  for (const GameAuthority& authority : *built) {
    const GameApproval& approval = authority.approval;
    auto at = previous.find(approval.slug);
    GameApprovalEntry entry;
    entry.destinations = approval.destinations;
    entry.record = authority.record;
    bool kept = false;
    // A compatible record isn't enough: a lease that has run out or was revoked is not revived but
    // replaced.
    if (at != previous.end() && compatible(*at->second.record, *authority.record) &&
        at->second.lease->holds_at(now)) {
      at->second.lease->extend_to(expiry);
      entry.lease = at->second.lease;
      // The digest and sequence stay those of the first issue, even though the entry now carries
      // the new record. With a lease issued at sequence 5 and kept at 6 and 7, the entry still
      // says 5.
      entry.authority_digest = at->second.authority_digest;
      entry.issued_sequence = at->second.issued_sequence;
      kept = true;
    }
    if (!kept) {
      entry.lease = std::make_shared<GameApprovalLease>(expiry);
      entry.authority_digest = authority.digest;
      entry.issued_sequence = configuration.sequence;
    }
    table[approval.slug] = std::move(entry);
  }
  // Revokes the lease of each game that is gone or was given a new one. A kept lease is the same
  // object in both tables, so the pointer comparison spares it.
  for (const auto& [slug, old_entry] : previous) {
    auto at = table.find(slug);
    if (at == table.end() || at->second.lease != old_entry.lease) old_entry.lease->revoke();
  }
  return table;
}

}  // namespace quorvan::v1_data_plane
