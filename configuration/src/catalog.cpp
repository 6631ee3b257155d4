/*
 * Decides whether process matchers are acceptable and whether a scanned process satisfies one.
 * validate_process_matcher holds the rules for a single matcher, the list check adds the count,
 * duplicate and distinct-name limits, and matching runs the single-matcher rules again before
 * comparing anything. Names, paths and tokens are compared with ASCII case folded, while the
 * digest is taken over the matchers as spelled. Nothing here keeps state between calls.
 */
#include "v1_data_plane/catalog.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/hex.hpp"
#include "base/json/writer.hpp"
#include "platform/security/crypto.hpp"
#include "v1_data_plane/exe_name.hpp"

namespace quorvan::v1_data_plane {

namespace {

constexpr std::size_t kMaxMatchers = 16;
constexpr std::size_t kMaxDistinctExecutables = 8;
constexpr std::size_t kMaxTokens = 8;
constexpr std::size_t kMaxTokenBytes = 128;
constexpr std::size_t kMaxPublisherBytes = 128;
constexpr std::size_t kMaxPathBytes = 260;
constexpr std::string_view kProductPrefix = "quorvan";

// Entries in this list and the next must stay lower case, since a name is lowered before the exact
// comparison and could never equal an entry with a capital.
constexpr std::array<std::string_view, 8> kSystemExecutables = {
    "smss.exe",    "lsass.exe",    "csrss.exe",    "svchost.exe",
    "wininit.exe", "winlogon.exe", "services.exe", "explorer.exe",
};

constexpr std::array<std::string_view, 15> kSharedHosts = {
    "java.exe",    "javaw.exe",    "python.exe",     "pythonw.exe", "node.exe",
    "dotnet.exe",  "rundll32.exe", "powershell.exe", "cmd.exe",     "pwsh.exe",
    "wscript.exe", "cscript.exe",  "mshta.exe",      "conhost.exe", "dllhost.exe",
};

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view lowered) {
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

bool is_shared_host(std::string_view executable) {
  return listed(kSharedHosts, lower_ascii(executable));
}

// Decodes the next UTF-8 code point; nothing for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // `at` must lie inside the text, as the lead byte is read unchecked; it moves only when a code
  // point is returned.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this many bytes. A longer spelling of a smaller value, such as
  // C0 80 for zero, falls below it and is refused.
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // Surrogates and values past the last code point have no valid UTF-8 form, so F4 90 80 80, which
  // decodes to 0x110000, is refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  at += length;
  return value;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A text that is at most `max_bytes` long, not blank and printable. Bytes that are not UTF-8 have
// no code point to judge and are refused as not printable.
bool acceptable_text(std::string_view text, std::size_t max_bytes) {
  // The limit counts bytes, not characters: 43 three-byte characters make 129 bytes and exceed a
  // limit of 128.
  if (text.size() > max_bytes) return false;
  // Starting from true refuses empty text as well, because the loop never runs for it.
  bool blank = true;
  std::size_t at = 0;
  while (at < text.size()) {
    std::optional<char32_t> c = next_code_point(text, at);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
    if (!is_unicode_space(*c)) blank = false;
  }
  return !blank;
}

base::Status check_tokens(const std::vector<std::string>& tokens) {
  if (tokens.size() > kMaxTokens) return base::fail("too many command-line tokens");
  for (const std::string& token : tokens) {
    if (!acceptable_text(token, kMaxTokenBytes)) {
      return base::fail("command-line tokens must be 1-128 printable characters");
    }
  }
  return {};
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

base::Status validate_process_matcher(const ProcessMatcher& matcher) {
  if (!is_exe_basename(matcher.executable)) {
    return base::fail("matcher executable must be a Windows .exe basename");
  }
  std::string lowered = lower_ascii(matcher.executable);
  if (lowered.size() >= kProductPrefix.size() && lowered.starts_with(kProductPrefix)) {
    return base::fail("Quorvan executables cannot be routed");
  }
  if (listed(kSystemExecutables, lowered)) {
    return base::fail("Windows system executables cannot be routed");
  }
  if (auto status = check_tokens(matcher.command_line_contains); !status) return status;
  if (auto status = check_tokens(matcher.command_line_excludes); !status) return status;
  // An absent constraint is fine but a present, empty one is refused: empty text is contained in
  // every path and would constrain nothing.
  if (matcher.path_contains && !acceptable_text(*matcher.path_contains, kMaxPathBytes)) {
    return base::fail("path constraint must be 1-260 printable characters");
  }
  if (matcher.publisher && !acceptable_text(*matcher.publisher, kMaxPublisherBytes)) {
    return base::fail("publisher must be 1-128 printable characters");
  }
  if (matcher.parent_executable && !is_exe_basename(*matcher.parent_executable)) {
    return base::fail("parent must be a Windows .exe basename");
  }
  // A publisher, a parent or excluded tokens do not lift this refusal; only a path or a required
  // token counts as narrowing a shared host.
  if (listed(kSharedHosts, lowered) && !matcher.path_contains &&
      matcher.command_line_contains.empty()) {
    return base::fail(matcher.executable +
                      " hosts many programs; add a command-line or path constraint");
  }
  return {};
}

base::Status validate_process_matchers(std::span<const ProcessMatcher> matchers) {
  if (matchers.empty() || matchers.size() > kMaxMatchers) {
    return base::fail("provide between 1 and 16 process matchers");
  }
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    if (auto status = validate_process_matcher(matchers[i]); !status) return status;
    for (std::size_t j = 0; j < i; ++j) {
      if (matchers[j] == matchers[i]) return base::fail("duplicate process matcher");
    }
  }
  if (collect_distinct_executables(matchers).size() > kMaxDistinctExecutables) {
    return base::fail("at most 8 distinct executables per application");
  }
  return {};
}

// verify_approved_configuration compares this result with the catalogue's own list, so a change of
// order or spelling here would make configurations that now verify fail.
std::vector<std::string> collect_distinct_executables(std::span<const ProcessMatcher> matchers) {
  std::vector<std::string> distinct;
  for (const ProcessMatcher& matcher : matchers) {
    bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const std::string& name) {
      return equal_ignoring_ascii_case(name, matcher.executable);
    });
    if (!seen) distinct.push_back(matcher.executable);
  }
  return distinct;
}

// Without full support the name, text and count rules are not applied and an empty list passes,
// which is why verification runs validate_process_matchers first.
base::Status check_matchers_for_driver(std::span<const ProcessMatcher> matchers,
                                       bool full_matcher_support) {
  if (full_matcher_support) return validate_process_matchers(matchers);
  for (const ProcessMatcher& matcher : matchers) {
    if (!matcher.command_line_contains.empty() || !matcher.command_line_excludes.empty() ||
        matcher.parent_executable) {
      return base::fail(matcher.executable +
                        " is identified by its command line or parent process, which the "
                        "path-scoped development WFP driver cannot enforce; refusing to route it");
    }
    // Command-line constraints have been refused by now, leaving the path as the one thing that
    // can narrow a shared host.
    if (is_shared_host(matcher.executable) && !matcher.path_contains) {
      return base::fail(matcher.executable +
                        " is a shared runtime; only a dedicated installation path can be routed");
    }
  }
  return {};
}

// The length stays the same and UTF-8 text survives, because the bytes of multi-byte characters
// all lie above 0x7F. C:/Games/App.exe becomes c:\games\app.exe; dot segments are not resolved.
std::string normalize_windows_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = c == '/' ? '\\' : lower_ascii(c);
  return out;
}

// Matcher order, key order and spelling all enter the digest, so changing any of them here gives a
// different digest for the same matchers. Empty lists and absent texts write no key: a matcher
// with only the executable a.exe yields [{"executable":"a.exe"}].
std::string digest_process_matchers(std::span<const ProcessMatcher> matchers) {
  base::json::Writer writer;
  auto strings = [&](std::string_view key, const std::vector<std::string>& list) {
    if (list.empty()) return;
    writer.key(key);
    writer.begin_array();
    for (const std::string& item : list) writer.string(item);
    writer.end_array();
  };
  auto optional = [&](std::string_view key, const std::optional<std::string>& text) {
    if (!text) return;
    writer.key(key);
    writer.string(*text);
  };
  writer.begin_array();
  for (const ProcessMatcher& matcher : matchers) {
    writer.begin_object();
    writer.key("executable");
    writer.string(matcher.executable);
    strings("command_line_contains", matcher.command_line_contains);
    strings("command_line_excludes", matcher.command_line_excludes);
    optional("path_contains", matcher.path_contains);
    optional("publisher", matcher.publisher);
    optional("parent_executable", matcher.parent_executable);
    writer.end_object();
  }
  writer.end_array();

  return base::hex_encode(platform::sha256(writer.text()));
}

bool match_process_matcher(const ProcessMatcher& matcher, const ScannedProcess& process) {
  if (!validate_process_matcher(matcher)) return false;
  if (!equal_ignoring_ascii_case(process.executable, matcher.executable)) return false;
  if (matcher.path_contains && !contains(normalize_windows_path(process.path),
                                         normalize_windows_path(*matcher.path_contains))) {
    return false;
  }
  // Missing facts count against the process: one with no recorded publisher fails a matcher that
  // names one, and the parent below works the same way.
  if (matcher.publisher &&
      !(process.publisher && equal_ignoring_ascii_case(*process.publisher, *matcher.publisher))) {
    return false;
  }
  if (matcher.parent_executable &&
      !(process.parent_executable &&
        equal_ignoring_ascii_case(*process.parent_executable, *matcher.parent_executable))) {
    return false;
  }
  // Without token rules the command line is not consulted, so a process with none recorded can
  // still match.
  if (matcher.command_line_contains.empty() && matcher.command_line_excludes.empty()) return true;
  // Excluded tokens alone also need a known command line, since their absence cannot be shown
  // without it.
  if (!process.command_line) return false;
  std::string command_line = lower_ascii(*process.command_line);
  // Every required token must appear and no excluded one may. With -game required and -editor
  // excluded, App.exe -Game -Editor passes this loop and fails the next.
  for (const std::string& token : matcher.command_line_contains) {
    if (!contains(command_line, lower_ascii(token))) return false;
  }
  for (const std::string& token : matcher.command_line_excludes) {
    if (contains(command_line, lower_ascii(token))) return false;
  }
  return true;
}

}  // namespace quorvan::v1_data_plane
