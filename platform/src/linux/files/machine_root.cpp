#include "platform/files/machine_root.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace {

// The root as set, when it is set and absolute: the text alone, for the paths made for every
// pipe instance and client, which need no parsed path.
std::optional<std::string_view> machine_root_text() {
  const char* value = std::getenv(kMachineRootVariable);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::string_view(value);
}

// The socket's name in its folder: the object's own name when it is short, else its SHA-256 in
// hexadecimal, so that every legal name (a pipe's may take 256 characters) fits a socket address
// with room for the folder's descriptor (see served_name.hpp). A short name of that very form is
// hashed too, so two names never share a socket.
std::string socket_leaf(std::string_view leaf) {
  constexpr std::size_t kKeptLength = 64;
  const bool digest_form =
      leaf.size() == kKeptLength && leaf.find_first_not_of("0123456789abcdef") == leaf.npos;
  if (leaf.size() <= kKeptLength && !digest_form) return std::string(leaf);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : sha256(leaf)) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace

base::Result<std::filesystem::path> machine_root() {
  if (auto root = machine_root_text()) return std::filesystem::path(*root);
  const char* value = std::getenv(kMachineRootVariable);
  if (value == nullptr || *value == '\0') {
    return base::fail(std::string(kMachineRootVariable) + " is not set");
  }
  return base::fail(std::string(kMachineRootVariable) + " must be an absolute path");
}

base::Result<std::filesystem::path> program_data_dir() {
  auto root = machine_root();
  if (!root) return base::fail(root.error());
  return *root / "ProgramData";
}

base::Result<std::filesystem::path> user_profile_dir() {
  auto root = machine_root();
  if (!root) return base::fail(root.error());
  return *root / "Users" / std::to_string(::geteuid());
}

std::optional<std::filesystem::path> local_app_data_dir() {
  if (const char* value = std::getenv("LOCALAPPDATA"); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  auto profile = user_profile_dir();
  if (!profile) return std::nullopt;
  return *profile / "AppData" / "Local";
}

base::Result<std::filesystem::path> current_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("program path unavailable: " + ec.message());
  return path;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

base::Result<std::string, std::uint32_t> object_socket_path(std::string_view folder,
                                                            std::string_view leaf,
                                                            bool make_folder) {
  auto root = machine_root_text();
  if (!root) return base::fail(win32::kPathNotFound);
  std::string dir(*root);
  if (dir.back() != '/') dir += '/';
  dir += folder;
  // Anyone may reach the socket; who may use it is decided by the server from the peer.
  if (make_folder && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::fail(win32::kPathNotFound);
  }
  std::string path = dir;
  path += '/';
  path += socket_leaf(leaf);
  // What remains is the file system's own limit on a path, named as such.
  if (path.size() + sizeof(".lock") > PATH_MAX) return base::fail(win32::kFilenameExcedRange);
  return path;
}

namespace {

bool valid_operation_name(std::string_view operation) {
  if (operation.empty() || operation.front() == '.') return false;
  for (char c : operation) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> injected_fault(std::string_view operation) {
  auto root = machine_root();
  if (!root.ok() || !valid_operation_name(operation)) return std::nullopt;
  std::ifstream in(root.value() / "faults" / std::string(operation));
  if (!in) return std::nullopt;
  std::string text;
  in >> text;
  std::uint32_t code = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return code;
}

base::Status set_injected_fault(const std::filesystem::path& root, std::string_view operation,
                                std::optional<std::uint32_t> code) {
  if (!valid_operation_name(operation)) return base::fail("invalid fault operation name");
  std::error_code ec;
  auto dir = root / "faults";
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("cannot create " + dir.string() + ": " + ec.message());
  auto path = dir / std::string(operation);
  if (!code) {
    std::filesystem::remove(path, ec);
    return {};
  }
  if (auto written = write_file_atomically(path, std::to_string(*code), 0644); !written) {
    return base::fail("cannot write " + path.string() + ": " + written.error().text);
  }
  return {};
}

}  // namespace quorvan::platform
