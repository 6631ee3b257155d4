#include "client_core/settings/device_identity.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "platform/security/crypto.hpp"
#include "platform/model/driver_store.hpp"
#include "platform/utf16.hpp"

namespace quorvan::client_core {

namespace {

// Changing this text changes every PC's identity as the backend knows it.
constexpr std::string_view kDeviceIdentityDomain = "quorvan-device-identity/1";

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space at the ends: the ASCII spaces and the UTF-8 forms of U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t space_prefix(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(t[0])) return 1;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  }
  return 0;
}

std::size_t space_suffix(std::string_view t) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, t.size()); ++n) {
    if (space_prefix(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view t) {
  while (std::size_t n = space_prefix(t)) t.remove_prefix(n);
  while (std::size_t n = space_suffix(t)) t.remove_suffix(n);
  return t;
}

// The last word of the first line that names MachineGuid (exact case).
std::optional<std::string> machine_guid_candidate(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("MachineGuid") != std::string_view::npos) {
      line = trim_white_space(line);
      std::size_t start = line.size();
      while (start > 0 && space_prefix(line.substr(start - 1)) == 0) --start;
      if (start == line.size()) return std::nullopt;
      return std::string(line.substr(start));
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

base::Result<DeviceIdentityPrograms> system_identity_programs() {
  auto windows = platform::windows_folder();
  if (!windows) return base::fail(std::string(kIdentityUnavailable));
  const auto system = *windows / "System32";
  return DeviceIdentityPrograms{
      {system / "reg.exe",
       {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}},
      {system / "WindowsPowerShell" / "v1.0" / "powershell.exe",
       {"-NoProfile", "-NonInteractive", "-Command",
        "(Get-CimInstance -ClassName Win32_ComputerSystemProduct).UUID"}},
  };
}

base::Result<std::optional<std::string>> run_identity_query_command(
    const platform::ChildProgram& program, std::chrono::milliseconds limit) {
  platform::ChildRun run = platform::run_hidden_program(program, limit);
  if (run.end == platform::ChildRun::End::timed_out) {
    return base::fail(std::string(kIdentityTimedOut));
  }
  if (run.end != platform::ChildRun::End::exited || run.exit_code != 0 ||
      !platform::utf16_from_utf8(run.output)) {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(run.output));
}

std::optional<std::string> normalize_hardware_uuid(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  std::string digits;
  for (char c : text) {
    if (c == '-') continue;
    digits.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  const bool hex = digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex || digits == std::string(32, '0') || digits == std::string(32, 'f')) {
    return std::nullopt;
  }
  return digits;
}

base::Result<std::string> query_device_identity(const DeviceIdentityPrograms& programs,
                                                std::chrono::milliseconds limit) {
  QUORVAN_TRY_ASSIGN(auto guid_output, run_identity_query_command(programs.machine_guid, limit));
  std::optional<std::string> guid;
  if (guid_output) {
    if (auto candidate = machine_guid_candidate(*guid_output)) {
      guid = normalize_hardware_uuid(*candidate);
    }
  }
  QUORVAN_TRY_ASSIGN(auto uuid_output, run_identity_query_command(programs.system_uuid, limit));
  std::optional<std::string> uuid;
  if (uuid_output) uuid = normalize_hardware_uuid(*uuid_output);
  if (!guid && !uuid) return base::fail(std::string(kIdentityUnavailable));

  std::string text(kDeviceIdentityDomain);
  text.push_back('\0');
  text += "machine-guid=" + guid.value_or("");
  text.push_back('\0');
  text += "system-uuid=" + uuid.value_or("");
  const auto digest = platform::sha256(text);
  return base::hex_encode(digest);
}

base::Result<std::string> query_device_identity() {
  QUORVAN_TRY_ASSIGN(auto programs, system_identity_programs());
  return query_device_identity(programs);
}

}  // namespace quorvan::client_core
