// Lays out an installed machine root for tests and demonstrations: under QUORVAN_MACHINE_ROOT it
// writes, with the store's own writers, the protected install store of a fresh install whose
// journal is committed (the anchor, the genesis record, the install phases, the ready marker)
// and the boot-origin marker, so that a route service started on that root finds a committed
// store to prove.

#include <cstdio>
#include <string>

#include "platform/crypto.hpp"
#include "platform/machine_root.hpp"
#include "platform/store_file_io.hpp"
#include "quorvan_migration/journal_rules.hpp"
#include "quorvan_migration/store_snapshot.hpp"

namespace {

using namespace quorvan;
using migration::Journal;
using migration::JournalPhase;

// Identifiers derived from the machine root, so that one root always gets the same layout.
template <std::size_t N>
std::array<std::uint8_t, N> derived(const std::string& root, std::string_view what) {
  const auto digest = platform::sha256_with_domain("Quorvan-install-layout/1", root + "\n" + std::string(what));
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = digest[i];
  return out;
}

int failed(const char* step, const platform::MigrationError& error) {
  std::fprintf(stderr, "install-layout: %s failed: %s\n", step, error.debug().c_str());
  return 1;
}

}  // namespace

int main() {
  auto root = platform::machine_root();
  if (!root) {
    std::fprintf(stderr, "install-layout: %s\n", root.error().message.c_str());
    return 2;
  }
  const std::string key = root->string();
  Journal genesis;
  genesis.transaction = derived<16>(key, "transaction");
  genesis.sequence = 1;
  genesis.boot = derived<16>(key, "boot");
  genesis.candidate = derived<32>(key, "candidate");

  std::string anchor_text;
  {
    auto store = migration::bootstrap_install_store(derived<16>(key, "installation"), genesis);
    if (!store) return failed("store creation", store.error());
    constexpr JournalPhase kPhases[] = {
        JournalPhase::install_driver,      JournalPhase::verify_driver,
        JournalPhase::install_components,  JournalPhase::verify_pair,
        JournalPhase::migrate_preferences, JournalPhase::reconcile_policy,
        JournalPhase::committed};
    for (JournalPhase phase : kPhases) {
      const Journal& tail = store->slots().ledger.tail;
      if (tail.phase == JournalPhase::committed) break;  // laid out already
      auto next = migration::next_journal_record(tail, phase);
      if (!next) return failed("journal record", next.error());
      auto body = migration::encode_journal_entry(*next);
      if (!body) return failed("journal entry", body.error());
      if (auto ok = migration::append_store_journal(store->slots(), tail.sequence, *body); !ok) {
        return failed("journal append", ok.error());
      }
    }
    auto text = migration::derive_store_anchor(*store);
    if (!text) return failed("install anchor", text.error());
    anchor_text = *text;
  }
  auto dir = migration::open_protected_store_directory();
  if (!dir) return failed("store directory", dir.error());
  auto origin = dir->open_file(migration::kBootOriginFile, true);
  if (!origin) origin = dir->create_file(migration::kBootOriginFile);
  if (!origin) return failed("boot origin", origin.error());
  if (auto ok = migration::rewrite_file_exact(*origin, anchor_text); !ok) {
    return failed("boot origin", ok.error());
  }

  auto snapshot = migration::open_protected_install_store();
  if (!snapshot) return failed("snapshot", snapshot.error());
  std::printf("installed store at %s, committed at sequence %llu\n",
              dir->path().string().c_str(),
              static_cast<unsigned long long>(snapshot->binding().sequence));
  return 0;
}
