// The updater's records from outside: the release manifest's envelope and manifest, its
// client-only entry, the whole verification, "status.json" and "state.json", the installed
// "gen2-boundary.json" (alone and against the release it must match), the download host's
// Content-Range answer and the installer's completion record. Where the updater writes a record
// too, what it accepts must write and read back to the same record.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_update/gen2_boundary.hpp"
#include "quorvan_update/maintenance_modes.hpp"
#include "quorvan_update/manifest_trust.hpp"
#include "quorvan_update/update_downloads.hpp"
#include "quorvan_update/update_engine.hpp"
#include "quorvan_update/update_status.hpp"

namespace {

namespace update = quorvan::quorvan_update;
namespace migration = quorvan::migration;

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

// The updater refuses keys the installer skips: what it accepts, the installer reads the same.
void check_boundary(std::string_view text) {
  using quorvan::fuzz::require;
  auto strict = migration::parse_boundary_json(text);
  auto lenient = migration::parse_boundary_json(text, migration::BoundaryExtraKeys::skip);
  if (!strict.ok()) return;
  quorvan::fuzz::require_within_nesting(text, "gen2-boundary.json");
  require(lenient.ok() && lenient.value() == strict.value(),
          "the installer reads a boundary the updater accepts otherwise");
}

// Against a release naming this very file, so the rules past the digest are reached: what
// passes is the file as read, one entry per role, the package's driver the installed one.
void check_boundary_against_release(std::string_view text) {
  using quorvan::fuzz::require;
  auto read = migration::parse_boundary_json(text);
  update::ClientOnly release;
  release.abi = read.ok() ? read.value().abi : 5;
  release.baseline_sha256 = update::sha256_hex(text);
  auto verified = update::verify_boundary_manifest(text, release);
  if (!verified.ok()) return;
  require(read.ok() && read.value() == verified.value(), "a verified boundary reads otherwise");
  const auto& files = verified.value().files;
  require(files.size() == migration::kBoundaryRoles.size(), "a verified boundary lacks a role");
  for (const auto& role : migration::kBoundaryRoles) {
    const auto named = std::count_if(files.begin(), files.end(),
                                     [&role](const auto& f) { return f.role == role.role; });
    require(named == 1, "a verified boundary names a role other than once", role.role);
  }
}

// A start offset read from an answer is the number it begins with, and an answer written for
// that offset and total reads back to it.
void check_content_range(std::string_view text) {
  using quorvan::fuzz::require;
  constexpr std::uint64_t kTotal = 5'000;
  const auto start = update::parse_content_range_start(std::string(text), kTotal);
  if (!start) return;
  require(text.starts_with("bytes "), "a range answer of another unit was read");
  std::string_view number = text.substr(6);
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; digits < number.size() && number[digits] >= '0' && number[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(number[digits] - '0');
  }
  require(digits > 0 && value == *start && digits < number.size() && number[digits] == '-',
          "the start read is not the answer's first number", text);
  const std::string written =
      "bytes " + std::to_string(*start) + "-" + std::to_string(kTotal - 1) + "/" +
      std::to_string(kTotal);
  require(update::parse_content_range_start(written, kTotal) == start,
          "a written range answer reads back otherwise", written);
  require(!update::parse_content_range_start(std::string(text), kTotal + 1) ||
              text.substr(text.find('/') + 1) == "*",
          "a range answer was read for two totals", text);
}

// Only "restart" with white space around it asks for a restart.
void check_completion(std::string_view text) {
  if (!update::completion_requests_restart(std::string(text))) return;
  const auto at = text.find("restart");
  quorvan::fuzz::require(at != std::string_view::npos,
                         "a completion record without the word asks for a restart", text);
  quorvan::fuzz::require(
      !update::completion_requests_restart(std::string(text.substr(0, at)) + "R" +
                                           std::string(text.substr(at + 1))),
      "a completion record asks for a restart in another case", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvan::fuzz::require;
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] = quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), 10);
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
    case 5: {
      const update::Persisted state = update::parse_persisted(text);
      require(update::parse_persisted(update::format_persisted(state)) == state,
              "state round trip");
      break;
    }
    case 6:
      check_boundary(text);
      break;
    case 7:
      check_boundary_against_release(text);
      break;
    case 8:
      check_content_range(text);
      break;
    default:
      check_completion(text);
      break;
  }
  return 0;
}
