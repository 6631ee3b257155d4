// Lays out an installed machine root for tests and demonstrations: under QUORVAN_MACHINE_ROOT it
// writes, with the store's own writers, the protected install store of a fresh install whose
// journal is committed (the anchor, the genesis record, the install phases, the ready marker)
// and the boot-origin marker, so that a route service started on that root finds a committed
// store to prove.
//
//   install-layout [--install-record PATH]
//
// With --install-record the journal installs the release that file describes: its SHA-256 is
// the journal's candidate. Without it the candidate is derived from the root like the rest.

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace {

using namespace quorvan;
using migration::Journal;
using migration::JournalPhase;
namespace ev = migration::evidence;

// Identifiers derived from the machine root, so that one root always gets the same layout.
template <std::size_t N>
std::array<std::uint8_t, N> derived(const std::string& root, std::string_view what) {
  const auto digest =
      platform::sha256_with_domain("Quorvan-install-layout/1", root + "\n" + std::string(what));
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = digest[i];
  return out;
}

// What the install checks would observe of a healthy installed pair in `boot`.
migration::PairObservation healthy_pair(const std::string& key, const migration::Id16& boot) {
  migration::PairObservation o;
  o.form = 1;
  o.binding_id = derived<16>(key, "binding");
  o.second_id = derived<16>(key, "peer");
  o.installed_id = o.binding_id;
  o.peer_id = o.second_id;
  o.marker = 65535;
  o.lower_mark = 1;
  o.window = 8;
  o.window_floor = 2;
  o.capabilities = 0xFE001;
  o.boot = boot;
  o.access = 0x2000000;
  o.abi = 5;
  o.flag1 = o.flag2 = o.flag3 = o.flag4 = o.flag5 = o.flag6 = true;
  return o;
}

int failed(const char* step, const migration::MigrationError& error) {
  std::fprintf(stderr, "install-layout: %s failed: %s\n", step, error.debug().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
  if (argc == 3 && std::string_view(argv[1]) == "--install-record") {
    // The record is small; anything above its limit is not one.
    auto record = platform::read_file_prefix(argv[2], 65'537);
    if (!record || record->empty() || record->size() > 65'536) {
      std::fprintf(stderr, "install-layout: the install record cannot be read\n");
      return 2;
    }
    genesis.candidate = platform::sha256(*record);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: install-layout [--install-record PATH]\n");
    return 2;
  }

  std::string anchor_text;
  {
    auto store = migration::bootstrap_install_store(derived<16>(key, "installation"), genesis);
    if (!store) return failed("store creation", store.error());
    const auto pair = healthy_pair(key, genesis.boot);
    const migration::JournalEvidence steps[] = {
        ev::Quiesced{{true, true, true, true, true}},
        ev::DriverInstalled{true, false},
        ev::DriverVerified{pair},
        ev::ComponentsInstalled{true},
        ev::PairVerified{pair},
        ev::PreferencesMigrated{{true, true, true}},
        ev::PolicyReconciled{pair, {true, true, true, true}},
    };
    // Each step moves the journal from the phase it belongs to; a root laid out before has its
    // journal committed already and skips them all.
    for (const auto& step : steps) {
      const Journal current = store->slots().ledger.tail;
      if (current.phase == JournalPhase::committed) break;
      auto next = migration::advance_install_journal(current, migration::binding_of(current), step);
      if (!next) return failed("journal step", next.error());
      auto stored = migration::check_journal_successor(*store, current, *next);
      if (!stored) return failed("journal append", stored.error());
    }
    auto text = migration::derive_store_anchor(*store);
    if (!text) return failed("install anchor", text.error());
    anchor_text = *text;
  }
  auto dir = migration::open_protected_store_directory();
  if (!dir) return failed("store directory", dir.error());
  auto origin = dir->open_file(migration::kBootOriginMarker, true);
  if (!origin) origin = dir->create_file(migration::kBootOriginMarker);
  if (!origin) return failed("boot origin", origin.error());
  if (auto ok = migration::rewrite_file_exact(*origin, anchor_text); !ok) {
    return failed("boot origin", ok.error());
  }

  auto snapshot = migration::open_protected_install_store();
  if (!snapshot) return failed("snapshot", snapshot.error());
  std::printf("installed store at %s, committed at sequence %llu\n", dir->path().string().c_str(),
              static_cast<unsigned long long>(snapshot->binding().sequence));
  return 0;
}
