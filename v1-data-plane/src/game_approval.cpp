/*
 * Turns a configuration's game approvals into a table of leases, keeping a running lease across an
 * update when the new configuration still grants at least what the old one did.
 * rebuild_game_approval_leases gathers a GameAuthorityRecord per approval, digests it, and
 * compares it with the previous table's record to choose between extending the old lease and
 * issuing a new one. Leases are held by shared pointer, so a holder of an old table's lease sees
 * its extension or revocation; each lease guards its end time with its own mutex.
 */
#include "v1_data_plane/game_approval.hpp"

#include <algorithm>

#include "base/json/writer.hpp"
#include "platform/crypto.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;
using base::json::Member;
using base::json::Value;

constexpr std::string_view kGameAuthorityDomain = "quorvan-game-authority/v1";

Value text_value(const std::string& text) {
  return Value(Value::Storage(text));
}

Value strings_value(const std::vector<std::string>& items) {
  Value::Array array;
  for (const auto& item : items) array.push_back(text_value(item));
  return Value(Value::Storage(std::move(array)));
}

// Absent text still yields a member with a default Value, so the key set is the same for each
// matcher.
Value optional_text(const std::optional<std::string>& text) {
  return text ? text_value(*text) : Value();
}

Value matcher_value(const api_types::ProcessMatcher& m) {
  Value::Object object;
  object.push_back({"executable", text_value(m.executable)});
  object.push_back({"command_line_contains", strings_value(m.command_line_contains)});
  object.push_back({"command_line_excludes", strings_value(m.command_line_excludes)});
  object.push_back({"path_contains", optional_text(m.path_contains)});
  object.push_back({"publisher", optional_text(m.publisher)});
  object.push_back({"parent_executable", optional_text(m.parent_executable)});
  return Value(Value::Storage(std::move(object)));
}

Value catalogue_entry_value(const GameCatalogEntry& game) {
  Value::Object object;
  object.push_back({"slug", text_value(game.slug)});
  object.push_back({"executables", strings_value(game.executables)});
  Value::Array matchers;
  for (const auto& m : game.process_matchers) matchers.push_back(matcher_value(m));
  object.push_back({"process_matchers", Value(Value::Storage(std::move(matchers)))});
  object.push_back({"game_wide_exit", Value(Value::Storage(game.game_wide_exit))});
  return Value(Value::Storage(std::move(object)));
}

void write_destinations(base::json::Writer& w, const Destinations& d) {
  // Sockets as address bytes, port, flow label and scope: the digest's own form.
  api_types::write_destinations_object(w, d, [](base::json::Writer& out, const auto& sockets) {
    out.begin_array();
    // Each socket adds four elements to one flat array: two IPv4 sockets give eight, a 4-byte
    // array, port, flow label and zone, then the same again.
    for (const auto& s : sockets) {
      out.begin_array();
      const std::size_t length = s.socket.ip.v6 ? 16 : 4;
      for (std::size_t i = 0; i < length; ++i) out.unsigned_integer(s.socket.ip.octets[i]);
      out.end_array();
      out.unsigned_integer(s.socket.port);
      out.unsigned_integer(s.flow_label);
      out.unsigned_integer(s.socket.zone);
    }
    out.end_array();
  });
}

// True when new_d covers old_d: the same value, one dynamic IP family grown to DynamicPublicIp, or
// an exact list whose sockets each match new_d. Shrinking from DynamicPublicIp to one family is
// false, and an empty exact list passes.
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

// Decides whether a lease may carry over. Baseline, catalogue entry, compatibility digest and
// service must be equal, while destinations and targets may grow: old targets A, B fit new targets
// B, C, A, but not A alone.
bool compatible(const GameAuthorityRecord& old_r, const GameAuthorityRecord& new_r) {
  if (old_r.baseline != new_r.baseline ||
      !json_values_equal(old_r.catalogue_entry, new_r.catalogue_entry) ||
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

bool GameApprovalLease::holds_at(MonotonicInstant now) const {
  std::lock_guard lock(mutex_);
  // The end is exclusive, and a revoked lease has no end, so it holds at no time.
  return until_ && now < *until_;
}

// Replaces the end outright, so an earlier time shortens the lease; the rebuild calls it only
// after holds_at.
void GameApprovalLease::extend_to(MonotonicInstant until) {
  std::lock_guard lock(mutex_);
  until_ = until;
}

void GameApprovalLease::revoke() {
  std::lock_guard lock(mutex_);
  until_.reset();
}

bool json_values_equal(const Value& a, const Value& b) {
  // Matching kinds here make the unchecked dereferences of b below valid. It also means an integer
  // 1 and a float 1.0 differ.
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
    // Member order is ignored, unlike array order. Equal sizes and each key of a found in b
    // suffice as long as keys are unique.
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

// Collects what one game's approval rests on. The service is split: targets naming this slug go to
// record.targets and the other members to record.service, so a change to another game's targets
// leaves this record alone.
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
  GameAuthorityRecord record;
  record.baseline = configuration.baseline;
  Value::Object rest;
  bool found = false;
  for (const Member& m : *service) {
    if (m.key != "targets") {
      rest.push_back(m);
      continue;
    }
    const Value::Array* targets = m.value.as_array();
    if (targets == nullptr) return fail("targets absent");
    found = true;
    for (const Value& t : *targets) {
      const Value::Object* object = t.as_object();
      // Entries that are not objects, or whose slug is missing or not a string, are skipped rather
      // than failing the build.
      if (object == nullptr) continue;
      auto key = std::find_if(object->begin(), object->end(),
                              [](const Member& x) { return x.key == "slug"; });
      if (key != object->end() && key->value.as_string() && *key->value.as_string() == slug) {
        record.targets.push_back(t);
      }
    }
  }
  // A missing targets member fails, but a list with no entry for the slug passes and leaves
  // record.targets empty.
  if (!found) return fail("targets absent");
  record.service = Value(Value::Storage(std::move(rest)));
  record.destinations = approval->destinations;
  record.catalogue_entry = catalogue_entry_value(*game);
  record.compatibility_sha256 = approval->compatibility_sha256;
  return record;
}

// Writes the record as JSON with a fixed field order and hashes it under the domain string.
// Changing the field order, names or socket form changes the digest.
Bytes32 game_authority_digest(const GameAuthorityRecord& record) {
  base::json::Writer w;
  w.begin_object();
  w.key("baseline");
  w.string(record.baseline);
  w.key("targets");
  w.begin_array();
  for (const auto& t : record.targets) w.value(t);
  w.end_array();
  w.key("destinations");
  write_destinations(w, record.destinations);
  w.key("catalogue_entry");
  w.value(record.catalogue_entry);
  w.key("service");
  w.value(record.service);
  w.key("compatibility_sha256");
  w.begin_array();
  for (auto b : record.compatibility_sha256) w.unsigned_integer(b);
  w.end_array();
  w.end_object();
  return platform::sha256_with_domain(kGameAuthorityDomain, w.text());
}

base::Result<GameApprovalTable> rebuild_game_approval_leases(const Configuration& configuration,
                                                             MonotonicInstant expiry,
                                                             const GameApprovalTable& previous,
                                                             MonotonicInstant now) {
  struct Built {
    std::shared_ptr<const GameAuthorityRecord> record;
    Bytes32 digest;
  };
  std::vector<Built> built;
  // Builds the records before touching a lease, so a failure here returns with the previous
  // table's leases as they were.
  for (const auto& approval : configuration.approvals) {
    auto record = build_game_authority_record(configuration, approval.slug);
    if (!record) return fail(record.error());
    // Taken before the record is moved from below.
    Bytes32 digest = game_authority_digest(*record);
    built.push_back({std::make_shared<const GameAuthorityRecord>(std::move(*record)), digest});
  }
  GameApprovalTable table;
  for (std::size_t i = 0; i < configuration.approvals.size(); ++i) {
    const auto& approval = configuration.approvals[i];
    auto at = previous.find(approval.slug);
    GameApprovalEntry entry;
    entry.destinations = approval.destinations;
    entry.record = built[i].record;
    bool kept = false;
    // A lease that has lapsed by now is not extended, even for a compatible record; the approval
    // then gets a new one.
    if (at != previous.end() && compatible(*at->second.record, *built[i].record) &&
        at->second.lease->holds_at(now)) {
      at->second.lease->extend_to(expiry);
      entry.lease = at->second.lease;
      // The kept lease carries the digest and sequence of its issue, while record and destinations
      // are the new ones: issued at sequence 7 and kept at 8, it still says 7. The next rebuild
      // compares against the newer record.
      entry.authority_digest = at->second.authority_digest;
      entry.issued_sequence = at->second.issued_sequence;
      kept = true;
    }
    if (!kept) {
      entry.lease = std::make_shared<GameApprovalLease>(expiry);
      entry.authority_digest = built[i].digest;
      entry.issued_sequence = configuration.sequence;
    }
    table[approval.slug] = std::move(entry);
  }
  for (const auto& [slug, old_entry] : previous) {
    auto at = table.find(slug);
    // Revokes leases not carried over, whether the slug is gone or has a new lease. Comparing
    // pointers spares a kept lease, which both tables share.
    if (at == table.end() || at->second.lease != old_entry.lease) old_entry.lease->revoke();
  }
  return table;
}

}  // namespace quorvan::v1_data_plane
