/*
 * Models a packet filtering engine in memory. Providers, sublayers, callouts, filters and provider
 * contexts live in state_, and classify runs a connection or datagram through the filters to reach
 * a verdict. A changing call typically takes mutex_, passes ready, edits state_ and ends in
 * changed, which tells waiters and calls persist; persist writes the attached store file or
 * publishes to the machine's shared state. While a transaction is open persist does nothing, and
 * commit does the writing. Some methods call others that lock again, so mutex_ must be recursive.
 * Callout registrations, callout ids and flow contexts sit outside state_, so ending a transaction
 * never rolls them back.
 */
#include "platform/model/filter_engine.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "filter_object_codec.hpp"
#include "machine_engine_share.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"

namespace quorvan::platform::filtering {

// Present only after share_machine_store has opened its session. While share_ is set, persist
// publishes to the machine instead of writing store_.
struct FilterEngine::MachineShare {
  EngineHandle session;
  // Kept so that the next publication can still name keys whose objects have since gone.
  std::set<Guid> written;  // every key the last publication put in the machine's state
  // Refreshed by classify, which changes nothing else.
  machine_share::Foreign foreign;
};

// The text is 38 characters: 32 hex digits, four dashes and two braces. With the terminating zero
// that is 39, so the 40-byte buffer holds it.
std::string Guid::text() const {
  char out[40];
  std::snprintf(out, sizeof out, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", data1,
                data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                data4[6], data4[7]);
  return out;
}

// Counts engine calls and hands out a planned failure once its turn comes. With calls_ at 5,
// fail_call(2, s) files s under 7: the sixth call passes, the seventh returns s and uses it up.
// Callers hold mutex_ and must call this once per operation, or the planned positions shift.
std::optional<std::uint32_t> FilterEngine::injected() {
  const std::uint64_t call = ++calls_;
  if (failing_.empty()) return std::nullopt;
  // A pending failure moves one call closer: a retry waiting for it to be used up may go on.
  tell_changed();
  const auto found = failing_.find(call);
  if (found == failing_.end()) return std::nullopt;
  const std::uint32_t status = found->second;
  failing_.erase(found);
  return status;
}

void FilterEngine::fail_call(std::uint32_t nth, std::uint32_t status) {
  std::lock_guard guard(mutex_);
  // Positions are relative to the calls made so far, so 1 means the very next one and 0 plans
  // nothing. Planning the same position twice keeps the later status.
  if (nth != 0) failing_[calls_ + nth] = status;
}

// The common gate of the session calls, run with mutex_ held before anything is changed. An
// unknown session is refused before injected runs, so it does not use up a position in the failure
// plan.
std::uint32_t FilterEngine::ready(SessionId session) {
  if (!sessions_.contains(session)) return error::kSessionNotFound;
  if (auto status = injected()) return *status;
  // Another session's transaction holds the engine.
  if (transaction_ && *transaction_ != session) return error::kTransactionInProgress;
  // Here the open transaction can only be this session's own, since another's was refused just
  // above. read_only_ keeps its last value after a transaction ends, so it means something only
  // while transaction_ is set.
  if (transaction_ && read_only_) return error::kIncompatibleTransaction;
  return error::kSuccess;
}

// Only a dynamic session is recorded as owner. A key missing from owners is therefore a persistent
// object: persist writes it and close_session leaves it alone. The session must be known, which
// ready has checked, because at throws otherwise.
void FilterEngine::owned_by(SessionId session, const Guid& key) {
  if (sessions_.at(session)) state_.owners[key] = session;
}

SessionId FilterEngine::open_session(bool dynamic) {
  std::lock_guard guard(mutex_);
  // A stopped engine opens nothing, and 0 is the answer that tells the caller so.
  if (!running_) return 0;
  const SessionId id = next_session_++;
  // The stored value is the dynamic flag itself, which owned_by and add_filter read back through
  // sessions_.at.
  sessions_[id] = dynamic;
  return id;
}

// Ends a session in a fixed order: its open transaction is undone, then what it owns is removed,
// then the session itself goes. It does not look at running_, because set_running calls it after
// the engine is already marked stopped.
std::uint32_t FilterEngine::close_session(SessionId session) {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return error::kSessionNotFound;
  // Rolling back first matters, since the restored state_ brings its own owner maps. Cleaning up
  // before that would be undone by the restore. before_ is empty for a read-only transaction,
  // which then leaves state_ as it is.
  if (transaction_ == session) {
    if (before_) state_ = std::move(*before_);
    before_.reset();
    transaction_.reset();
  }
  // Filters first, then callouts, sublayers and providers: nothing is left naming a gone key.
  std::vector<std::function<void()>> notes;
  // The ids are gathered before any removal because remove_filter erases from filter_owners, the
  // map being walked here.
  std::vector<std::uint64_t> filters;
  for (const auto& [id, owner] : state_.filter_owners) {
    if (owner == session) filters.push_back(id);
  }
  for (auto id : filters) remove_filter(id, notes);
  for (auto owner = state_.owners.begin(); owner != state_.owners.end();) {
    if (owner->second == session) {
      // owners does not record what kind of object a key names, so the key is erased from each
      // keyed map; erasing an absent key does nothing.
      state_.contexts.erase(owner->first);
      state_.callouts.erase(owner->first);
      state_.sublayers.erase(owner->first);
      state_.providers.erase(owner->first);
      state_.security.erase(owner->first);
      owner = state_.owners.erase(owner);
    } else {
      ++owner;
    }
  }
  sessions_.erase(it);
  tell_changed();
  // The callouts hear of their deleted filters only after the state is consistent again and the
  // session is gone.
  for (auto& note : notes) note();
  return error::kSuccess;
}

// Opens the engine's single transaction by keeping a whole copy of state_ in before_. The id
// counters and callout_ids_ are not part of that copy, so an id handed out in an aborted
// transaction is not used again.
std::uint32_t FilterEngine::begin(SessionId session, std::uint32_t flags) {
  std::lock_guard guard(mutex_);
  // Asked before ready, which would answer a session inside its own read-only transaction with
  // kIncompatibleTransaction and would also count a call against the failure plan.
  if (transaction_ == session) return error::kTransactionInProgress;
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (transaction_) return error::kTransactionInProgress;
  transaction_ = session;
  read_only_ = (flags & kTransactionReadOnly) != 0;
  // Nothing changes in a read-only one, so it keeps nothing to restore.
  if (!read_only_) before_ = state_;
  return error::kSuccess;
}

// Makes the edits since begin final. Only the session that holds the transaction may commit, and a
// planned failure turns the commit into a rollback, so the caller finds the transaction gone
// either way.
std::uint32_t FilterEngine::commit(SessionId session) {
  std::lock_guard guard(mutex_);
  if (transaction_ != session) return error::kNoTransaction;
  if (auto status = injected()) {
    if (before_) state_ = std::move(*before_);
    before_.reset();
    transaction_.reset();
    tell_changed();
    return *status;
  }
  // transaction_ must be cleared before persist runs, since persist returns at once while a
  // transaction is open and the edits would not be written.
  before_.reset();
  transaction_.reset();
  tell_changed();
  // A read-only transaction changed nothing, so there is nothing to write. Otherwise the status of
  // the write is the caller's answer, and a failed write does not bring the old state back.
  return read_only_ ? error::kSuccess : persist();
}

std::uint32_t FilterEngine::abort(SessionId session) {
  std::lock_guard guard(mutex_);
  if (transaction_ != session) return error::kNoTransaction;
  // The transaction ends whatever the status.
  const auto status = injected();
  // Restores the copy taken by begin. Nothing is written, because no edit inside the transaction
  // reached the store or the share.
  if (before_) state_ = std::move(*before_);
  before_.reset();
  transaction_.reset();
  tell_changed();
  return status.value_or(error::kSuccess);
}

std::uint32_t FilterEngine::add_provider(SessionId session, const Provider& provider) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  // Keys are unique within a kind, and a second add is refused rather than replacing the first
  // object.
  if (state_.providers.contains(provider.key)) return error::kAlreadyExists;
  state_.providers[provider.key] = provider;
  owned_by(session, provider.key);
  return changed(error::kSuccess);
}

std::uint32_t FilterEngine::add_sublayer(SessionId session, const Sublayer& sublayer) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (state_.sublayers.contains(sublayer.key)) return error::kAlreadyExists;
  // The provider is optional, but one that is named must already exist. delete_provider keeps the
  // other half of the rule by refusing while something still names it.
  if (sublayer.provider && !state_.providers.contains(*sublayer.provider)) {
    return error::kProviderNotFound;
  }
  state_.sublayers[sublayer.key] = sublayer;
  owned_by(session, sublayer.key);
  return changed(error::kSuccess);
}

std::uint32_t FilterEngine::add_callout(SessionId session, const Callout& callout,
                                        std::uint32_t* id) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (state_.callouts.contains(callout.key)) return error::kAlreadyExists;
  if (callout.provider && !state_.providers.contains(*callout.provider)) {
    return error::kProviderNotFound;
  }
  Callout stored = callout;
  // A callout id belongs to the key for good and is shared with register_callout, so adding and
  // registering may come in either order. If a new key draws 7, deleting the callout and adding it
  // again gives 7 once more; only a fresh key advances next_callout_.
  auto [known, fresh] = callout_ids_.try_emplace(callout.key, next_callout_);
  if (fresh) ++next_callout_;
  stored.callout_id = known->second;
  // Registration is not stored with the object. callout() sets this flag when it is read, from
  // registered_, so whatever the caller passed in is dropped here.
  stored.flags &= ~kCalloutFlagRegistered;
  state_.callouts[callout.key] = stored;
  owned_by(session, callout.key);
  if (id) *id = stored.callout_id;
  return changed(error::kSuccess);
}

// Checks references in the order provider, sublayer, callout, so the first missing one decides the
// status. The filter is stored only after its callout has had the chance to refuse it, and id is
// written only on success.
std::uint32_t FilterEngine::add_filter(SessionId session, const Filter& filter,
                                       std::uint64_t* id) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  // A nil key skips the duplicate check, so several filters may carry it and are told apart by
  // filter_id. Filters are stored by id, which is why finding a key takes a walk.
  if (!filter.key.is_nil()) {
    for (const auto& [fid, existing] : state_.filters) {
      if (existing.key == filter.key) return error::kAlreadyExists;
    }
  }
  if (filter.provider && !state_.providers.contains(*filter.provider)) {
    return error::kProviderNotFound;
  }
  if (!state_.sublayers.contains(filter.sublayer)) return error::kSublayerNotFound;
  Filter stored = filter;
  // Only these actions need an existing callout. For a plain permit or block the callout field is
  // not checked.
  const bool calls_out = filter.action == ActionType::callout_terminating ||
                         filter.action == ActionType::callout_inspection ||
                         filter.action == ActionType::callout_unknown;
  if (calls_out) {
    auto callout = state_.callouts.find(filter.callout);
    if (callout == state_.callouts.end()) return error::kCalloutNotFound;
  }
  // The id is taken before the callout is asked, so that the filter it sees already carries its
  // id. A refusal leaves a gap in the numbering, which does no harm because ids need only be
  // unique.
  stored.filter_id = next_filter_++;
  // A registered callout sees the filter before it exists and may refuse it.
  if (calls_out) {
    auto notify = registered_.find(filter.callout);
    if (notify != registered_.end() && notify->second) {
      // The callout runs with mutex_ held and its answer becomes the caller's status. At this
      // point state_ does not contain the filter yet.
      const std::uint32_t answer = notify->second(NotifyType::add_filter, stored);
      if (answer != error::kSuccess) return answer;
    }
  }
  state_.filters[stored.filter_id] = stored;
  if (sessions_.at(session)) state_.filter_owners[stored.filter_id] = session;
  if (id) *id = stored.filter_id;
  return changed(error::kSuccess);
}

// Takes a filter out of state_ and queues the callout's notification instead of sending it, so the
// caller chooses the moment. Needs mutex_ held and does no session check or persist of its own.
std::uint32_t FilterEngine::remove_filter(std::uint64_t id,
                                          std::vector<std::function<void()>>& notes) {
  auto it = state_.filters.find(id);
  if (it == state_.filters.end()) return error::kFilterNotFound;
  // Copied before the erase, which ends the stored filter's life; the key, the callout and the
  // note still need its values.
  const Filter gone = it->second;
  state_.filters.erase(it);
  state_.filter_owners.erase(id);
  state_.security.erase(gone.key);
  auto notify = registered_.find(gone.callout);
  if (notify != registered_.end() && notify->second) {
    CalloutNotify call = notify->second;
    // The note holds copies of both the function and the filter, so it stays valid even if the
    // callout is unregistered before it runs.
    notes.push_back([call, gone] { call(NotifyType::delete_filter, gone); });
  }
  return error::kSuccess;
}

std::uint32_t FilterEngine::delete_filter_by_id(SessionId session, std::uint64_t id) {
  std::vector<std::function<void()>> notes;
  std::uint32_t status = 0;
  {
    std::lock_guard guard(mutex_);
    status = ready(session);
    // An unknown id passes through changed as an error, so nobody is told and nothing is written.
    if (status == error::kSuccess) status = changed(remove_filter(id, notes));
  }
  // Run after the lock has been released, so the callout does not hold up other threads' engine
  // calls. Nothing is queued unless a filter was really removed.
  for (auto& note : notes) note();
  return status;
}

// Resolves the key to an id and hands over to delete_filter_by_id. The lock is free between the
// two steps; if the filter goes in that gap, the second step finds no such id and answers
// kFilterNotFound.
std::uint32_t FilterEngine::delete_filter_by_key(SessionId session, const Guid& key) {
  std::uint64_t id = 0;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [fid, f] : state_.filters) {
      if (f.key == key) id = fid;
    }
  }
  if (id == 0) {
    // An unknown key still goes through ready, so session and transaction errors win over not
    // found. It also means this method counts one call in the failure plan whether or not the key
    // exists.
    std::lock_guard guard(mutex_);
    const auto status = ready(session);
    return status != error::kSuccess ? status : error::kFilterNotFound;
  }
  return delete_filter_by_id(session, id);
}

std::uint32_t FilterEngine::delete_callout(SessionId session, const Guid& key) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (!state_.callouts.contains(key)) return error::kCalloutNotFound;
  // A callout still named by a filter stays, so the reference add_filter checked remains good. The
  // registration and the id in callout_ids_ are not touched by the deletion.
  for (const auto& [id, f] : state_.filters) {
    if (f.callout == key) return error::kInUse;
  }
  state_.callouts.erase(key);
  state_.owners.erase(key);
  state_.security.erase(key);
  return changed(error::kSuccess);
}

std::uint32_t FilterEngine::delete_sublayer(SessionId session, const Guid& key) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (!state_.sublayers.contains(key)) return error::kSublayerNotFound;
  // The same rule as for callouts: the filters must go first, because classify looks up their
  // sublayer for its weight.
  for (const auto& [id, f] : state_.filters) {
    if (f.sublayer == key) return error::kInUse;
  }
  state_.sublayers.erase(key);
  state_.owners.erase(key);
  state_.security.erase(key);
  return changed(error::kSuccess);
}

// Four kinds of object can name a provider, and one reference from any of them blocks the
// deletion. The provider fields are optional, and an empty one never equals a key.
std::uint32_t FilterEngine::delete_provider(SessionId session, const Guid& key) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (!state_.providers.contains(key)) return error::kProviderNotFound;
  for (const auto& [k, s] : state_.sublayers) {
    if (s.provider == key) return error::kInUse;
  }
  for (const auto& [k, c] : state_.callouts) {
    if (c.provider == key) return error::kInUse;
  }
  for (const auto& [id, f] : state_.filters) {
    if (f.provider == key) return error::kInUse;
  }
  for (const auto& [k, c] : state_.contexts) {
    if (c.provider == key) return error::kInUse;
  }
  state_.providers.erase(key);
  state_.owners.erase(key);
  state_.security.erase(key);
  return changed(error::kSuccess);
}

std::uint32_t FilterEngine::add_provider_context(SessionId session, const ProviderContext& context,
                                                 std::uint64_t* id) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  // Unlike a filter, a context is stored by its key, so a nil key is refused.
  if (context.key.is_nil()) return error::kInvalidParameter;
  if (state_.contexts.contains(context.key)) return error::kAlreadyExists;
  if (context.provider && !state_.providers.contains(*context.provider)) {
    return error::kProviderNotFound;
  }
  ProviderContext added = context;
  // The id is drawn only after the checks have passed, and persist saves the counter so that ids
  // go on rising after a reload.
  added.context_id = next_context_++;
  state_.contexts[added.key] = added;
  owned_by(session, added.key);
  if (id) *id = added.context_id;
  return changed(error::kSuccess);
}

std::uint32_t FilterEngine::delete_provider_context(SessionId session, const Guid& key) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  if (state_.contexts.erase(key) == 0) return error::kProviderContextNotFound;
  state_.owners.erase(key);
  state_.security.erase(key);
  return changed(error::kSuccess);
}

std::optional<ProviderContext> FilterEngine::provider_context(const Guid& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.contexts.find(key);
  if (it == state_.contexts.end()) return std::nullopt;
  return it->second;
}

// Gives copies of the contexts of exactly this type. An empty provider argument means any
// provider, including contexts that name none.
std::vector<ProviderContext> FilterEngine::provider_contexts(std::optional<Guid> provider,
                                                             std::uint32_t type) const {
  std::lock_guard guard(mutex_);
  std::vector<ProviderContext> out;
  for (const auto& [key, c] : state_.contexts) {
    if (c.type == type && (!provider || c.provider == provider)) out.push_back(c);
  }
  return out;
}

// Tells whether any object of the five kinds has this key. Takes no lock itself, so callers must
// hold mutex_.
bool FilterEngine::has_object(const Guid& key) const {
  if (state_.providers.contains(key) || state_.sublayers.contains(key) ||
      state_.callouts.contains(key) || state_.contexts.contains(key)) {
    return true;
  }
  return std::any_of(state_.filters.begin(), state_.filters.end(),
                     [&](const auto& f) { return f.second.key == key; });
}

std::uint32_t FilterEngine::set_security(SessionId session, const Guid& key,
                                         const std::vector<std::uint8_t>& descriptor) {
  std::lock_guard guard(mutex_);
  if (const auto status = ready(session); status != error::kSuccess) return status;
  // The descriptor map is separate from the objects, so a descriptor for an unknown key would stay
  // behind with nothing to delete it.
  if (!has_object(key)) return error::kInvalidParameter;
  if (descriptor.empty()) return error::kInvalidParameter;
  state_.security[key] = descriptor;
  return changed(error::kSuccess);
}

// Owner Administrators, a DACL of two allow entries, GENERIC_ALL for Administrators and for
// LocalSystem (little-endian).
std::vector<std::uint8_t> default_object_security() {
  const std::vector<std::uint8_t> admins = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  const std::vector<std::uint8_t> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  auto ace = [](const std::vector<std::uint8_t>& sid) {
    std::vector<std::uint8_t> a = {0, 0, 0, 0, 0, 0, 0, 0x10};  // allow, GENERIC_ALL
    // An access entry is an 8-byte head followed by the SID. The Administrators SID has 16 bytes,
    // making 24, and the LocalSystem SID has 12, making 20. The size is written low byte first.
    const auto size = static_cast<std::uint16_t>(8 + sid.size());
    a[2] = static_cast<std::uint8_t>(size);
    a[3] = static_cast<std::uint8_t>(size >> 8);
    a.insert(a.end(), sid.begin(), sid.end());
    return a;
  };
  std::vector<std::uint8_t> dacl = {2, 0, 0, 0, 2, 0, 0, 0};
  for (const auto* sid : {&admins, &system}) {
    const auto a = ace(*sid);
    dacl.insert(dacl.end(), a.begin(), a.end());
  }
  // The size is known only once both entries are in: 8 bytes of list header plus 24 and 20 make
  // 52.
  dacl[2] = static_cast<std::uint8_t>(dacl.size());
  dacl[3] = static_cast<std::uint8_t>(dacl.size() >> 8);
  // Header: revision 1, control SE_SELF_RELATIVE | SE_DACL_PRESENT, owner at 20, DACL after it.
  std::vector<std::uint8_t> sd(20, 0);
  sd[0] = 1;
  sd[2] = 0x04;
  sd[3] = 0x80;
  sd[4] = 20;
  // The list follows the 16-byte owner SID, so it starts at 20 + 16 = 36, and the whole descriptor
  // is 36 + 52 = 88 bytes. Group and SACL offsets stay zero, which in a self-relative descriptor
  // means absent.
  const auto dacl_at = static_cast<std::uint32_t>(20 + admins.size());
  sd[16] = static_cast<std::uint8_t>(dacl_at);
  sd.insert(sd.end(), admins.begin(), admins.end());
  sd.insert(sd.end(), dacl.begin(), dacl.end());
  return sd;
}

// An existing object without a set descriptor reports the default one, while an unknown key gives
// no value. The default is not stored, so persist writes only descriptors that were set.
std::optional<std::vector<std::uint8_t>> FilterEngine::security_info(const Guid& key) const {
  std::lock_guard guard(mutex_);
  if (!has_object(key)) return std::nullopt;
  if (auto it = state_.security.find(key); it != state_.security.end()) return it->second;
  return default_object_security();
}

std::optional<Provider> FilterEngine::provider(const Guid& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.providers.find(key);
  if (it == state_.providers.end()) return std::nullopt;
  return it->second;
}

std::optional<Sublayer> FilterEngine::sublayer(const Guid& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.sublayers.find(key);
  if (it == state_.sublayers.end()) return std::nullopt;
  return it->second;
}

std::optional<Callout> FilterEngine::callout(const Guid& key) const {
  std::lock_guard guard(mutex_);
  auto it = state_.callouts.find(key);
  if (it == state_.callouts.end()) return std::nullopt;
  Callout out = it->second;
  // The flag is worked out on each read, so registering or unregistering shows at once without an
  // edit to state_.
  if (registered_.contains(key)) out.flags |= kCalloutFlagRegistered;
  return out;
}

std::optional<Filter> FilterEngine::filter_by_id(std::uint64_t id) const {
  std::lock_guard guard(mutex_);
  auto it = state_.filters.find(id);
  if (it == state_.filters.end()) return std::nullopt;
  return it->second;
}

std::optional<Filter> FilterEngine::filter_by_key(const Guid& key) const {
  std::lock_guard guard(mutex_);
  for (const auto& [id, f] : state_.filters) {
    if (f.key == key) return f;
  }
  return std::nullopt;
}

std::vector<Filter> FilterEngine::filters(std::optional<Layer> layer) const {
  std::vector<Filter> out;
  std::function<void()> action;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, f] : state_.filters) {
      if (!layer || f.layer == *layer) out.push_back(f);
    }
    // Counts down to the call chosen by after_filters; with 2, the first listing passes and the
    // second takes the action. Moving it out lets it run once and outside this lock.
    if (filters_countdown_ != 0 && --filters_countdown_ == 0) action = std::move(after_filters_);
  }
  // The list was copied before the action runs, so changes the action makes do not show in this
  // result. It lets a change land between a caller's listing and its next step.
  if (action) action();
  return out;
}

void FilterEngine::after_filters(std::uint32_t nth, std::function<void()> action) {
  std::lock_guard guard(mutex_);
  // Replaces any earlier plan. A count of 0 switches the countdown off.
  filters_countdown_ = nth;
  after_filters_ = std::move(action);
}

// Records a driver's functions for a callout key; the callout object need not have been added yet.
// This is driver state rather than filter state, so it needs no session and an abort does not undo
// it.
std::uint32_t FilterEngine::register_callout(const Guid& key, CalloutNotify notify,
                                             std::uint32_t* id, CalloutClassify classify,
                                             FlowDelete flow_delete) {
  std::lock_guard guard(mutex_);
  if (auto status = injected()) return *status;
  if (registered_.contains(key)) return error::kAlreadyExists;
  auto [known, fresh] = callout_ids_.try_emplace(key, next_callout_);
  if (fresh) ++next_callout_;
  registered_[key] = std::move(notify);
  // An empty function is left out of the map, so finding an entry in classifiers_ or flow_deletes_
  // means there is something to call.
  if (classify) classifiers_[key] = std::move(classify);
  if (flow_delete) flow_deletes_[key] = std::move(flow_delete);
  if (id) *id = known->second;
  // The machine's shared state also lists which callouts are registered. The registration stands
  // even if publishing fails, and nothing is published while a transaction is open.
  if (share_ && !transaction_) (void)publish_share();
  return error::kSuccess;
}

// Drops a registration in steps that may need a second call. Filters are checked first, then the
// callout's flow contexts are removed, then the registration goes unless a flow delete is still
// owed. A retry after hold_flow_deletes(false) finds the contexts gone and the debt paid.
std::uint32_t FilterEngine::unregister_callout(const Guid& key) {
  std::lock_guard guard(mutex_);
  if (auto status = injected()) return *status;
  if (!registered_.contains(key)) return error::kCalloutNotFound;
  // A persistent filter outlives its driver: once the callout is gone it acts by its flags.
  for (const auto& [id, f] : state_.filters) {
    if (f.callout == key && (f.flags & kFilterFlagPersistent) == 0) return error::kInUse;
  }
  const std::uint32_t id = callout_ids_[key];
  // The keys are copied first because remove_context erases from flow_contexts_, which would upset
  // a walk over the same map.
  std::vector<std::tuple<std::uint64_t, Layer, std::uint32_t>> held;
  for (const auto& [k, context] : flow_contexts_) {
    if (std::get<2>(k) == id) held.push_back(k);
  }
  for (const auto& [flow, layer, callout] : held) remove_context(flow, layer, callout);
  // The engine may not drop a callout it still owes a flow delete.
  if (std::any_of(owed_flow_deletes_.begin(), owed_flow_deletes_.end(),
                  [&](const OwedFlowDelete& d) { return d.callout_id == id; })) {
    return error::kInUse;
  }
  // The flow delete function has to stay until the contexts are gone, since remove_context calls
  // it through flow_deletes_. The id stays in callout_ids_, so a later registration gets the same
  // one.
  registered_.erase(key);
  classifiers_.erase(key);
  flow_deletes_.erase(key);
  tell_changed();
  if (share_ && !transaction_) (void)publish_share();
  return error::kSuccess;
}

// Ties a callout's own value to a flow at a layer. There is one per flow, layer and callout, and a
// second association is refused rather than replacing the first.
std::uint32_t FilterEngine::flow_associate_context(std::uint64_t flow, Layer layer,
                                                   std::uint32_t callout_id,
                                                   std::uint64_t context) {
  std::lock_guard guard(mutex_);
  if (auto status = injected()) return *status;
  // Zero stands for no context when classify fills in flow_context, so a stored zero could not be
  // told from a missing one.
  if (flow == 0 || context == 0) return error::kInvalidParameter;
  const bool registered = std::any_of(callout_ids_.begin(), callout_ids_.end(), [&](const auto& c) {
    return c.second == callout_id && registered_.contains(c.first);
  });
  if (!registered) return error::kCalloutNotFound;
  if (!flow_contexts_.try_emplace({flow, layer, callout_id}, context).second) {
    return error::kAlreadyExists;
  }
  return error::kSuccess;
}

// Removes one association and then tells the callout, or queues the telling while flow deletes are
// held. Callers hold mutex_. The entry is gone before the callout hears of it, so it cannot be
// removed or reported twice.
std::uint32_t FilterEngine::remove_context(std::uint64_t flow, Layer layer,
                                           std::uint32_t callout_id) {
  auto it = flow_contexts_.find({flow, layer, callout_id});
  if (it == flow_contexts_.end()) return kFlowContextNotFound;
  const std::uint64_t context = it->second;
  flow_contexts_.erase(it);
  tell_changed();
  if (hold_flow_deletes_) {
    owed_flow_deletes_.push_back({layer, callout_id, context});
    return kFlowDeletePending;
  }
  tell_flow_delete(layer, callout_id, context);
  return error::kSuccess;
}

void FilterEngine::tell_flow_delete(Layer layer, std::uint32_t callout_id, std::uint64_t context) {
  for (const auto& [key, id] : callout_ids_) {
    if (id != callout_id) continue;
    if (auto d = flow_deletes_.find(key); d != flow_deletes_.end()) {
      // Called through a copy, so the function stays alive even if the call leads to its own entry
      // being erased.
      const FlowDelete told = d->second;
      told(layer, callout_id, context);
    }
  }
}

// While held, removed contexts are queued and their callouts cannot be unregistered. Releasing the
// hold delivers the queue in the order the contexts were removed.
void FilterEngine::hold_flow_deletes(bool held) {
  std::lock_guard guard(mutex_);
  hold_flow_deletes_ = held;
  if (held) return;
  // The queue is emptied before any callout is told, so a removal made from inside a callback
  // cannot disturb this loop. The flag has already been cleared, so such a removal is told
  // directly.
  const std::vector<OwedFlowDelete> owed = std::move(owed_flow_deletes_);
  owed_flow_deletes_.clear();
  for (const auto& d : owed) tell_flow_delete(d.layer, d.callout_id, d.context);
  tell_changed();
}

std::uint32_t FilterEngine::flow_remove_context(std::uint64_t flow, Layer layer,
                                                std::uint32_t callout_id) {
  std::lock_guard guard(mutex_);
  return remove_context(flow, layer, callout_id);
}

void FilterEngine::end_flow(std::uint64_t flow) {
  std::lock_guard guard(mutex_);
  // Collected first for the same reason as in unregister_callout: remove_context erases from the
  // map being searched.
  std::vector<std::tuple<std::uint64_t, Layer, std::uint32_t>> held;
  for (const auto& [k, context] : flow_contexts_) {
    if (std::get<0>(k) == flow) held.push_back(k);
  }
  for (const auto& [f, layer, callout] : held) remove_context(f, layer, callout);
}

bool FilterEngine::flow_held(std::uint64_t flow, Layer layer) const {
  std::lock_guard guard(mutex_);
  return std::any_of(flow_contexts_.begin(), flow_contexts_.end(), [&](const auto& held) {
    return std::get<0>(held.first) == flow && std::get<1>(held.first) == layer;
  });
}

bool FilterEngine::callout_registered(const Guid& key) const {
  std::lock_guard guard(mutex_);
  return registered_.contains(key);
}

bool FilterEngine::running() const {
  std::lock_guard guard(mutex_);
  return running_;
}

// Starts or stops the engine. Stopping ends every open session, which removes their dynamic
// objects. Setting the state it already has does nothing, so subscribers hear only real changes.
void FilterEngine::set_running(bool running) {
  std::vector<SessionId> ended;
  std::vector<StateChanged> told;
  {
    std::lock_guard guard(mutex_);
    if (running_ == running) return;
    // Set before the sessions are closed, so open_session already answers 0 and no new session
    // slips in after the list was taken.
    running_ = running;
    if (!running) {
      for (const auto& [id, dynamic] : sessions_) ended.push_back(id);
    }
    // Subscribers are copied under the lock and called without it, once the sessions are closed.
    // One that unsubscribes in between may still be called this once.
    for (const auto& [id, changed] : subscribers_) told.push_back(changed);
  }
  for (const SessionId id : ended) close_session(id);
  tell_changed();
  for (const auto& changed : told) changed(running);
}

std::uint64_t FilterEngine::subscribe_state(StateChanged changed) {
  std::lock_guard guard(mutex_);
  const std::uint64_t id = next_subscription_++;
  subscribers_[id] = std::move(changed);
  return id;
}

void FilterEngine::unsubscribe_state(std::uint64_t subscription) {
  std::lock_guard guard(mutex_);
  subscribers_.erase(subscription);
}

namespace {

// The SID of a descriptor's first access entry: the user-id condition's principal.
std::optional<std::vector<std::uint8_t>> descriptor_principal(const std::vector<std::uint8_t>& sd) {
  // 44 bytes is the least that can hold the 20-byte header, the list header, the head of one
  // access entry and the fixed part of a SID.
  if (sd.size() < 20 + 8 + 8 + 8) return std::nullopt;
  // The list's offset is stored low byte first at bytes 16 to 19, and zero means there is no list.
  // For default_object_security it is 36, so the first entry's SID starts at 36 + 8 + 8 = 52.
  const std::size_t dacl = sd[16] | (sd[17] << 8) | (sd[18] << 16) | (std::size_t{sd[19]} << 24);
  const std::size_t sid_at = dacl + 8 + 8;
  if (dacl == 0 || sid_at + 8 > sd.size()) return std::nullopt;
  // A SID is 8 bytes plus 4 for each sub-authority, counted in its second byte: two of them give
  // 16. The length comes from the data, so it is checked against the size again before the copy.
  const std::size_t length = 8 + 4 * std::size_t{sd[sid_at + 1]};
  if (sid_at + length > sd.size()) return std::nullopt;
  return std::vector<std::uint8_t>(sd.begin() + static_cast<std::ptrdiff_t>(sid_at),
                                   sd.begin() + static_cast<std::ptrdiff_t>(sid_at + length));
}

// The IPv6 layers are the even ones.
bool v6_layer(Layer layer) {
  return static_cast<std::uint16_t>(layer) % 2 == 0;
}

bool loopback_address(bool v6, const IpAddress& a) {
  if (!v6) return a[0] == 127;
  IpAddress one{};
  one[15] = 1;
  if (a == one) return true;
  // The IPv4-mapped form also counts: ten zero bytes, then FF FF, then an IPv4 address beginning
  // with 127.
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF && a[12] == 127;
}

// Whether the first `prefix` bits of `address` are those of `network`.
bool in_prefix(const std::uint8_t* address, const std::vector<std::uint8_t>& network,
               std::uint64_t prefix) {
  // Compares byte by byte, with a mask for the last partial one. For a prefix of 20, bytes 0 and 1
  // are compared whole and byte 2 with 0xF0. A prefix of 0 compares nothing and holds for every
  // address. The caller makes sure both addresses are long enough.
  for (std::size_t bit = 0; bit < prefix; bit += 8) {
    const std::size_t i = bit / 8;
    const auto bits = static_cast<unsigned>(std::min<std::uint64_t>(8, prefix - bit));
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

bool address_holds(const Condition& c, const ClassifyValues& v, bool loopback_public) {
  const bool v6 = v6_layer(v.layer);
  const std::size_t size = v6 ? 16 : 4;
  // The value must be of the layer's own address family, have the full address length and a prefix
  // no longer than that. The bound keeps in_prefix inside both arrays.
  if (c.value.type != (v6 ? ValueType::v6_addr_mask : ValueType::v4_addr_mask) ||
      c.value.bytes.size() != size || c.value.number > size * 8) {
    return false;
  }
  // While loopback counts as public, a loopback remote matches no address condition, not even one
  // that names its range.
  if (loopback_public && loopback_address(v6, v.remote)) return false;
  return in_prefix(v.remote.data(), c.value.bytes, c.value.number);
}

bool condition_holds(const Condition& c, const ClassifyValues& v, bool loopback_public) {
  switch (c.field) {
    case ConditionField::app_id:
      return c.value.bytes == v.app_id;
    case ConditionField::user_id: {
      const auto principal = descriptor_principal(c.value.bytes);
      // The principal must be among the caller's SIDs. A descriptor too short or malformed to give
      // one makes the condition fail.
      return principal && std::find(v.sids.begin(), v.sids.end(), *principal) != v.sids.end();
    }
    case ConditionField::ip_protocol:
      return c.value.number == v.protocol;
    case ConditionField::remote_port:
      return c.value.number == v.remote_port;
    case ConditionField::local_port:
      return c.value.number == v.local_port;
    case ConditionField::remote_address:
      return address_holds(c, v, loopback_public);
    case ConditionField::direction:
      return c.value.number == v.direction;
  }
  // Reached only by a field value outside the enumeration, which then matches nothing.
  return false;
}

// Conditions of one field are alternatives; every field named must have one that holds.
bool conditions_hold(const std::vector<Condition>& conditions, const ClassifyValues& v,
                     bool loopback_public) {
  enum : std::uint8_t { unnamed, unmatched, matched };
  // Zero-filled, which is unnamed, so fields no condition mentions cannot fail the filter. The
  // array is sized by direction, so that must stay the last enumerator.
  std::array<std::uint8_t, static_cast<std::size_t>(ConditionField::direction) + 1> fields{};
  for (const Condition& c : conditions) {
    const auto field = static_cast<std::size_t>(c.field);
    if (field >= fields.size()) return false;
    // Once one alternative has matched, later ones for the same field must not overwrite the
    // result with unmatched.
    if (fields[field] == matched) continue;
    fields[field] = condition_holds(c, v, loopback_public) ? matched : unmatched;
  }
  return std::find(fields.begin(), fields.end(), unmatched) == fields.end();
}

}  // namespace

// A bit is set only when its value is really there, with zero meaning absent. The compartment is
// always reported, and the injection state only at the datagram layers.
std::uint32_t metadata_fields_of(const ClassifyValues& v) {
  const bool datagram = v.layer == Layer::datagram_data_v4 || v.layer == Layer::datagram_data_v6;
  std::uint32_t fields = kMetadataFieldCompartmentId;
  if (v.process_id != 0) fields |= kMetadataFieldProcessId;
  if (v.flow_handle != 0) fields |= kMetadataFieldFlowHandle;
  if (v.endpoint_id != 0) fields |= kMetadataFieldTransportEndpointHandle;
  if (v.parent_endpoint != 0) fields |= kMetadataFieldParentEndpointHandle;
  // A connect's redirect records are there once anyone redirected it.
  if (v.redirected_by != ClassifyValues::RedirectedBy::none)
    fields |= kMetadataFieldRedirectRecords;
  if (datagram) fields |= kMetadataFieldInjectionState;
  return fields;
}

void FilterEngine::take_loopback_as_public(std::function<bool()> when) {
  // The function is kept and asked again by each classify, so its answer may change over time.
  std::lock_guard guard(mutex_);
  loopback_public_ = std::move(when);
}

ClassifyResult FilterEngine::classify(const ClassifyValues& values) const {
  std::lock_guard guard(mutex_);
  // Asked once per classify, so the filters of one run share the same answer.
  const bool loopback_public = loopback_public_ && loopback_public_();
  // The layer's filters by sublayer, each sublayer's from the highest weight down; other
  // programs' sessions' objects after this engine's own.
  std::map<Guid, std::vector<const Filter*>> by_sublayer;
  // The lists hold pointers into state_.filters and into the foreign snapshot, so neither may
  // change until the loops below are done. That includes changes made by a callout called from
  // there.
  for (const auto& [id, f] : state_.filters) {
    if (f.layer == values.layer) by_sublayer[f.sublayer].push_back(&f);
  }
  if (share_) {
    machine_share::refresh_foreign(share_->session, share_->foreign);
    for (const auto& [session, objects] : share_->foreign.sessions) {
      for (const Filter& f : objects.filters) {
        if (f.layer == values.layer) by_sublayer[f.sublayer].push_back(&f);
      }
    }
  }
  // This engine's own sublayer wins over another session's with the same key. A sublayer found
  // nowhere weighs 0 and so comes among the last.
  const auto weight_of = [&](const Guid& key) -> std::uint16_t {
    if (auto found = state_.sublayers.find(key); found != state_.sublayers.end()) {
      return found->second.weight;
    }
    if (!share_) return 0;
    for (const auto& [session, objects] : share_->foreign.sessions) {
      for (const Sublayer& sub : objects.sublayers) {
        if (sub.key == key) return sub.weight;
      }
    }
    return 0;
  };
  std::vector<std::pair<std::uint16_t, Guid>> order;
  for (auto& [key, list] : by_sublayer) {
    // Stable sorting keeps filters of equal weight in the order gathered, which puts this engine's
    // own ahead of foreign ones.
    std::stable_sort(list.begin(), list.end(),
                     [](const Filter* a, const Filter* b) { return a->weight > b->weight; });
    order.emplace_back(weight_of(key), key);
  }
  // Sublayers of equal weight stay in key order, because by_sublayer is an ordered map and the
  // sort is stable.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  ClassifyResult result;
  // What the next callout is handed: the action the sublayers so far decided, and the write
  // right until a block or a hard permit took it. A sublayer after a block is still asked (its
  // callouts observe, or veto), so a block never ends the classify early.
  std::uint32_t action = kActionContinue;
  std::uint32_t rights = kRightActionWrite;
  const std::uint32_t metadata = metadata_fields_of(values);
  // Take sublayers weighing 300 and 100. If the first blocks, the verdict is set, action becomes
  // block and the write right is gone. The second's callouts are still asked, with that action and
  // those rights, but a permit from it changes nothing. If the first permits and keeps the write
  // right, a block from the second still decides.
  for (const auto& [weight, key] : order) {
    for (const Filter* f : by_sublayer[key]) {
      // A filter that does not match leaves the sublayer undecided, so the next lighter filter is
      // tried.
      if (!conditions_hold(f->conditions, values, loopback_public)) continue;
      CalloutDecision decision;
      // A callout reads its filter's flags itself; the engine applies a static action's.
      const bool clears = (f->flags & kFilterFlagClearActionRight) != 0;
      if (f->action == ActionType::permit) {
        decision.kind = CalloutDecision::Kind::permit;
        decision.clear_write_right = clears;
      } else if (f->action == ActionType::block) {
        decision.kind = CalloutDecision::Kind::block;
      } else if (!registered_.contains(f->callout)) {
        // An inspection callout that is gone has nothing to say.
        if (f->action == ActionType::callout_inspection) continue;
        // With its callout unregistered, a filter that would have asked it blocks, unless its
        // flags say to permit.
        decision.kind = (f->flags & kFilterFlagPermitIfCalloutUnregistered) != 0
                            ? CalloutDecision::Kind::permit
                            : CalloutDecision::Kind::block;
        decision.clear_write_right = clears;
      } else if (auto c = classifiers_.find(f->callout); c != classifiers_.end()) {
        // Each callout gets its own copy, so the context, action and rights filled in for one
        // never reach another.
        ClassifyValues asked = values;
        asked.flow_context = 0;
        asked.action = action;
        asked.rights = rights;
        asked.metadata_fields = metadata;
        if (auto id = callout_ids_.find(f->callout); id != callout_ids_.end()) {
          // A flow handle of 0 finds nothing here, since flow_associate_context refuses flow 0.
          auto held = flow_contexts_.find({values.flow_handle, values.layer, id->second});
          if (held != flow_contexts_.end()) asked.flow_context = held->second;
        }
        // A stream callout sees only the flows it holds a context of.
        const bool stream = values.layer == Layer::stream_v4 || values.layer == Layer::stream_v6;
        if (stream && asked.flow_context == 0) continue;
        decision = c->second(asked, *f);
        // An inspection callout observes; it never decides.
        if (f->action == ActionType::callout_inspection) continue;
      }
      if (decision.kind == CalloutDecision::Kind::proceed) {
        // A callout may keep the classify going and still take the write right.
        if (decision.clear_write_right) rights &= ~kRightActionWrite;
        // No decision was made, so the next filter of the same sublayer gets its turn.
        continue;
      }
      if (decision.kind == CalloutDecision::Kind::block) {
        // The first block decides the verdict; later ones only confirm it.
        if (result.permitted) {
          result.permitted = false;
          result.absorbed = decision.absorb;
          result.redirect.reset();
          result.deciding_filter = f->filter_id;
        }
        action = kActionBlock;
        rights &= ~kRightActionWrite;
        break;  // this sublayer has decided
      }
      // A permit without the write right leaves what was decided before it.
      if ((rights & kRightActionWrite) != 0) {
        // The first redirect stands and later permits do not replace it. A permit without a
        // redirect leaves deciding_filter as it was.
        if (decision.redirect && !result.redirect) {
          result.redirect = std::move(decision.redirect);
          result.deciding_filter = f->filter_id;
        }
        action = kActionPermit;
        if (decision.clear_write_right) rights &= ~kRightActionWrite;
      }
      break;  // this sublayer has decided
    }
  }
  const bool connect_redirect =
      values.layer == Layer::connect_redirect_v4 || values.layer == Layer::connect_redirect_v6;
  if (connect_redirect && result.redirect && !result.redirect->context.empty()) {
    // The key is only the address family and the local port, so a later connect from the same port
    // replaces the record. Only a redirect that carries a context is kept for redirect_record.
    const std::pair<std::uint32_t, std::uint16_t> key{
        values.layer == Layer::connect_redirect_v6 ? 6u : 4u, values.local_port};
    if (!redirect_records_.contains(key)) {
      // At most 4096 ports are remembered. The key that was added first is dropped, and renewing a
      // known key does not move it back in the queue.
      if (redirect_order_.size() >= 4096) {
        redirect_records_.erase(redirect_order_.front());
        redirect_order_.erase(redirect_order_.begin());
      }
      redirect_order_.push_back(key);
    }
    redirect_records_[key] = *result.redirect;
  }
  return result;
}

std::optional<Redirect> FilterEngine::redirect_record(std::uint32_t family,
                                                      std::uint16_t local_port) const {
  std::lock_guard guard(mutex_);
  auto found = redirect_records_.find({family, local_port});
  if (found == redirect_records_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<std::uint8_t>> construct_ip_header(std::uint32_t family,
                                                             const IpAddress& source,
                                                             const IpAddress& destination,
                                                             std::uint8_t protocol,
                                                             std::size_t transport_bytes) {
  std::vector<std::uint8_t> h;
  if (family == 4) {
    // The IPv4 total length is a 16-bit field that includes the 20-byte header, so the payload may
    // be at most 65515 bytes. Any family other than 4 or 6 also ends without a header.
    if (transport_bytes > 0xFFFF - 20) return std::nullopt;
    const auto total = static_cast<std::uint16_t>(20 + transport_bytes);
    h = {0x45,
         0,
         static_cast<std::uint8_t>(total >> 8),
         static_cast<std::uint8_t>(total & 0xFF),
         0,
         0,
         0x40,
         0,
         128,
         protocol,
         0,
         0};  // don't fragment, TTL 128
    h.insert(h.end(), source.begin(), source.begin() + 4);
    h.insert(h.end(), destination.begin(), destination.begin() + 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < h.size(); i += 2)
      sum += static_cast<std::uint32_t>(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto checksum = static_cast<std::uint16_t>(~sum);
    h[10] = static_cast<std::uint8_t>(checksum >> 8);
    h[11] = static_cast<std::uint8_t>(checksum & 0xFF);
    return h;
  }
  if (family == 6) {
    // The IPv6 length field leaves out the 40-byte header, so the full 65535 bytes are allowed.
    // IPv6 has no header checksum, so nothing is filled in afterwards.
    if (transport_bytes > 0xFFFF) return std::nullopt;
    const auto length = static_cast<std::uint16_t>(transport_bytes);
    h = {0x60,
         0,
         0,
         0,
         static_cast<std::uint8_t>(length >> 8),
         static_cast<std::uint8_t>(length & 0xFF),
         protocol,
         128};
    h.insert(h.end(), source.begin(), source.end());
    h.insert(h.end(), destination.begin(), destination.end());
    return h;
  }
  return std::nullopt;
}

std::uint64_t FilterEngine::create_injection_handle() {
  std::lock_guard guard(mutex_);
  // Handles start above 0 when the counter starts there, and they are not reused. That lets the
  // checks elsewhere treat anything above the counter as never issued.
  return ++next_injection_handle_;
}

std::uint32_t FilterEngine::destroy_injection_handle(std::uint64_t handle) {
  std::lock_guard guard(mutex_);
  if (handle == 0 || handle > next_injection_handle_ ||
      destroyed_injection_handles_.contains(handle)) {
    return error::kInvalidParameter;
  }
  // A held handle stays valid and can be destroyed after hold_injection_handle releases it. A
  // handle already destroyed was refused above.
  if (held_injection_handles_.contains(handle)) return error::kInUse;
  destroyed_injection_handles_.insert(handle);
  tell_changed();
  return error::kSuccess;
}

void FilterEngine::hold_injection_handle(std::uint64_t handle, bool held) {
  std::lock_guard guard(mutex_);
  if (held) {
    held_injection_handles_.insert(handle);
  } else {
    held_injection_handles_.erase(handle);
  }
  tell_changed();
}

void FilterEngine::add_datagram_flow(const DatagramFlow& flow) {
  std::lock_guard guard(mutex_);
  datagram_flows_[flow.flow] = flow;
}

void FilterEngine::remove_datagram_flow(std::uint64_t flow) {
  std::lock_guard guard(mutex_);
  datagram_flows_.erase(flow);
  // The datagram flow is forgotten first, then the callouts holding contexts on it are told.
  // end_flow locks mutex_ again on the same thread.
  end_flow(flow);
}

void FilterEngine::set_datagram_sink(DatagramSink sink) {
  std::lock_guard guard(mutex_);
  datagram_sink_ = std::move(sink);
}

// Feeds a packet through the datagram layer as if it had arrived from the network: parse, find its
// flow, classify, then hand it to the sink if permitted. The sink and the completion are called
// with mutex_ held.
std::uint32_t FilterEngine::inject_receive(std::uint64_t handle, std::uint64_t context,
                                           std::uint32_t family,
                                           const std::vector<std::uint8_t>& packet,
                                           std::uint32_t compartment, std::uint32_t interface_index,
                                           std::uint32_t subinterface_index,
                                           const std::function<void(std::uint32_t)>& completion) {
  std::lock_guard guard(mutex_);
  if (auto status = injected()) return *status;
  if (handle == 0 || handle > next_injection_handle_ ||
      destroyed_injection_handles_.contains(handle)) {
    return error::kInvalidParameter;
  }
  // The IP header the injector built, read back as the receiving stack would.
  const std::size_t header = family == 4 ? 20 : family == 6 ? 40 : 0;
  if (header == 0 || packet.size() < header + 8 || (packet[0] >> 4) != family) {
    return error::kInvalidParameter;
  }
  ClassifyValues v;
  v.layer = family == 4 ? Layer::datagram_data_v4 : Layer::datagram_data_v6;
  v.protocol = family == 4 ? packet[9] : packet[6];
  const std::size_t address = family == 4 ? 4 : 16;
  // The source address starts at byte 12 in IPv4 and byte 8 in IPv6, with the destination right
  // behind it at 16 or 24. The packet is incoming, so its source is the remote side and its
  // destination the local one.
  const std::size_t source_at = family == 4 ? 12 : 8;
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(source_at), address, v.remote.begin());
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(source_at + address), address,
              v.local.begin());
  // The classified packet begins at the transport header, so the ports are its bytes 0 to 3 in
  // network order: 0x00 0x35 reads as 53.
  v.packet.assign(packet.begin() + static_cast<std::ptrdiff_t>(header), packet.end());
  v.remote_port = static_cast<std::uint16_t>(v.packet[0] << 8 | v.packet[1]);
  v.local_port = static_cast<std::uint16_t>(v.packet[2] << 8 | v.packet[3]);
  v.direction = 1;
  v.compartment = compartment;
  v.interface_index = interface_index;
  v.subinterface_index = subinterface_index;
  v.injection_handle = handle;
  v.injection_context = context;
  // The socket the datagram is for: the flow of its tuple.
  for (const auto& [id, f] : datagram_flows_) {
    // The local address is not compared. Without a matching flow the handles are left alone and
    // the datagram is still classified.
    if (f.family == family && f.local_port == v.local_port && f.remote == v.remote &&
        f.remote_port == v.remote_port) {
      v.flow_handle = f.flow;
      v.endpoint_id = f.endpoint;
      break;
    }
  }
  const ClassifyResult verdict = classify(v);
  // A blocked datagram is dropped without a word to the injector: the completion and the return
  // value report success in both cases, because the injection itself worked.
  if (verdict.permitted && datagram_sink_) datagram_sink_(v);
  if (completion) completion(error::kSuccess);
  return error::kSuccess;
}

void FilterEngine::add_endpoint(const AleEndpoint& endpoint) {
  std::lock_guard guard(mutex_);
  endpoints_[endpoint.id] = endpoint;
}

void FilterEngine::remove_endpoint(std::uint64_t id) {
  std::lock_guard guard(mutex_);
  endpoints_.erase(id);
}

std::optional<AleEndpoint> FilterEngine::endpoint_by_id(std::uint64_t id) const {
  std::lock_guard guard(mutex_);
  auto it = endpoints_.find(id);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

// Edits a stored filter in place, with no session, transaction or failure check and without
// persisting. The map key stays the old id, so change should leave filter_id alone.
void FilterEngine::tamper_filter(std::uint64_t id, const std::function<void(Filter&)>& change) {
  std::lock_guard guard(mutex_);
  auto it = state_.filters.find(id);
  if (it != state_.filters.end()) change(it->second);
  tell_changed();
}

}  // namespace quorvan::platform::filtering

// ---- Persistence ----------------------------------------------------------------------------

namespace quorvan::platform::filtering {
namespace {

constexpr std::uint32_t kStoreMagic = 0x45465651;  // "QVFE"
// Version 2 adds the provider contexts and the set descriptors; version 1 is still read.
constexpr std::uint32_t kStoreVersion = 2;

using codec::read_object;
using codec::Reader;
using codec::write_object;
using codec::Writer;

}  // namespace

// Writes the current state to where it is kept: the machine's share if there is one, else the
// store file, else nowhere. In the file, objects of dynamic sessions are left out. The order of
// fields here must match the order attach_store reads them in.
std::uint32_t FilterEngine::persist() {
  if (transaction_) return error::kSuccess;
  if (share_) return publish_share();
  if (!store_) return error::kSuccess;
  Writer w;
  w.u32(kStoreMagic);
  w.u32(kStoreVersion);
  // The counters are saved along with the objects so that ids of deleted filters and callouts are
  // not handed out again after a reload.
  w.u64(next_filter_);
  w.u32(next_callout_);
  auto persistent = [&](const Guid& key) { return !state_.owners.contains(key); };
  std::vector<const Provider*> providers;
  for (const auto& [k, p] : state_.providers) {
    if (persistent(k)) providers.push_back(&p);
  }
  w.u32(static_cast<std::uint32_t>(providers.size()));
  for (const auto* p : providers) write_object(w, *p);
  std::vector<const Sublayer*> sublayers;
  for (const auto& [k, s] : state_.sublayers) {
    if (persistent(k)) sublayers.push_back(&s);
  }
  w.u32(static_cast<std::uint32_t>(sublayers.size()));
  for (const auto* sub : sublayers) write_object(w, *sub);
  std::vector<const Callout*> callouts;
  for (const auto& [k, c] : state_.callouts) {
    if (persistent(k)) callouts.push_back(&c);
  }
  w.u32(static_cast<std::uint32_t>(callouts.size()));
  for (const auto* c : callouts) write_object(w, *c);
  std::vector<const Filter*> filters;
  for (const auto& [id, f] : state_.filters) {
    if (!state_.filter_owners.contains(id)) filters.push_back(&f);
  }
  w.u32(static_cast<std::uint32_t>(filters.size()));
  for (const auto* f : filters) write_object(w, *f);
  std::vector<const ProviderContext*> contexts;
  for (const auto& [k, c] : state_.contexts) {
    if (persistent(k)) contexts.push_back(&c);
  }
  w.u32(static_cast<std::uint32_t>(contexts.size()));
  for (const auto* c : contexts) write_object(w, *c);
  w.u64(next_context_);
  std::vector<std::pair<Guid, const std::vector<std::uint8_t>*>> descriptors;
  for (const auto& entry : state_.security) {
    const Guid& k = entry.first;
    // Dynamic filters are recorded by id in filter_owners and not by key in owners, so
    // persistent() alone would take them for persistent. The lookup by at relies on each owned id
    // still being in filters, which remove_filter keeps true by erasing both.
    const bool dynamic_filter =
        std::any_of(state_.filter_owners.begin(), state_.filter_owners.end(),
                    [&](const auto& owned) { return state_.filters.at(owned.first).key == k; });
    if (persistent(k) && !dynamic_filter) descriptors.emplace_back(k, &entry.second);
  }
  w.u32(static_cast<std::uint32_t>(descriptors.size()));
  for (const auto& [k, d] : descriptors) {
    w.guid(k);
    w.bytes(*d);
  }
  if (!write_file_atomically(*store_, w.take()).ok()) return error::kStoreNotWritten;
  return error::kSuccess;
}

// The common ending of an edit. An error passes through untouched; on success waiters are told
// before the write, and the write's status becomes the result.
std::uint32_t FilterEngine::changed(std::uint32_t status) {
  if (status != error::kSuccess) return status;
  tell_changed();
  return persist();
}

// Binds the engine to a store file. A missing file is created from the present state; an existing
// one is read completely into a separate State and merged only once it has proved whole, so a
// damaged file changes nothing.
std::uint32_t FilterEngine::attach_store(const std::filesystem::path& file) {
  std::lock_guard guard(mutex_);
  std::error_code missing;
  if (!std::filesystem::exists(file, missing)) {
    // Set before persist, which writes only when store_ names a file.
    store_ = file;
    return persist();
  }
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened ends here, since its stream has failed without reaching the
  // end.
  if (!in.good() && !in.eof()) return error::kStoreDamaged;
  Reader r(text);
  State loaded;
  if (r.u32() != kStoreMagic) return error::kStoreDamaged;
  const std::uint32_t version = r.u32();
  if (version != 1 && version != kStoreVersion) return error::kStoreDamaged;
  const std::uint64_t next_filter = r.u64();
  const std::uint32_t next_callout = r.u32();
  for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
    Provider p;
    read_object(r, p);
    loaded.providers[p.key] = p;
  }
  for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
    Sublayer sub;
    read_object(r, sub);
    loaded.sublayers[sub.key] = sub;
  }
  std::map<Guid, std::uint32_t> ids;
  for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
    Callout c;
    read_object(r, c);
    ids[c.key] = c.callout_id;
    loaded.callouts[c.key] = c;
  }
  for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
    Filter f;
    read_object(r, f);
    // Ids must be unique, non-zero and below the saved counter. With a counter of 10, ids 1 to 9
    // pass and 10 is refused, as the next add_filter would hand it out again.
    if (f.filter_id == 0 || f.filter_id >= next_filter || loaded.filters.contains(f.filter_id)) {
      return error::kStoreDamaged;
    }
    loaded.filters[f.filter_id] = f;
  }
  // The value that stands for a version 1 file, which holds neither contexts nor their counter.
  std::uint64_t next_context = 1;
  if (version >= 2) {
    for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
      ProviderContext c;
      read_object(r, c);
      loaded.contexts[c.key] = c;
    }
    next_context = r.u64();
    for (std::uint32_t n = r.count(codec::kLeastObjectBytes); n > 0 && r.ok(); --n) {
      const Guid key = r.guid();
      loaded.security[key] = r.bytes();
    }
  }
  // Both checks are needed: ok catches a file that ended too early or read badly, done one with
  // bytes left over.
  if (!r.ok() || !r.done()) return error::kStoreDamaged;
  // The loaded objects join whatever this engine already holds.
  for (auto& [k, p] : loaded.providers) state_.providers[k] = p;
  // On an equal key the loaded object replaces the present one.
  for (auto& [k, s] : loaded.sublayers) state_.sublayers[k] = s;
  for (auto& [k, c] : loaded.callouts) state_.callouts[k] = c;
  for (auto& [id, f] : loaded.filters) state_.filters[id] = f;
  for (auto& [k, c] : loaded.contexts) state_.contexts[k] = c;
  for (auto& [k, d] : loaded.security) state_.security[k] = d;
  // Gives each callout key its old id back, so a driver registering later gets the id it had
  // before.
  for (auto& [k, id] : ids) callout_ids_[k] = id;
  // Taking the larger value keeps new ids clear of both the loaded objects and those already here.
  next_context_ = std::max(next_context_, next_context);
  next_filter_ = std::max(next_filter_, next_filter);
  next_callout_ = std::max(next_callout_, next_callout);
  store_ = file;
  return error::kSuccess;
}

// Joins the machine's shared filtering state: loads its persistent objects, opens a session,
// merges and publishes. Everything that can fail comes before the first change to state_, except
// for the final publication, whose status is returned with share_ already set.
std::uint32_t FilterEngine::share_machine_store() {
  std::lock_guard guard(mutex_);
  auto loaded = machine_share::load_persistent();
  if (!loaded) return error::kStoreDamaged;
  State adopted;
  for (const auto& p : loaded->providers) adopted.providers[p.key] = p;
  for (const auto& sub : loaded->sublayers) adopted.sublayers[sub.key] = sub;
  for (const auto& c : loaded->callouts) adopted.callouts[c.key] = c;
  std::uint64_t next_filter = loaded->next_filter;
  for (const auto& f : loaded->filters) {
    if (f.filter_id == 0 || adopted.filters.contains(f.filter_id)) return error::kStoreDamaged;
    adopted.filters[f.filter_id] = f;
    // The counter is raised past each id found: a saved counter of 5 with a filter 8 present gives
    // 9.
    next_filter = std::max(next_filter, f.filter_id + 1);
  }
  SessionInfo info;
  info.name = "filtering driver host";
  // The session is opened as dynamic and is kept in share_ for as long as the engine shares.
  info.flags = kSessionFlagDynamic;
  info.kernel_mode = true;
  auto session = engine_open(&info);
  if (!session) return session.error();
  if (!session->valid()) return error::kInvalidHandle;
  for (auto& [k, p] : adopted.providers) state_.providers[k] = p;
  for (auto& [k, sub] : adopted.sublayers) state_.sublayers[k] = sub;
  for (auto& [k, c] : adopted.callouts) {
    // The id in callout_ids_ is what registration and publishing use, so the machine's id replaces
    // one this engine may have drawn.
    callout_ids_[k] = c.callout_id;
    state_.callouts[k] = c;
  }
  for (auto& [id, f] : adopted.filters) state_.filters[id] = f;
  for (const auto& c : loaded->contexts) {
    state_.contexts[c.key] = c;
    next_context_ = std::max(next_context_, c.context_id + 1);
  }
  for (const auto& [k, d] : loaded->security) state_.security[k] = d;
  next_filter_ = std::max(next_filter_, next_filter);
  next_callout_ = std::max(next_callout_, loaded->next_callout);
  share_ = std::make_shared<MachineShare>();
  share_->session = std::move(*session);
  return publish_share();
}

// Hands the whole state to the machine in one publication, dynamic objects included but marked by
// key. share_ must be set, so callers test it first, and mutex_ must be held.
std::uint32_t FilterEngine::publish_share() {
  machine_share::Objects objects;
  std::set<Guid> written;
  for (const auto& [k, p] : state_.providers) objects.providers.push_back(p);
  for (const auto& [k, sub] : state_.sublayers) objects.sublayers.push_back(sub);
  for (const auto& [k, c] : state_.callouts) {
    Callout read = c;
    // The published callout carries the id from callout_ids_, the one flow contexts and drivers go
    // by, even where the stored object holds another.
    if (const auto id = callout_ids_.find(k); id != callout_ids_.end())
      read.callout_id = id->second;
    objects.callouts.push_back(read);
    if (registered_.contains(k)) objects.registered.insert(k);
  }
  for (const auto& [id, f] : state_.filters) {
    objects.filters.push_back(f);
    // Filter owners are kept by id, but the published mark is by key, hence the translation. The
    // other kinds' owners are already keyed that way and follow below.
    if (state_.filter_owners.contains(id)) objects.dynamic.insert(f.key);
  }
  for (const auto& [k, c] : state_.contexts) objects.contexts.push_back(c);
  for (const auto& [key, session] : state_.owners) objects.dynamic.insert(key);
  objects.security = state_.security;
  for (const auto& p : objects.providers) written.insert(p.key);
  for (const auto& sub : objects.sublayers) written.insert(sub.key);
  for (const auto& c : objects.callouts) written.insert(c.key);
  for (const auto& f : objects.filters) written.insert(f.key);
  for (const auto& c : objects.contexts) written.insert(c.key);
  objects.next_filter = next_filter_;
  objects.next_callout = next_callout_;
  // The set passed on joins the keys of the last publication with the present ones. If the last
  // held A and B and now only B and C exist, it names A, B and C, so A can be recognised as gone.
  std::set<Guid> previous = share_->written;
  previous.insert(written.begin(), written.end());
  const std::uint32_t status = machine_share::publish(share_->session, previous, objects);
  // Replaced only on success. After a failure the old keys stay on record and are named again by
  // the next attempt.
  if (status == error::kSuccess) share_->written = std::move(written);
  return status;
}

}  // namespace quorvan::platform::filtering
