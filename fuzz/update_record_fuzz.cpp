// The updater's records from outside: the release manifest's envelope and manifest, its
// client-only entry, the whole verification, "status.json" and "state.json". Where the updater
// writes a record too, what it accepts must write and read back to the same record.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/crypto.hpp"
#include "quorvan_update/manifest_trust.hpp"
#include "quorvan_update/update_engine.hpp"
#include "quorvan_update/update_status.hpp"

namespace {

namespace update = quorvan::quorvan_update;

// The tests' signing key (seed bytes 7i + 3), so a seed signed with it runs the whole verification.
const update::ManifestKeys& fuzz_keys() {
  static const update::ManifestKeys keys = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 3);
    update::ManifestKey key;
    key.kid = "test-1-20260101";
    key.public_key = quorvan::platform::Ed25519KeyPair::from_seed(seed).value().public_key();
    return update::ManifestKeys{key};
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvan::fuzz::require;
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] = quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), 6);
  switch (index) {
    case 0:
      (void)update::read_envelope(text);
      break;
    case 1:
      (void)update::read_manifest(text);
      break;
    case 2: {
      auto entry = update::read_client_only(text);
      if (entry.ok()) {
        auto again = update::read_client_only(update::write_client_only(entry.value()));
        require(again.ok() && again.value() == entry.value(), "client-only round trip");
      }
      break;
    }
    case 3:
      (void)update::verify_release_manifest(fuzz_keys(), update::Channel::stable, text, 0);
      break;
    case 4: {
      auto status = update::parse_status(text);
      if (status.ok()) {
        auto again = update::parse_status(update::format_status(status.value()));
        require(again.ok() && again.value() == status.value(), "status round trip");
      }
      break;
    }
    default: {
      const update::Persisted state = update::parse_persisted(text);
      require(update::parse_persisted(update::format_persisted(state)) == state,
              "state round trip");
      break;
    }
  }
  return 0;
}
