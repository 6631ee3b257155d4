#include "gen2_principal_tables.hpp"

#include "base/hex.hpp"
#include "base/try.hpp"
#include "host_session_reaper.hpp"

namespace quorvan::v1_client_service {

std::shared_ptr<LockedAccountSession> PrincipalTables::account_session() const {
  return host->with_tables([&](auto& accounts, auto&) -> std::shared_ptr<LockedAccountSession> {
    auto found = accounts.find(key);
    return found == accounts.end() ? nullptr : found->second.account->session;
  });
}

std::optional<LocalSessionEntry> PrincipalTables::take_entry(LocalSessionTable& accounts) {
  auto found = accounts.find(key);
  if (found == accounts.end()) return std::nullopt;
  return take_local_session_entry(*host, accounts, found);
}

void PrincipalTables::retire_entry(std::optional<LocalSessionEntry> taken) {
  if (taken) retire_local_session_entry(*host, std::move(*taken), spawn);
}

void PrincipalTables::forget_selection(PrincipalRegistry& registry) const {
  registry.current.erase(key);
  registry.unavailable.erase(key);
}

std::pair<PrincipalTables::Lookup, std::shared_ptr<Gen2AccountBackend>>
PrincipalTables::find_local_account_session() {
  std::optional<LocalSessionEntry> stale;
  auto looked_up = host->with_tables([&](auto& accounts, auto& registry) {
    auto found = accounts.find(key);
    if (found == accounts.end())
      return std::pair{Lookup::absent, std::shared_ptr<Gen2AccountBackend>{}};
    if (!found->second.running()) {
      stale = take_entry(accounts);
      forget_selection(registry);
      return std::pair{Lookup::stale, std::shared_ptr<Gen2AccountBackend>{}};
    }
    return std::pair{Lookup::found, found->second.account};
  });
  retire_entry(std::move(stale));
  return looked_up;
}

base::Result<std::shared_ptr<Gen2AccountBackend>, ServiceError>
PrincipalTables::require_local_account_session() {
  auto [lookup, account] = find_local_account_session();
  if (lookup != Lookup::found) return base::fail(ServiceError::of(NoSession{}));
  return account;
}

base::Status PrincipalTables::check_principal(const Gen2AccountBackend& account,
                                              const CallerIdentity& caller,
                                              std::string_view refusal) {
  std::lock_guard lock(account.session->lock);
  const auto& session = account.session->session;
  if (session.local_credential != base::hex_encode(caller.sid) ||
      session.local_generation != caller.logon_id) {
    return base::fail(std::string(refusal));
  }
  return {};
}

base::Status PrincipalTables::proof_remaining(const Gen2AccountBackend& account) {
  std::lock_guard lock(account.session->lock);
  auto remaining = account_session_proof_remaining(account.session->session);
  QUORVAN_TRY(remaining);
  return {};
}

}  // namespace quorvan::v1_client_service
