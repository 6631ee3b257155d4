/*
 * Checks release inputs from files on disk and reports to a stream, without opening a connection
 * or installing anything. Each run takes the authority and the current time once through start,
 * then passes both to the checks that need them, so one run judges its data against a single
 * instant. The two preflight runs share read_public_inputs, and the production run adds the
 * identity files on top. Every step returns its error at once, so the report stream gets text only
 * after all the checks of that run have passed.
 */
#include "v1_data_plane/configuration/offline_checks.hpp"

#include <map>
#include <variant>

#include "base/hex.hpp"
#include "base/json/writer.hpp"
#include "platform/clock.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/security/tls_identity.hpp"
#include "v1_data_plane/configuration_frame.hpp"
#include "v1_data_plane/configuration/trust_anchor.hpp"

namespace quorvan::v1_data_plane {
namespace {

using base::fail;

constexpr std::uint64_t kServiceCaLimit = 262'144;
constexpr std::uint64_t kPermitLimit = 32;
constexpr std::uint64_t kConfigurationFileLimit = 8'388'608;
constexpr std::uint64_t kServiceCertLimit = 262'144;
constexpr std::uint64_t kServiceKeyLimit = 65'536;

// Reads at most `cap` bytes of a file opened for plain reading; a failure reads as the system
// shows it: its text and code.
base::Result<std::string> read_capped(const std::filesystem::path& path, std::uint64_t cap) {
  auto bytes = platform::read_file_prefix(path, cap);
  if (!bytes) {
    const auto& error = bytes.error();
    // An error without a Windows code is shown with kGenFailure, so the message has the same form
    // in both cases.
    return fail(error.text + " (os error " +
                std::to_string(error.windows_error.value_or(platform::win32::kGenFailure)) + ")");
  }
  return std::move(bytes).value();
}

using ReportValue = std::variant<std::string, std::uint64_t, bool>;

// One compact JSON line; a map keeps the members in ascending byte order of their names.
void print_report(std::ostream& out, const std::map<std::string, ReportValue>& members) {
  // Writing the members in the map's order makes the line depend on their names alone, not on the
  // order in which a caller lists them.
  base::json::Writer w;
  w.begin_object();
  for (const auto& [name, value] : members) {
    w.key(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
      w.string(*text);
    } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
      w.unsigned_integer(*number);
    } else {
      // This branch relies on bool being the only alternative left. A fourth type in ReportValue
      // would need its own branch, because std::get<bool> throws when the variant holds something
      // else.
      w.boolean(std::get<bool>(value));
    }
  }
  w.end_object();
  out << w.text() << '\n';
  out.flush();
}

// Holds the two values that a run fixes at its beginning: the parsed authority and the time in
// Unix seconds.
struct Start {
  Authority authority;
  std::uint64_t now = 0;
};

// The authority is parsed before the clock is asked, so when both would fail the caller sees the
// authority's error.
base::Result<Start> start(const OfflineCheckContext& context) {
  auto authority = parse_authority_text(context.authority_text);
  if (!authority) return fail(authority.error());
  auto now = context.unix_now();
  if (!now) return fail(now.error());
  return Start{std::move(*authority), *now};
}

}  // namespace

// The context keeps the address of `out`, so the stream must outlive it. The clock is handed over
// as a function and is called when a check starts, not when the context is built.
OfflineCheckContext OfflineCheckContext::production(std::ostream& out) {
  return {production_authority_text(), platform::unix_now_seconds, &out};
}

// Returns the whole file or an error; a file of exactly `limit` bytes is accepted, an empty one is
// refused. The size error names the file but not its directory.
base::Result<std::string> read_public_input_file(const std::filesystem::path& directory,
                                                 std::string_view name, std::uint64_t limit) {
  // One byte more than the limit is requested so that an oversized file can be told from one that
  // fits. With a limit of 32, a file of 500 bytes comes back as 33 bytes and is refused below; a
  // request for 32 would return a cut text that looks complete.
  auto bytes = read_capped(directory / name, limit + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->empty() || bytes->size() > limit) {
    return fail("production input size: " + std::string(name));
  }
  return bytes;
}

// Reads the three public files in a fixed order and stops at the first one that fails, so an error
// says nothing about the files after it.
base::Result<PublicInputs> read_public_inputs(const std::filesystem::path& directory,
                                              const Authority& authority, std::uint64_t now) {
  auto ca = read_public_input_file(directory, "gen2-service-ca.pem", kServiceCaLimit);
  if (!ca) return fail(ca.error());
  auto permit = read_public_input_file(directory, "gen2-permit.pub", kPermitLimit);
  if (!permit) return fail(permit.error());
  // The CA and the permit are matched with the authority before the much larger configuration file
  // is opened.
  if (auto ok = check_production_trust_inputs(authority, *ca, *permit); !ok) {
    return fail(ok.error());
  }
  auto envelope =
      read_public_input_file(directory, "approved-configuration.json", kConfigurationFileLimit);
  if (!envelope) return fail(envelope.error());
  auto accepted = accept_approved_configuration(*envelope, authority, now, nullptr);
  if (!accepted) return fail(accepted.error());
  // The catalogue check works on the configuration inside `accepted`, so it has to come before
  // `accepted` is moved into the result.
  auto config = check_approved_catalogue(accepted->configuration);
  if (!config) return fail(config.error());
  return PublicInputs{std::move(*accepted), std::move(*config), std::move(*ca)};
}

base::Status check_approved_configuration_file(const std::filesystem::path& path,
                                               const OfflineCheckContext& context) {
  // The extra byte keeps an oversized file from being cut to exactly the limit: it arrives as
  // 8,388,609 bytes. The file is read before the authority and the clock, so an unreadable path is
  // the first error reported.
  auto envelope = read_capped(path, kConfigurationFileLimit + 1);
  if (!envelope) return fail(envelope.error());
  auto begun = start(context);
  if (!begun) return fail(begun.error());
  auto accepted = accept_approved_configuration(*envelope, begun->authority, begun->now, nullptr);
  if (!accepted) return fail(accepted.error());
  auto config = check_approved_catalogue(accepted->configuration);
  if (!config) return fail(config.error());
  const auto& c = accepted->configuration;
  *context.out << "approved configuration authentication/schema PASS sequence=" << c.sequence
               << " games=" << c.catalogue.games.size() << " mappings=" << config->targets.size()
               << " digest=" << base::hex_encode(accepted->payload_sha256) << '\n';
  context.out->flush();
  return {};
}

// Needs the public directory only. The report says NOT_CHECKED for the issued identity because no
// certificate or key is read here.
base::Status run_public_release_preflight(const std::filesystem::path& directory,
                                          const OfflineCheckContext& context) {
  auto begun = start(context);
  if (!begun) return fail(begun.error());
  auto inputs = read_public_inputs(directory, begun->authority, begun->now);
  if (!inputs) return fail(inputs.error());
  const auto& c = inputs->configuration.configuration;
  // Counts the approvals whose destinations allow both address families. One that allows only
  // family 4 or only family 6 adds nothing, so the number can be lower than the number of
  // approvals.
  std::uint64_t dual = 0;
  for (const auto& approval : c.approvals) {
    if (destinations_allow_family(approval.destinations, 4) &&
        destinations_allow_family(approval.destinations, 6)) {
      ++dual;
    }
  }
  std::uint64_t udp = 0;
  for (const auto& target : inputs->config.targets) udp += target.udp ? 1 : 0;
  // The installation, NOT_CHECKED and REQUIRED_SEPARATELY members are fixed values that state what
  // the run leaves out; they do not depend on the input. Texts and sizes are converted explicitly
  // so that each one lands in the intended alternative of ReportValue.
  print_report(*context.out, {{"baseline", begun->authority.baseline},
                              {"dual_family_games", dual},
                              {"expires_at", c.expires_at},
                              {"family", std::uint64_t{inputs->config.family}},
                              {"games", std::uint64_t{c.catalogue.games.size()}},
                              {"installation_performed", false},
                              {"issued_identity", std::string("NOT_CHECKED")},
                              {"mappings", std::uint64_t{inputs->config.targets.size()}},
                              {"native_activation", std::string("NOT_CHECKED")},
                              {"production_approval", std::string("REQUIRED_SEPARATELY")},
                              {"public_data_authentication", std::string("PASS")},
                              {"schema", std::string("quorvan-gen2-public-release-preflight/1")},
                              {"sequence", c.sequence},
                              {"udp_mappings", udp}});
  return {};
}

// Repeats the public checks before it touches the identity directory, so an identity is tested
// only against a service CA that has already passed them.
base::Status run_production_preflight(const std::filesystem::path& public_directory,
                                      const std::filesystem::path& identity_directory,
                                      const OfflineCheckContext& context) {
  auto begun = start(context);
  if (!begun) return fail(begun.error());
  auto inputs = read_public_inputs(public_directory, begun->authority, begun->now);
  if (!inputs) return fail(inputs.error());
  auto cert =
      read_public_input_file(identity_directory, "gen2-service-cert.pem", kServiceCertLimit);
  if (!cert) return fail(cert.error());
  // The key is read last. A refusal of the public data or an unreadable certificate file ends the
  // run before the key file is opened.
  auto key = read_public_input_file(identity_directory, "gen2-service-key.pem", kServiceKeyLimit);
  if (!key) return fail(key.error());
  // The result is kept in `leaf` and looked at only after the wipe; returning on failure directly
  // here would skip the wipe. On success it holds the bytes that are reported as
  // service_leaf_sha256.
  auto leaf = platform::load_relay_client_identity(inputs->service_ca, *cert, *key);
  // The key material is wiped whatever the check said.
  platform::secure_wipe(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key->data()), key->size()));
  if (!leaf) return fail(leaf.error());
  const auto& c = inputs->configuration.configuration;
  print_report(*context.out, {{"baseline", begun->authority.baseline},
                              {"expires_at", c.expires_at},
                              {"games", std::uint64_t{inputs->config.targets.size()}},
                              {"input_authentication", std::string("PASS")},
                              {"installation_performed", false},
                              {"native_activation", std::string("NOT_CHECKED")},
                              {"production_approval", std::string("REQUIRED_SEPARATELY")},
                              {"schema", std::string("quorvan-gen2-production-preflight/1")},
                              {"sequence", c.sequence},
                              {"service_leaf_sha256", base::hex_encode(*leaf)}});
  return {};
}

}  // namespace quorvan::v1_data_plane
