#include "platform/service_security.hpp"

#include <charconv>
#include <cstdio>

namespace quorvan::platform {
namespace {

constexpr std::uint32_t kBad = win32::kInvalidParameter;

struct Code {
  std::string_view text;
  std::uint32_t mask;
};

constexpr Code kRightCodes[] = {
    {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"CC", 0x0001},      {"DC", 0x0002},       {"LC", 0x0004},        {"SW", 0x0008},
    {"RP", 0x0010},      {"WP", 0x0020},       {"DT", 0x0040},        {"LO", 0x0080},
    {"CR", 0x0100},      {"SD", 0x00010000},   {"RC", 0x00020000},    {"WD", 0x00040000},
    {"WO", 0x00080000},
    // Registry keys: KEY_ALL_ACCESS and KEY_READ.
    {"KA", 0x000F003F},  {"KR", 0x00020019},
};

constexpr Code kFlagCodes[] = {
    {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10},
};

std::optional<Sid> trustee_sid(std::string_view text) {
  auto nt = [](std::initializer_list<std::uint32_t> subs) {
    std::vector<std::uint32_t> list(subs);
    return make_sid(5, list);
  };
  if (text == "SY") return local_system_sid();
  if (text == "BA") return builtin_administrators_sid();
  if (text == "BU") return builtin_users_sid();
  if (text == "IU") return interactive_users_sid();
  if (text == "AU") return authenticated_users_sid();
  if (text == "WD") return everyone_sid();
  if (text == "LS") return nt({19});
  if (text == "NS") return nt({20});
  auto sid = sid_from_string(text);
  if (!sid) return std::nullopt;
  return std::move(sid).value();
}

std::optional<std::uint32_t> parse_codes(std::string_view text, std::span<const Code> codes) {
  std::uint32_t out = 0;
  if (text.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto code = text.substr(i, 2);
    bool found = false;
    for (const auto& c : codes) {
      if (c.text == code) {
        out |= c.mask;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

std::optional<std::uint32_t> parse_rights(std::string_view text) {
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
    text.remove_prefix(2);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  if (text.empty()) return std::nullopt;
  return parse_codes(text, kRightCodes);
}

// One "(...)" entry.
std::optional<AccessEntry> parse_entry(std::string_view ace) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t semi = ace.find(';', start);
    fields.push_back(ace.substr(start, semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty()) return std::nullopt;
  AccessEntry entry;
  if (fields[0] == "A") {
    entry.type = kAccessAllowedAceType;
  } else if (fields[0] == "D") {
    entry.type = kAccessDeniedAceType;
  } else {
    return std::nullopt;
  }
  auto flags = parse_codes(fields[1], kFlagCodes);
  auto mask = parse_rights(fields[2]);
  auto sid = trustee_sid(fields[5]);
  if (!flags || !mask || !sid) return std::nullopt;
  entry.flags = static_cast<std::uint8_t>(*flags);
  entry.mask = *mask;
  entry.sid = std::move(*sid);
  return entry;
}

// The text of one component, up to the next "O:", "G:" or "D:" outside an entry's parentheses.
std::string_view take_component(std::string_view& rest) {
  std::size_t end = rest.size();
  int depth = 0;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == '(') ++depth;
    if (rest[i] == ')') --depth;
    const char c = rest[i];
    if (depth == 0 && rest[i + 1] == ':' && (c == 'O' || c == 'G' || c == 'D')) {
      end = i;
      break;
    }
  }
  auto out = rest.substr(0, end);
  rest.remove_prefix(end);
  return out;
}

}  // namespace

Sid builtin_administrators_sid() {
  const std::uint32_t subs[] = {32, 544};
  return make_sid(5, subs);
}
Sid builtin_users_sid() {
  const std::uint32_t subs[] = {32, 545};
  return make_sid(5, subs);
}
Sid interactive_users_sid() {
  const std::uint32_t subs[] = {4};
  return make_sid(5, subs);
}

base::Result<ObjectSecurity, std::uint32_t> object_security_from_sddl(std::string_view sddl,
                                                                      std::uint32_t revision) {
  if (revision != 1) return base::fail(win32::kUnknownRevision);
  ObjectSecurity out;
  std::string_view rest = sddl;
  bool seen_owner = false, seen_group = false;
  while (!rest.empty()) {
    if (rest.size() < 2 || rest[1] != ':') return base::fail(kBad);
    const char tag = rest[0];
    rest.remove_prefix(2);
    std::string_view body = take_component(rest);
    if (tag == 'O' || tag == 'G') {
      if ((tag == 'O' ? seen_owner : seen_group)) return base::fail(kBad);
      auto sid = trustee_sid(body);
      if (!sid) return base::fail(kBad);
      (tag == 'O' ? out.owner : out.group) = std::move(*sid);
      (tag == 'O' ? seen_owner : seen_group) = true;
      continue;
    }
    if (tag != 'D' || out.dacl_present) return base::fail(kBad);
    out.dacl_present = true;
    if (!body.empty() && body.front() == 'P') {
      out.dacl_protected = true;
      body.remove_prefix(1);
    }
    while (!body.empty()) {
      if (body.front() != '(') return base::fail(kBad);
      std::size_t close = body.find(')');
      if (close == std::string_view::npos) return base::fail(kBad);
      auto entry = parse_entry(body.substr(1, close - 1));
      if (!entry) return base::fail(kBad);
      out.dacl.push_back(std::move(*entry));
      body.remove_prefix(close + 1);
    }
  }
  return out;
}

std::string object_security_to_sddl(const ObjectSecurity& security) {
  std::string out;
  if (security.owner) out += "O:" + sid_to_string(*security.owner);
  if (security.group) out += "G:" + sid_to_string(*security.group);
  if (security.dacl_present) {
    out += "D:";
    if (security.dacl_protected) out += "P";
    for (const auto& entry : security.dacl) {
      out += entry.type == kAccessDeniedAceType ? "(D;" : "(A;";
      for (const auto& flag : kFlagCodes) {
        if (entry.flags & flag.mask) out += flag.text;
      }
      char mask[16];
      std::snprintf(mask, sizeof mask, ";0x%x;;;", entry.mask);
      out += mask;
      out += sid_to_string(entry.sid) + ")";
    }
  }
  return out;
}

}  // namespace quorvan::platform
