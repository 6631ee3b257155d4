#include "quorvan_enrollment/client/client_transaction.hpp"

#include <charconv>
#include <tuple>

#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using base::fail;
using Variant = MigrationError::Variant;

MigrationError binding() {
  return MigrationError::Binding;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && lower_hex(text);
}

base::Status check_file_scope(const std::map<std::string, std::string>& files) {
  if (files.size() != 2 || !files.contains("Quorvan.exe") || !files.contains("QuorvanClient.exe")) {
    return base::fail("client transaction file scope");
  }
  for (const auto& [name, digest] : files) {
    if (!lower_hex(digest, 64)) return base::fail("client transaction hash shape");
  }
  return {};
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    out.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text = text.substr(dot + 1);
  }
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers (they have no leading
// zeros, so a longer one is larger); others compare bytewise.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Decodes one UTF-8 sequence at `at`; none for an invalid one.
std::optional<char32_t> decode(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++at;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 3;
    cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + n >= text.size()) return std::nullopt;
  for (std::size_t i = 1; i <= n; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  at += n + 1;
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<std::string_view> trimmed_utf8(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    auto cp = decode(text, at);
    if (!cp) return std::nullopt;
    if (!unicode_space(*cp)) {
      if (first == text.size()) first = start;
      last = at;
    }
  }
  if (first == text.size()) return std::string_view{};
  return text.substr(first, last - first);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (!migration::is_semantic_version(text)) return std::nullopt;
  SemanticVersion v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = split_dots(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  const auto parts = split_dots(core);
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // A version without a pre-release ranks above the same version with one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (auto c = a.pre_release.size() <=> b.pre_release.size(); c != 0) return c;
  return a.build.compare(b.build) <=> 0;
}

base::Result<SemanticVersion> read_semantic_version(std::string_view text) {
  auto version = parse_semantic_version(text);
  if (!version) return base::fail("invalid semantic version \"" + std::string(text) + "\"");
  return *version;
}

base::Result<SemanticVersion> check_client_transaction(const migration::ClientTransaction& receipt,
                                                       std::string_view marker) {
  const bool committed = receipt.phase == "committed";
  if (receipt.schema != 1 ||
      !(committed || receipt.phase == "prepared" || receipt.phase == "rolled_back")) {
    return base::fail("client transaction schema/phase");
  }
  if (!lower_hex(receipt.backup_id, 32)) return base::fail("client backup identity");
  auto old_version = read_semantic_version(receipt.old_version);
  if (!old_version.ok()) return base::fail(old_version.error());
  auto version = read_semantic_version(receipt.version);
  if (!version.ok()) return base::fail(version.error());
  auto marked = read_semantic_version(marker);
  if (!marked.ok()) return base::fail(marked.error());
  if (compare_versions(version.value(), old_version.value()) <= 0) {
    return base::fail("client transaction version ordering");
  }
  if (auto scope = check_file_scope(receipt.old); !scope.ok()) return base::fail(scope.error());
  if (auto scope = check_file_scope(receipt.next); !scope.ok()) return base::fail(scope.error());
  if (committed) {
    if (marked.value() != version.value() && marked.value() != old_version.value()) {
      return base::fail("client marker/commit mismatch");
    }
    return version;
  }
  if (marked.value() != old_version.value()) {
    return base::fail("prepared rollback cannot cross committed version");
  }
  return old_version;
}

Outcome<Digest32> parse_lower_hex_digest(std::string_view text) {
  if (text.size() != 64 || !lower_hex(text)) return fail(binding());
  Digest32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
  }
  return out;
}

Outcome<ClientDigests> client_digests_of(const std::map<std::string, std::string>& files) {
  const auto launcher = files.find("Quorvan.exe");
  const auto client = files.find("QuorvanClient.exe");
  if (launcher == files.end() || client == files.end()) return fail(binding());
  auto a = parse_lower_hex_digest(launcher->second);
  if (!a) return fail(a.error());
  auto b = parse_lower_hex_digest(client->second);
  if (!b) return fail(b.error());
  return ClientDigests{*a, *b, true};
}

Outcome<ClientDigests> evaluate_client_transaction(std::string_view release_version,
                                                   const ClientDigests& release,
                                                   const Digest32& baseline,
                                                   std::string_view version_file,
                                                   std::optional<std::string_view> transaction) {
  const auto released = parse_semantic_version(release_version);
  if (!released) return fail(binding());
  const auto text = trimmed_utf8(version_file);
  if (!text) return fail(binding());
  const auto installed = parse_semantic_version(*text);
  if (!installed) return fail(binding());
  if (!transaction) {
    if (*installed != *released) return fail(binding());
    return ClientDigests{release.launcher, release.client, false};
  }
  auto record = migration::read_client_transaction(*transaction);
  if (!record) return fail(record.error());
  // The receipt's own rules are the updater's; the install record adds the baseline and the
  // release the update started from.
  auto judged = check_client_transaction(*record, *text);
  if (!judged.ok()) return fail(binding());
  auto recorded_baseline = parse_lower_hex_digest(record->baseline_sha256);
  if (!recorded_baseline) return fail(recorded_baseline.error());
  if (*recorded_baseline != baseline) return fail(binding());
  const auto old_version = parse_semantic_version(record->old_version);
  if (!old_version || compare_versions(*old_version, *released) < 0) return fail(binding());
  auto old_files = client_digests_of(record->old);
  if (!old_files) return fail(old_files.error());
  auto next_files = client_digests_of(record->next);
  if (!next_files) return fail(next_files.error());
  if (record->phase == "prepared") return fail(MigrationError::plain(Variant::PendingOperation));
  if (record->phase == "rolled_back") return *old_files;
  return *next_files;
}

}  // namespace quorvan::quorvan_enrollment
