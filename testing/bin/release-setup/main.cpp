// release-setup: the product's setup program as the install road runs it. It is not one of the
// product's programs; it keeps only the command lines, files and results the updater and the
// launcher rely on. One file carries the release it installs (appended to this program's image)
// and is signed by the test publisher beside it, as a downloaded setup is checked.
//
//   release-setup --write SETUP --publisher FILE --full PAYLOAD INSTALLER
//   release-setup --write SETUP --publisher FILE --client-only VERSION LAUNCHER CLIENT
//
// writes SETUP (this program with the release appended) and its detached signature. SETUP is then
// started as the launcher starts it ("/SILENT" "/NORESTART" "/REPLACEEARLIER=1") or as the
// updater service does ("/VERYSILENT" "/SUPPRESSMSGBOXES" "/NORESTART" "/NOCANCEL"
// "/QUORVANUPDATE=1" ["/BASELINESHA256=<digest>"] "/LOG=<path>"):
// - a full release: the installed updater closes the apps ("--installer-close-apps" with the
//   maintenance folder's "done"), then the carried installer engine retires the earlier
//   installation ("--retire-earlier") and, when that needs no restart, installs the carried
//   payload with the bound credentials; the last engine run's exit code is the setup's (3010: run
//   it again after the restart), and "done" is written once it has ended. With the carried
//   release already installed (its engine's "--verify-installed" ends 0) it ends 0 at once.
// - a client-only release (the baseline argument given): the installed boundary must be that
//   baseline; only "Quorvan.exe" and "QuorvanClient.exe" (with their signatures) are replaced,
//   with a receipt "gen2-client-transaction.json" prepared before and committed after, and
//   "gen2-client-version" (no line end) set to the carried version once both are in place.
// Exit 0 done, 1 refused (the reason on standard error), 2 bad arguments.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/security/system_random.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "testing/fixtures/publisher_signing.hpp"

namespace {

namespace fs = std::filesystem;

// The release follows the program's image; the last 16 bytes are its length and this mark.
constexpr std::string_view kMark = "QVSETUP1";
constexpr std::string_view kKind = ".kind";
constexpr std::string_view kVersion = ".version";
constexpr std::string_view kInstaller = ".installer";
constexpr std::string_view kPayloadPrefix = "payload/";
constexpr std::array<std::string_view, 2> kClientPrograms = {"Quorvan.exe", "QuorvanClient.exe"};

using Entries = std::map<std::string, std::string>;

std::string signature_name(std::string_view program) {
  return quorvan::platform::signature_path_of(fs::path(program)).string();
}

int refused(const std::string& why) {
  std::cerr << "release-setup: " << why << "\n";
  return 1;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Written under a pending name and renamed over the target, so a reader sees one or the other.
bool write_whole(const fs::path& path, std::string_view bytes, fs::perms perms) {
  const fs::path pending = path.string() + ".pending";
  {
    std::ofstream out(pending, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return false;
  }
  std::error_code error;
  fs::permissions(pending, perms, error);
  if (error) return false;
  fs::rename(pending, path, error);
  return !error;
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
std::uint64_t get_u64(std::string_view in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

std::string pack(const Entries& entries) {
  std::string out;
  for (const auto& [name, bytes] : entries) {
    put_u64(out, name.size());
    out += name;
    put_u64(out, bytes.size());
    out += bytes;
  }
  return out;
}

// The release appended to `image`; none when it carries none or its entries do not add up.
std::optional<Entries> unpack(std::string_view image) {
  if (image.size() < 16 || image.substr(image.size() - 8) != kMark) return std::nullopt;
  const std::uint64_t length = get_u64(image.substr(image.size() - 16, 8));
  if (length > image.size() - 16) return std::nullopt;
  std::string_view rest = image.substr(image.size() - 16 - length, length);
  Entries entries;
  for (int field = 0; !rest.empty(); ++field) {
    if (rest.size() < 8) return std::nullopt;
    const std::uint64_t name_size = get_u64(rest);
    rest.remove_prefix(8);
    if (name_size > rest.size()) return std::nullopt;
    std::string name(rest.substr(0, name_size));
    rest.remove_prefix(name_size);
    if (rest.size() < 8) return std::nullopt;
    const std::uint64_t size = get_u64(rest);
    rest.remove_prefix(8);
    if (size > rest.size()) return std::nullopt;
    entries.emplace(std::move(name), std::string(rest.substr(0, size)));
    rest.remove_prefix(size);
  }
  return entries;
}

int write_setup(const std::vector<std::string>& args, const char* self) {
  // --write SETUP --publisher FILE --full PAYLOAD INSTALLER | --client-only VERSION LAUNCHER CLIENT
  const bool full = args.size() == 8 && args[5] == "--full";
  const bool client_only = args.size() == 9 && args[5] == "--client-only";
  if ((!full && !client_only) || args[3] != "--publisher") return 2;
  const fs::path setup = args[2];
  auto kept = read_whole(args[4]);
  if (!kept) return refused("the publisher file cannot be read: " + args[4]);
  auto publisher = quorvan::testing::TestPublisher::from_pem(*kept);
  if (!publisher.ok()) return refused("the publisher file is not one: " + args[4]);
  Entries entries;
  if (full) {
    entries.emplace(kKind, "full");
    std::error_code error;
    for (const auto& member : fs::directory_iterator(args[6], error)) {
      auto bytes = read_whole(member.path());
      if (!bytes) return refused("cannot read " + member.path().string());
      entries.emplace(std::string(kPayloadPrefix) + member.path().filename().string(), *bytes);
    }
    if (error) return refused("cannot list the payload " + args[6]);
    auto installer = read_whole(args[7]);
    if (!installer) return refused("cannot read the installer " + args[7]);
    entries.emplace(kInstaller, *installer);
  } else {
    if (!quorvan::quorvan_enrollment::parse_semantic_version(args[6])) {
      return refused("not a version: " + args[6]);
    }
    entries.emplace(kKind, "client-only");
    entries.emplace(kVersion, args[6]);
    for (std::size_t i = 0; i < kClientPrograms.size(); ++i) {
      auto bytes = read_whole(args[7 + i]);
      if (!bytes) return refused("cannot read " + args[7 + i]);
      // Each program is signed as the release signs it; the signature travels beside it.
      entries.emplace(signature_name(kClientPrograms[i]), publisher->sign_detached_timestamped(*bytes));
      entries.emplace(std::string(kClientPrograms[i]), *bytes);
    }
  }
  auto image = read_whole(self);
  if (!image) return refused("cannot read its own image");
  const std::string release = pack(entries);
  *image += release;
  put_u64(*image, release.size());
  *image += kMark;
  if (!write_whole(setup, *image, fs::perms(0755)) ||
      !write_whole(quorvan::platform::signature_path_of(setup),
                   publisher->sign_detached_timestamped(*image), fs::perms(0644))) {
    return refused("cannot write " + setup.string());
  }
  return 0;
}

// Runs a program to its end with the machine's folders in its environment (its standard output
// into `output` when one is named): its exit code, or -1.
int run(const std::vector<std::string>& argv, const fs::path& program_data,
        const fs::path& program_files, const fs::path& output = {}) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!output.empty()) {
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    }
    setenv("ProgramData", program_data.c_str(), 1);
    setenv("ProgramFiles", program_files.c_str(), 1);
    std::vector<char*> list;
    for (const auto& a : argv) list.push_back(const_cast<char*>(a.c_str()));
    list.push_back(nullptr);
    execv(list[0], list.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Machine {
  fs::path program_data;
  fs::path install;  // Program Files\Quorvan
  fs::path updates;
};

std::optional<Machine> machine() {
  auto data = quorvan::platform::program_data_dir();
  auto install = quorvan::migration::product_install_dir();
  if (!data.ok() || !install.ok()) return std::nullopt;
  return Machine{data.value(), install.value(),
                 data.value() / "Quorvan" / std::string(quorvan::migration::kUpdatesFolder)};
}

int run_full(const Entries& entries, const Machine& m, std::ostream& log) {
  // The release is laid out in a folder of its own under the working directory.
  std::string folder_template = (fs::current_path() / "QuorvanSetup.XXXXXX").string();
  if (mkdtemp(folder_template.data()) == nullptr) return refused("cannot make its folder");
  const fs::path folder = folder_template;
  const fs::path payload = folder / "payload";
  const fs::path installer = folder / "QuorvanPublicInstall";
  std::error_code error;
  fs::create_directory(payload, error);
  if (error) return refused("cannot make the payload folder");
  for (const auto& [name, bytes] : entries) {
    if (!name.starts_with(kPayloadPrefix)) continue;
    const std::string member = name.substr(kPayloadPrefix.size());
    if (member.empty() || member.find('/') != std::string::npos || member == "..") {
      return refused("the release names a member outside its payload: " + name);
    }
    if (!write_whole(payload / member, bytes, fs::perms(0600))) {
      return refused("cannot lay out " + member);
    }
  }
  const auto carried = entries.find(std::string(kInstaller));
  if (carried == entries.end()) return refused("the release carries no installer");
  if (!write_whole(installer, carried->second, fs::perms(0700))) {
    return refused("cannot lay out the installer");
  }

  // This release already installed and verifying in place (a second run of a setup that
  // succeeded, or one whose install the restart's Install Resume service finished): nothing is
  // left to do and no app is closed; the setup says so instead of ending with the retirement's
  // refusal of the current build (21).
  // The check's report is the setup's only when it holds: a refusal here is no failure.
  const fs::path check = folder / "verify-installed.json";
  const int verified = run({installer.string(), "--verify-installed"}, m.program_data,
                           m.install.parent_path(), check);
  if (verified == 0) {
    std::cout << read_whole(check).value_or("") << std::flush;
    log << "already installed: verified\n";
    fs::remove_all(folder, error);
    return 0;
  }
  // An earlier installation's apps are closed by its own updater before anything is replaced.
  const fs::path updater = m.install / "QuorvanUpdate.exe";
  const fs::path done = m.program_data / "Quorvan" / "Runtime" / "Maintenance" / "done";
  const bool earlier = fs::exists(updater, error);
  if (earlier) {
    // The maintenance folder is the setup's to make: the close-apps mode only uses it.
    fs::create_directories(done.parent_path(), error);
    if (error) return refused("cannot make the maintenance folder: " + error.message());
    fs::remove(done, error);
    const int closed = run({updater.string(), "--installer-close-apps", done.string()},
                           m.program_data, m.install.parent_path());
    log << "close apps: exit " << closed << "\n";
    if (closed != 0) {
      fs::remove_all(folder, error);
      return refused("the installed updater did not close the apps (exit " +
                     std::to_string(closed) + ")");
    }
  }
  // The earlier installation is retired first (by its own recovery tool); when that asks for a
  // restart the setup ends with 3010 and, started again after it, finds nothing left to retire.
  int installed = run({installer.string(), "--retire-earlier", payload.string(), "--package-only"},
                      m.program_data, m.install.parent_path());
  log << "retire earlier: exit " << installed << "\n";
  if (installed == 0) {
    installed = run({installer.string(), "--install", payload.string(), "--existing-credentials"},
                    m.program_data, m.install.parent_path());
    log << "install: exit " << installed << "\n";
  }
  if (earlier && !write_whole(done, "", fs::perms(0644))) {
    log << "cannot write the completion record\n";
  }
  fs::remove_all(folder, error);
  return installed < 0 ? 1 : installed;
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> random(bytes);
  if (!quorvan::platform::fill_system_random(random).ok()) return {};
  return quorvan::base::hex_encode(random);
}

std::optional<std::string> trimmed_version(const fs::path& marker) {
  auto text = read_whole(marker);
  if (!text) return std::nullopt;
  auto trimmed = quorvan::quorvan_enrollment::trimmed_utf8(*text);
  if (!trimmed) return std::nullopt;
  return std::string(*trimmed);
}

int run_client_only(const Entries& entries, const Machine& m, std::string_view baseline,
                    std::ostream& log) {
  namespace migration = quorvan::migration;
  const fs::path boundary = m.updates / std::string(migration::kBoundaryManifestFile);
  auto boundary_bytes = read_whole(boundary);
  if (!boundary_bytes) return refused("no installed boundary in " + m.updates.string());
  if (quorvan::base::hex_encode(quorvan::platform::sha256(*boundary_bytes)) != baseline) {
    return refused("the installed boundary is not the release's baseline");
  }
  const fs::path marker = m.updates / std::string(migration::kClientVersionFile);
  auto old_version = trimmed_version(marker);
  if (!old_version || !quorvan::quorvan_enrollment::parse_semantic_version(*old_version)) {
    return refused("no committed client version in " + marker.string());
  }
  migration::ClientTransaction receipt;
  receipt.schema = 1;
  receipt.backup_id = random_hex(16);
  if (receipt.backup_id.size() != 32) return refused("no system random");
  receipt.phase = "prepared";
  receipt.baseline_sha256 = std::string(baseline);
  receipt.old_version = *old_version;
  receipt.version = entries.at(std::string(kVersion));
  for (const std::string_view name : kClientPrograms) {
    auto old = read_whole(m.install / name);
    if (!old) return refused("no installed " + std::string(name));
    receipt.old.emplace(name, quorvan::base::hex_encode(quorvan::platform::sha256(*old)));
    receipt.next.emplace(
        name, quorvan::base::hex_encode(quorvan::platform::sha256(entries.at(std::string(name)))));
  }
  const fs::path receipt_path = m.updates / std::string(migration::kClientTransactionFile);
  if (!write_whole(receipt_path, quorvan::base::json::write_json(receipt), fs::perms(0644))) {
    return refused("cannot write the prepared receipt");
  }
  for (const std::string_view name : kClientPrograms) {
    const auto signature = entries.find(signature_name(name));
    if (signature == entries.end()) return refused("the release carries no signature of " + std::string(name));
    if (!write_whole(quorvan::platform::signature_path_of(m.install / name), signature->second,
                     fs::perms(0644)) ||
        !write_whole(m.install / name, entries.at(std::string(name)), fs::perms(0755))) {
      return refused("cannot replace " + std::string(name));
    }
    log << "replaced " << name << "\n";
  }
  receipt.phase = "committed";
  if (!write_whole(receipt_path, quorvan::base::json::write_json(receipt), fs::perms(0644)) ||
      !write_whole(marker, receipt.version, fs::perms(0644))) {
    return refused("cannot commit the client version");
  }
  log << "committed " << receipt.version << " over " << receipt.old_version << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "--write") {
    const int written = write_setup(args, "/proc/self/exe");
    if (written == 2) {
      std::cerr << "usage: release-setup --write SETUP --publisher FILE (--full PAYLOAD INSTALLER"
                   " | --client-only VERSION LAUNCHER CLIENT)\n";
    }
    return written;
  }
  const std::vector<std::string> launcher = {"/SILENT", "/NORESTART", "/REPLACEEARLIER=1"};
  const std::vector<std::string> updater = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                            "/NOCANCEL", "/QUORVANUPDATE=1"};
  const std::vector<std::string> given(args.begin() + 1, args.end());
  std::optional<std::string> baseline;
  std::optional<fs::path> log_path;
  const bool from_launcher = given == launcher;
  if (!from_launcher) {
    std::size_t at = updater.size();
    if (given.size() < at + 1 || !std::equal(updater.begin(), updater.end(), given.begin())) {
      std::cerr << "release-setup: not a command line of the setup program\n";
      return 2;
    }
    if (given[at].starts_with("/BASELINESHA256=")) baseline = given[at++].substr(16);
    if (given.size() != at + 1 || !given[at].starts_with("/LOG=")) {
      std::cerr << "release-setup: not a command line of the setup program\n";
      return 2;
    }
    log_path = given[at].substr(5);
  }

  auto image = read_whole("/proc/self/exe");
  if (!image) return refused("cannot read its own image");
  auto entries = unpack(*image);
  if (!entries || !entries->contains(std::string(kKind))) {
    return refused("this setup carries no release");
  }
  auto m = machine();
  if (!m) return refused("no machine folders (ProgramData, Program Files)");
  std::ofstream log_file;
  if (log_path) log_file.open(*log_path, std::ios::trunc);
  std::ostream& log = log_file.is_open() ? static_cast<std::ostream&>(log_file) : std::cerr;
  const std::string& kind = entries->at(std::string(kKind));
  if (kind == "client-only") {
    if (!baseline) return refused("a client-only release needs the baseline argument");
    return run_client_only(*entries, *m, *baseline, log);
  }
  if (baseline) return refused("a full release is not a client-only update");
  return run_full(*entries, *m, log);
}
