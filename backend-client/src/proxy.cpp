/*
 * Decides from the environment whether requests to a host go through an HTTP proxy, and through
 * which one. The proxy variables are read first, then the bypass list, and only after that is the
 * proxy value itself examined, so a malformed value causes no failure for a host the list exempts.
 * The value is split by string views over the variable's text into credentials, host and port,
 * each checked on its own. Failure messages name the variable but leave out its value, which may
 * hold a password.
 */
#include "backend_client/proxy.hpp"

#include <cstdlib>
#include <span>
#include <utility>

#include "base/hex.hpp"

namespace quorvan::backend_client {
namespace {

// Changes ASCII letters only, so a comparison does not depend on the process locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Variable {
  const char* name;
  std::string value;
};

// The first of the two spellings that is set to something.
std::optional<Variable> first_set(const EnvironmentLookup& lookup, const char* upper,
                                  const char* lower_case) {
  for (const char* name : {upper, lower_case}) {
    auto value = lookup(name);
    // An empty HTTPS_PROXY does not hide a filled https_proxy. The spelling found is kept so that
    // a failure can name it.
    if (value && !value->empty()) return Variable{name, std::move(*value)};
  }
  return std::nullopt;
}

// An entry matches its own name and every name under it; "*" matches every host.
bool no_proxy_matches(std::string_view list, std::string_view host) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = trimmed(list.substr(0, comma));
    // The list moves on before any test, so the `continue` below cannot loop on the same entry.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return true;
    // ".example.com" and "example.com" mean the same here: both also match example.com itself.
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (same_text(host, entry)) return true;
    // The suffix must start after a dot. For the entry "example.com", "api.example.com" has a dot
    // at index 15 - 11 - 1 = 3 and matches; "badexample.com" has 'd' at index 2 and does not. The
    // size test first keeps the subtraction from wrapping.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        same_text(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: "%4" is rejected here, while "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool ipv6_character(char c) {
  return hex_digit(c) >= 0 || c == ':' || c == '.';
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  // Five digits reach 99999 at most, so the sum cannot overflow before the range check.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<Proxy> parse_proxy(std::string_view text) {
  Proxy proxy;
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    text.remove_prefix(scheme_end + 3);
  }
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const auto path = text.find('/');
  if (path != std::string_view::npos && text.substr(path) != "/") return std::nullopt;
  std::string_view authority = text.substr(0, path);
  // The last '@' ends the credentials and the first ':' ends the user name, so a password may hold
  // both characters.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    // Decoding comes after the split, so an encoded "%40" in a password is not taken for a
    // delimiter.
    auto user = percent_decoded(userinfo.substr(0, colon));
    auto password = percent_decoded(colon == std::string_view::npos ? std::string_view{}
                                                                     : userinfo.substr(colon + 1));
    // An empty password is accepted, an empty user name is not: "user@host" encodes "user:".
    if (!user || !password || user->empty()) return std::nullopt;
    std::string pair = *user + ":" + *password;
    proxy.authorization =
        "Basic " + base::base64_encode(std::span(
                       reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:3128" gives the host "::1" and the port text "3128".
    proxy.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    for (const char c : proxy.host) {
      if (!ipv6_character(c)) return std::nullopt;
    }
  } else {
    // An IPv6 address without brackets is refused: its first colon is taken for the port's, and
    // the text after it still holds a colon, which is no digit.
    const auto colon = authority.find(':');
    proxy.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    for (const char c : proxy.host) {
      if (!name_character(c)) return std::nullopt;
    }
  }
  if (proxy.host.empty()) return std::nullopt;
  // Without a port in the text, proxy.port keeps its initial value.
  if (!port.empty()) {
    auto number = port_number(port);
    if (!number) return std::nullopt;
    proxy.port = *number;
  }
  return proxy;
}

}  // namespace

// There are three outcomes: a failure for an unusable value, a success holding nothing for a
// direct connection, and a success holding the proxy.
base::Result<std::optional<Proxy>> proxy_from_environment(std::string_view host,
                                                          const EnvironmentLookup& lookup) {
  const EnvironmentLookup process = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const EnvironmentLookup& read = lookup ? lookup : process;
  auto variable = first_set(read, "HTTPS_PROXY", "https_proxy");
  if (!variable) variable = first_set(read, "ALL_PROXY", "all_proxy");
  if (!variable) return std::optional<Proxy>();
  if (auto bypass = first_set(read, "NO_PROXY", "no_proxy");
      bypass && no_proxy_matches(bypass->value, host)) {
    return std::optional<Proxy>();
  }
  const std::string_view value = variable->value;
  // A value without a scheme, such as "proxy:3128", is taken as http.
  if (const auto scheme_end = value.find("://"); scheme_end != std::string_view::npos &&
                                                 !same_text(value.substr(0, scheme_end), "http")) {
    return base::fail(std::string(variable->name) +
                      " names a proxy scheme not available in this build (only http)");
  }
  auto proxy = parse_proxy(value);
  if (!proxy) {
    return base::fail(std::string(variable->name) + " is not an http://host:port proxy");
  }
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace quorvan::backend_client
