#include "api_types/start_menu_link.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace quorvan::api_types {
namespace {

// The Shell Link class and the "My Computer" shell folder, in GUID byte order.
constexpr std::array<std::uint8_t, 16> kLinkClass = {
    0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<std::uint8_t, 16> kComputerClass = {
    0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
// Target ID list, link info, name, working folder, icon location, Unicode strings.
constexpr std::uint32_t kLinkFlags = 0xD7;

void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put_bytes(std::string& out, const std::array<std::uint8_t, 16>& bytes) {
  for (auto b : bytes) out += static_cast<char>(b);
}
void zeros(std::string& out, std::size_t n) {
  out.append(n, '\0');
}

// An ASCII text as a counted UTF-16 string.
bool put_counted(std::string& out, std::string_view text) {
  if (text.size() > 0xFFFF) return false;
  put16(out, text.size());
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return true;
}

bool folder_sound(std::string_view d) {
  if (d.empty() || d.size() > 200 || d.back() == '\\') return false;
  for (char c : d) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || b == '"' || b == '/') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> build_start_menu_link(std::string_view install_dir) {
  if (!folder_sound(install_dir)) return std::nullopt;
  const std::string target = std::string(install_dir) + "\\Quorvan.exe";
  const char drive = target[0];
  const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
  if (target.size() < 3 || !letter || target[1] != ':' || target[2] != '\\') return std::nullopt;
  std::vector<std::string_view> components;
  for (std::string_view rest = std::string_view(target).substr(3);;) {
    const auto slash = rest.find('\\');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    components.push_back(part);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }

  std::string items;
  put16(items, 20);
  items += '\x1F';
  items += '\x50';
  put_bytes(items, kComputerClass);
  put16(items, 25);
  items += '/';
  items += static_cast<char>(drive >= 'a' ? drive - 'a' + 'A' : drive);
  items += ":\\";
  zeros(items, 19);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool file = i + 1 == components.size();
    std::string data;
    data += file ? '\x32' : '\x31';
    zeros(data, 1 + 4 + 4);  // a zero byte, file size, date and time
    put16(data, file ? 0x20 : 0x10);
    data += components[i];
    data += '\0';
    if (components[i].size() % 2 == 0) data += '\0';
    if (data.size() > 65'533) return std::nullopt;
    put16(items, data.size() + 2);
    items += data;
  }
  zeros(items, 2);
  if (items.size() > 0xFFFF) return std::nullopt;

  std::string out;
  put32(out, 0x4C);
  put_bytes(out, kLinkClass);
  put32(out, kLinkFlags);
  put32(out, 0x20);        // archive
  zeros(out, 24 + 4 + 4);  // times, file size, icon index
  put32(out, 1);           // normal window
  zeros(out, 2 + 10);      // hot key, reserved
  put16(out, items.size());
  out += items;

  const std::size_t p = target.size();
  put32(out, 46 + p);
  put32(out, 0x1C);
  put32(out, 1);  // volume and local base path
  put32(out, 0x1C);
  put32(out, 0x2D);
  put32(out, 0);
  put32(out, 45 + p);
  put32(out, 0x11);
  put32(out, 3);  // fixed drive
  put32(out, 0);
  put32(out, 0x10);
  zeros(out, 1);
  out += target;
  zeros(out, 1);

  if (!put_counted(out, "Quorvan") || !put_counted(out, install_dir) || !put_counted(out, target)) {
    return std::nullopt;
  }
  zeros(out, 4);
  if (out.size() > kStartMenuLinkLimit) return std::nullopt;
  return out;
}

}  // namespace quorvan::api_types
