#include "platform/executable_path.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/utf16.hpp"

namespace quorvan::platform {
namespace {

constexpr std::size_t kMaxPathUnits = 32000;
constexpr std::size_t kMaxComponentUnits = 255;
constexpr char kPathRequired[] = "absolute local DOS executable path required";
constexpr char kBadComponent[] = "unsupported executable path component";

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char16_t ascii_upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// The names Windows keeps for devices in every folder, whatever extension follows them.
bool is_reserved_device_stem(std::u16string_view stem) {
  static constexpr std::array<std::u16string_view, 7> kNames = {
      u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$", u"CLOCK$"};
  std::u16string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  if (std::find(kNames.begin(), kNames.end(), upper) != kNames.end()) return true;
  if (upper.size() != 4 || !(upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) return false;
  const char16_t last = upper[3];
  return (last >= u'1' && last <= u'9') || last == u'\u00B9' || last == u'\u00B2' ||
         last == u'\u00B3';
}

bool is_refused_character(char16_t c) {
  static constexpr std::u16string_view kRefused = u"\"*:<>?|";
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || kRefused.find(c) != std::u16string_view::npos;
}

bool component_allowed(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.back() == ' ' || component.back() == '.') return false;
  const std::optional<std::u16string> units = utf16_from_utf8(component);
  if (!units || units->size() > kMaxComponentUnits) return false;
  const std::u16string_view text = *units;
  if (is_reserved_device_stem(text.substr(0, text.find(u'.')))) return false;
  return std::none_of(text.begin(), text.end(), is_refused_character);
}

bool ends_with_exe(std::string_view name) {
  if (name.size() <= 4) return false;
  std::string tail(name.substr(name.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return tail == ".exe";
}

}  // namespace

base::Result<LocalExecutablePath> parse_local_executable_path(std::string_view path) {
  if (path.size() <= 6 || !is_ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\') {
    return base::fail(kPathRequired);
  }
  const std::optional<std::u16string> units = utf16_from_utf8(path);
  if (!units || units->size() > kMaxPathUnits) return base::fail(kPathRequired);
  if (path.find('/') != std::string_view::npos) return base::fail(kPathRequired);
  LocalExecutablePath out;
  out.drive_letter = static_cast<char>(path[0] & ~0x20);
  std::string_view rest = path.substr(3);
  while (true) {
    const std::size_t cut = rest.find('\\');
    const std::string_view component = rest.substr(0, cut);
    if (!component_allowed(component)) return base::fail(kBadComponent);
    out.components.emplace_back(component);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(cut + 1);
  }
  if (!ends_with_exe(out.components.back())) return base::fail("local .exe required");
  return out;
}

}  // namespace quorvan::platform
