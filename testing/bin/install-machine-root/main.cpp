// install-machine-root: installs a machine root (QUORVAN_MACHINE_ROOT) the way the product
// installs itself, for tests and demonstrations of the route service:
//
//   install-machine-root --route-service PATH --demo-anchor DIR --install-layout PATH
//                        [--payload DIR] [--backend-port PORT --backend-roots FILE]
//                        [--identity-out FILE] [--recovery-program PATH]
//                        [--driver-program PATH] [--uninstall-program PATH]
//                        [--updater-program PATH] [--launcher-program PATH]
//                        [--publisher FILE] [--client-version VERSION]
//
// It writes the release record "public-install.json" with its signed members and the Boundary
// folder's files (the given route service program, the service CA and permit key of the build's
// demo anchor), has the store's layout program commit an install of that record, puts the
// approved configuration signed with the demo anchor's kept seed in force, and enrolls the
// installation's identity through the real enrollment entry against a fixture enrollment
// backend on 127.0.0.1 issuing from the demo anchor's service CA. With --payload it also writes
// the release, as its installer receives it, into DIR. --backend-port and --backend-roots name
// the demo build's backend on 127.0.0.1 and the roots its certificate chains to. It needs the
// demo anchor's private halves, so it belongs to the tests, never to a release. --identity-out
// writes the enrolled identity's record (JSON, without its key), so that a fixture account
// backend can answer for that installation's binding. --recovery-program installs the given
// recovery tool in place of its stand-in, so that the Boundary folder's recovery program runs.
// --driver-program makes the given program the release's driver image, so that the driver's
// kernel service, installed from the release's package, really runs and can be stopped.
// --uninstall-program makes the given program the release's uninstaller, --updater-program its
// updater (so that the updater service an install registers can start), --launcher-program its
// "Quorvan.exe" (so that the installed launcher runs, a full update included). --publisher
// signs with the test publisher kept in FILE (as the build's release step keeps one), so that the
// record's signer is the same on every run; without it a fresh publisher signs. --client-version
// names the release's client (by default the bridge client "1.0.4"), so that one writer writes a
// later release as well.

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "backend_client/proxy.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/security/system_random.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_enrollment/enrollment/enrollment_proof.hpp"
#include "quorvan_enrollment/enrollment/identity_enrollment.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_enrollment/enrollment/issued_checks.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "testing/fixtures/approved_configuration_fixture.hpp"
#include "testing/fixtures/fixture_enrollment.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "v1_client_service/backend_host.hpp"
#include "v1_data_plane/configuration_frame.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvan;
using migration::Digest32;

int failed(const std::string& why) {
  std::fprintf(stderr, "install-machine-root: %s\n", why.c_str());
  return 1;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_whole(const fs::path& path, std::string_view bytes, fs::perms mode) {
  std::error_code ignored;
  fs::remove(path, ignored);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code error;
  fs::permissions(path, mode, fs::perm_options::replace, error);
  return !error;
}

// A folder no one else may write to, as the protected folder checks require.
bool make_folder(const fs::path& path, fs::perms mode) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return false;
  fs::permissions(path, mode, fs::perm_options::replace, error);
  return !error;
}

// A folder of the product's tree, carrying the descriptor the installer makes it with, so that
// the folder checks under its policy accept it.
bool make_product_folder(const fs::path& path, fs::perms mode) {
  return make_folder(path, mode) && testing::describe_as_product(path);
}

// A file of a product folder, carrying its descriptor as the installer writes it.
bool write_product_file(const fs::path& path, std::string_view bytes, fs::perms mode) {
  return write_whole(path, bytes, mode) && testing::describe_as_product(path);
}

int run_layout(const std::string& program, const fs::path& record) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "--install-record", record.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string manifest_entry(std::string_view role, std::string_view path,
                           const migration::Member& member) {
  base::json::Writer w;
  w.begin_object();
  w.key("role");
  w.string(role);
  w.key("path");
  w.string(path);
  w.key("bytes");
  w.unsigned_integer(member.bytes);
  w.key("sha256");
  w.string(base::hex_encode(member.sha256));
  w.end_object();
  return w.take();
}

// A catalogue lists a member by its SHA-256 in upper-case hexadecimal digits.
std::string catalog_tag(std::string_view content) {
  std::string tag = base::hex_encode(platform::sha256(content));
  for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tag;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  bool known = argc % 2 == 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    known =
        known && !options.contains(option) &&
        (option == "--route-service" || option == "--demo-anchor" || option == "--install-layout" ||
         option == "--payload" || option == "--backend-port" || option == "--backend-roots" ||
         option == "--identity-out" || option == "--recovery-program" ||
         option == "--driver-program" || option == "--uninstall-program" ||
         option == "--updater-program" || option == "--launcher-program" ||
         option == "--publisher" || option == "--client-version");
    options[option] = argv[i + 1];
  }
  if (!known || !options.contains("--route-service") || !options.contains("--demo-anchor") ||
      !options.contains("--install-layout") ||
      options.contains("--backend-port") != options.contains("--backend-roots")) {
    std::fprintf(stderr,
                 "usage: install-machine-root --route-service PATH --demo-anchor DIR "
                 "--install-layout PATH [--payload DIR] [--backend-port PORT "
                 "--backend-roots FILE] [--identity-out FILE] [--recovery-program PATH] "
                 "[--driver-program PATH] [--uninstall-program PATH] [--updater-program PATH] "
                 "[--launcher-program PATH] [--publisher FILE] [--client-version VERSION]\n");
    return 2;
  }
  auto machine = platform::machine_root();
  if (!machine) return failed(machine.error().message);
  auto data = platform::program_data_dir();
  if (!data) return failed(data.error().message);
  const fs::path anchor_dir = options["--demo-anchor"];

  // The demo anchor and its private halves.
  auto authority_text = read_whole(anchor_dir / "authority.json");
  auto seed_text = read_whole(anchor_dir / "configuration-signing.seed");
  auto ca_pem = read_whole(anchor_dir / "gen2-service-ca.pem");
  auto ca_key = read_whole(anchor_dir / "gen2-service-ca.key");
  auto permit = read_whole(anchor_dir / "gen2-permit.key");
  if (!authority_text || !seed_text || !ca_pem || !ca_key || !permit || seed_text->size() != 32) {
    return failed("the demo anchor is incomplete in " + anchor_dir.string());
  }
  auto authority = api_types::read_authority_json(*authority_text);
  if (!authority.ok()) return failed("the demo anchor's authority does not read");
  std::array<std::uint8_t, 32> seed{};
  std::copy(seed_text->begin(), seed_text->end(), seed.begin());
  testing::Signer signer(seed, *authority);
  auto now = quorvan_enrollment::unix_now_seconds();
  if (!now.ok()) return failed("the clock is before 1970");

  // The approved configuration in force, signed with the kept seed.
  testing::PayloadShape shape;
  shape.issued_at = *now - 100;
  shape.expires_at = *now + 86'400;
  const std::string configuration = signer.envelope(shape);

  // The release's files. The recovery tool (unless --recovery-program names it), the driver
  // files and the user-facing programs are not built for this machine: their members are small
  // stand-in files, signed like the real ones, so the record lists every member as a release
  // does.
  auto route_service = read_whole(options["--route-service"]);
  if (!route_service) return failed("the route service program cannot be read");
  std::optional<std::string> recovery_program = "recovery tool stand-in\n";
  if (options.contains("--recovery-program")) {
    recovery_program = read_whole(options["--recovery-program"]);
    if (!recovery_program) return failed("the recovery program cannot be read");
  }
  const fs::path gen2 = *data / "Quorvan" / "Gen2";
  const fs::path boundary = gen2 / "Boundary";
  // The machine's own folders are described as Windows keeps them, the product's as its
  // installer makes them.
  if (!make_folder(*data / "Quorvan", fs::perms(0755)) ||
      !testing::describe_machine_folders(*machine) ||
      !make_product_folder(gen2, fs::perms(0755)) ||
      !make_product_folder(boundary, fs::perms::owner_all)) {
    return failed("the Gen2 folders cannot be made");
  }
  auto publisher_made = [&]() -> base::Result<testing::TestPublisher> {
    if (!options.contains("--publisher")) return testing::TestPublisher("Quorvan Demo Publisher");
    auto kept = read_whole(options["--publisher"]);
    if (!kept) return base::fail("the publisher file cannot be read: " + options["--publisher"]);
    return testing::TestPublisher::from_pem(*kept);
  }();
  if (!publisher_made) return failed(publisher_made.error().message);
  const testing::TestPublisher publisher = std::move(publisher_made).value();
  auto leaf_der = platform::read_pem_certificates(publisher.leaf_pem());
  if (!leaf_der.ok() || leaf_der->empty()) return failed("the publisher has no leaf");
  const Digest32 signer_leaf = platform::sha256(leaf_der->front());
  if (!write_whole(*data / "Quorvan" / "publisher-roots.pem", publisher.root_pem(),
                   fs::perms(0644))) {
    return failed("the publisher roots cannot be written");
  }

  std::optional<std::string> driver_image = "driver image stand-in\n";
  if (options.contains("--driver-program")) {
    driver_image = read_whole(options["--driver-program"]);
    if (!driver_image) return failed("the driver program cannot be read");
  }
  // The INF names the product's class, provider and version, as the driver store lists them.
  const std::string driver_inf =
      "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=System\n"
      "ClassGuid={4d36e97d-e325-11ce-bfc1-08002be10318}\nProvider=Quorvan\n"
      "CatalogFile=QuorvanWfpV1Gen2.cat\nDriverVer=12/01/2026,2.1.0.0\n";
  const std::string catalog = publisher.sign_catalog(
      catalog_tag(*driver_image) + "\n" + catalog_tag(driver_inf) + "\n", true);
  struct File {
    std::string name;
    std::string bytes;
    bool signed_member;
    bool in_boundary;
  };
  std::vector<File> files = {
      {"QuorvanGen2RouteService.exe", *route_service, true, true},
      {"QuorvanRecovery.exe", *recovery_program, true, true},
      {"QuorvanWfpV1Gen2.sys", *driver_image, false, true},
      {"QuorvanWfpV1Gen2.inf", driver_inf, false, true},
      {"QuorvanWfpV1Gen2.cat", catalog, true, true},
      {"gen2-service-ca.pem", *ca_pem, false, true},
      {"gen2-permit.pub", *permit, false, true},
      {"approved-configuration.json", configuration, false, false},
  };
  migration::InstallRelease release;
  // The first Gen2 release carries the bridge client; a later one names its own. Each has the
  // uninstaller the Apps list starts.
  release.schema = 3;
  release.authority = *authority;
  release.client_version = "1.0.4";
  if (options.contains("--client-version")) {
    if (!quorvan_enrollment::parse_semantic_version(options["--client-version"])) {
      return failed("not a client version: " + options["--client-version"]);
    }
    release.client_version = options["--client-version"];
  }
  for (const auto& file : files) {
    migration::Member member{file.name, file.bytes.size(), platform::sha256(file.bytes),
                             std::nullopt};
    if (file.signed_member) member.signer = signer_leaf;
    release.members.push_back(member);
  }
  // The boundary manifest names the first five members and the driver as installed.
  std::string manifest =
      "{\"schema\":1,\"baseline_id\":\"" + authority->baseline + "\",\"abi\":5,\"files\":[";
  const char* roles[][2] = {{"route_service", "QuorvanGen2RouteService.exe"},
                            {"recovery", "QuorvanRecovery.exe"},
                            {"driver_sys", "QuorvanWfpV1Gen2.sys"},
                            {"driver_inf", "QuorvanWfpV1Gen2.inf"},
                            {"driver_cat", "QuorvanWfpV1Gen2.cat"}};
  for (std::size_t i = 0; i < 5; ++i) {
    manifest += manifest_entry(roles[i][0], std::string("Gen2\\Boundary\\") + roles[i][1],
                               release.members[i]) +
                ",";
  }
  manifest += manifest_entry("installed_driver", "@installed-driver", release.members[2]) + "]}";
  files.push_back({"gen2-boundary.json", manifest, false, false});
  std::optional<std::string> launcher = "Quorvan.exe stand-in\n";
  if (options.contains("--launcher-program")) {
    launcher = read_whole(options["--launcher-program"]);
    if (!launcher) return failed("the launcher program cannot be read");
  }
  files.push_back({"Quorvan.exe", *launcher, true, false});
  files.push_back({"QuorvanClient.exe", "QuorvanClient.exe stand-in\n", true, false});
  std::optional<std::string> updater = "QuorvanUpdate.exe stand-in\n";
  if (options.contains("--updater-program")) {
    updater = read_whole(options["--updater-program"]);
    if (!updater) return failed("the updater program cannot be read");
  }
  files.push_back({"QuorvanUpdate.exe", *updater, true, false});
  std::optional<std::string> uninstaller = "QuorvanUninstall.exe stand-in\n";
  if (options.contains("--uninstall-program")) {
    uninstaller = read_whole(options["--uninstall-program"]);
    if (!uninstaller) return failed("the uninstall program cannot be read");
  }
  files.push_back({"QuorvanUninstall.exe", *uninstaller, true, false});
  for (std::size_t i = 8; i < files.size(); ++i) {
    migration::Member member{files[i].name, files[i].bytes.size(), platform::sha256(files[i].bytes),
                             std::nullopt};
    if (files[i].signed_member) member.signer = signer_leaf;
    release.members.push_back(member);
  }
  const std::string record = base::json::write_json(release);
  const Digest32 record_digest = platform::sha256(record);
  if (auto verified = quorvan_enrollment::verify_install_record(record, record_digest);
      !verified) {
    return failed("the release record written does not verify: " + verified.error().debug());
  }
  if (auto checked = quorvan_enrollment::verify_boundary_manifest(manifest, release); !checked) {
    return failed("the boundary manifest written does not verify: " + checked.error().debug());
  }

  // The release as its installer receives it: every member (a signed one with its signature)
  // and the record in one payload folder.
  if (options.contains("--payload")) {
    const fs::path payload = options["--payload"];
    if (!make_folder(payload, fs::perms::owner_all)) return failed("no payload folder");
    for (const auto& file : files) {
      const fs::path path = payload / file.name;
      if (!write_whole(path, file.bytes, fs::perms(0600)) ||
          (file.signed_member &&
           !write_whole(platform::signature_path_of(path),
                        publisher.sign_detached_timestamped(file.bytes), fs::perms(0600)))) {
        return failed("cannot write the payload's " + file.name);
      }
    }
    if (!write_whole(payload / quorvan_enrollment::kInstallRecordFile, record, fs::perms(0600))) {
      return failed("cannot write the payload's record");
    }
  }

  for (const auto& file : files) {
    if (!file.in_boundary) continue;
    const fs::path path = boundary / file.name;
    const bool program = file.name.ends_with(".exe");
    if (!write_product_file(path, file.bytes, program ? fs::perms(0500) : fs::perms(0400))) {
      return failed("cannot write " + path.string());
    }
    if (file.signed_member &&
        !write_product_file(platform::signature_path_of(path),
                            publisher.sign_detached_timestamped(file.bytes), fs::perms(0400))) {
      return failed("cannot sign " + path.string());
    }
  }
  if (!write_product_file(gen2 / quorvan_enrollment::kInstallRecordFile, record,
                          fs::perms(0444))) {
    return failed("cannot write the install record");
  }
  {
    // The placed members pass the checks an installer makes of them.
    auto windows_boundary = platform::system_drive_path(boundary);
    if (!windows_boundary) return failed("the Boundary folder has no Windows path");
    auto placed = platform::open_system_protected_directory(*windows_boundary);
    if (!placed) return failed("the Boundary folder does not open: " + placed.error().debug());
    if (auto members = migration::verify_install_members(*placed, release); !members) {
      return failed("the Boundary members do not verify: " + members.error().debug());
    }
  }

  // The store commits an install of exactly this record.
  if (run_layout(options["--install-layout"], gen2 / quorvan_enrollment::kInstallRecordFile) != 0) {
    return failed("the store layout failed");
  }

  // The configuration store's first state holds the release's approved configuration.
  auto frame = v1_data_plane::encode_configuration_frame(configuration, *authority, *now);
  if (!frame.ok()) return failed("configuration frame: " + frame.error().message);
  const fs::path store = gen2 / "Configuration";
  if (!make_product_folder(store, fs::perms::owner_all)) return failed("no configuration folder");
  testing::install_first_store_state(store, *frame);
  // The installer writes the store's files with their folder's descriptor.
  for (std::string_view name : v1_data_plane::kConfigurationStoreFiles) {
    if (!testing::describe_as_product(store / std::string(name))) {
      return failed("the configuration store's files cannot be described");
    }
  }

  // The demo build's backend: only the installer may write what its bearer is trusted to.
  if (options.contains("--backend-port")) {
    auto roots = read_whole(options["--backend-roots"]);
    if (!roots || roots->empty()) return failed("the backend roots cannot be read");
    const fs::path folder = gen2 / std::string(v1_client_service::kDemoBackendFolder);
    if (!make_folder(folder, fs::perms::owner_all) ||
        !write_whole(folder / std::string(v1_client_service::kDemoBackendPortFile),
                     options["--backend-port"], fs::perms::owner_read) ||
        !write_whole(folder / std::string(v1_client_service::kDemoBackendRootsFile), *roots,
                     fs::perms::owner_read)) {
      return failed("the demo backend setting cannot be written");
    }
  }

  // The identity, through the enrollment entry, under the record's digest.
  platform::X25519Key installation_key{};
  if (!platform::fill_system_random(installation_key).ok()) return failed("no random installation key");
  testing::FixtureEnrollmentSettings settings;
  auto public_key = platform::x25519_public_key(installation_key);
  auto public_text = quorvan_enrollment::installation_public_key_text(installation_key);
  if (!public_key.ok() || !public_text.ok()) return failed("installation key");
  settings.installation_public_key = *public_key;
  settings.service_ca_pem = *ca_pem;
  settings.service_ca_key_pem = *ca_key;
  testing::FixtureEnrollmentProcess backend(settings);
  // The enrollment follows the proxy variables; this one reaches only the fixture backend just
  // started on 127.0.0.1, never a proxy the machine names.
  for (const char* name : backend_client::kProxyVariables) ::unsetenv(name);
  quorvan_enrollment::CredentialsEntryInputs entry;
  entry.store = quorvan_enrollment::installed_store_view();
  entry.account = settings.account;
  entry.installation_public_key = *public_text;
  entry.installation_private_key = installation_key;
  entry.bearer = settings.bearer;
  entry.generation = settings.generation;
  entry.api.endpoint = {"127.0.0.1", backend.port(), backend.backend_ca_pem()};
  platform::secure_wipe(installation_key);
  quorvan_enrollment::trusted_digest_override() = record_digest;
  auto plan = quorvan_enrollment::run_credentials_entry(entry);
  quorvan_enrollment::trusted_digest_override().reset();
  if (!plan.ok()) return failed("enrollment: " + plan.error().debug());
  if (options.contains("--identity-out")) {
    auto checkpoint = quorvan_enrollment::installed_store_view().load_store_checkpoint();
    if (!checkpoint) return failed("store checkpoint: " + checkpoint.error().debug());
    auto identity =
        quorvan_enrollment::load_verified_identity_credential(checkpoint->installation, *ca_pem);
    if (!identity) return failed("enrolled identity: " + identity.error().debug());
    if (!write_whole(options["--identity-out"], base::json::write_json(identity->issued),
                     fs::perms::owner_read | fs::perms::owner_write)) {
      return failed("the identity record cannot be written");
    }
  }

  std::printf("installed machine root %s: release %s, identity enrolled (%zu issued)\n",
              machine->c_str(), base::hex_encode(record_digest).c_str(),
              backend.identities_issued());
  return 0;
}
