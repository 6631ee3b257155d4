#include "client_core/error_kinds.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "base/quoted.hpp"
#include "platform/security/crypto.hpp"
#include "route_rules/control_requests.hpp"

namespace quorvan::client_core {
namespace {

constexpr std::string_view kCannotCheckUpdates =
    "Quorvan can't check for updates right now. It will try again later.";
constexpr std::size_t kAccessMessageCharacters = 160;

// One code point from `text` at `i`, advancing `i`; a bad sequence gives U+FFFD and advances by
// one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 1) {
    ++i;
    return lead;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<std::uint8_t>(text[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// White space as trimming counts it: the ASCII blanks and the other Unicode spaces.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string token_debug(const std::array<std::uint8_t, 32>& token) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "TokenId(";
  for (std::size_t i = 0; i < 4; ++i) {
    out += kHex[token[i] >> 4];
    out += kHex[token[i] & 0xF];
  }
  return out + "..)";
}

struct RefusedCredentials {
  std::mutex mutex;
  std::deque<CredentialId> kept;
};

RefusedCredentials& refused_credentials() {
  static RefusedCredentials refused;
  return refused;
}

}  // namespace

std::array<std::uint8_t, 32> token_identity(std::string_view access_token) {
  const auto digest = platform::sha256(access_token);
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

std::string CredentialId::debug() const {
  return "CredentialId { acquisition: " + std::to_string(acquisition) +
         ", login: " + std::to_string(login) + ", token: " + token_debug(token) + " }";
}

std::string_view server_of(const CredentialSlot& slot) {
  return std::holds_alternative<AccountSignInSlot>(slot) ? kAccountService : kRoutingService;
}

std::string V1AccessRejected::debug() const {
  return "V1AccessRejected { message: " + base::quoted(message_) + ", token: " +
         (token_ ? "Some(" + token_debug(*token_) + ")" : std::string("None")) + ", credential: " +
         (credential_ ? "Some(" + credential_->debug() + ")" : std::string("None")) + " }";
}

void remember_refused_credential(const CredentialId& credential) {
  auto& refused = refused_credentials();
  std::lock_guard lock(refused.mutex);
  if (std::find(refused.kept.begin(), refused.kept.end(), credential) != refused.kept.end()) return;
  refused.kept.push_back(credential);
  while (refused.kept.size() > kRefusedCredentialsKept) refused.kept.pop_front();
}

bool credential_was_refused(const CredentialId& credential) {
  auto& refused = refused_credentials();
  std::lock_guard lock(refused.mutex);
  return std::find(refused.kept.begin(), refused.kept.end(), credential) != refused.kept.end();
}

std::string CredentialRetired::display() const {
  return "this request belongs to an Quorvan sign-in or routing access that has ended";
}

std::string HttpStatusError::display() const {
  std::string_view reason = route_rules::http_reason_phrase(status_);
  if (reason.empty()) reason = "Unknown";
  return std::string("HTTP status ") + (status_ >= 500 ? "server" : "client") + " error (" +
         std::to_string(status_) + " " + std::string(reason) + ") for url (" + url_ + ")";
}

std::string AuthStep::display() const {
  std::string out = "Gen2 server authentication refused at " + operation_;
  if (native_ && native_->windows_error) {
    out += " (native " + std::to_string(*native_->windows_error) + ")";
  }
  return out;
}

std::string AuthStep::debug() const {
  return "AuthStep { operation: " + base::quoted(operation_) +
         ", native: " + (native_ ? "Some(" + native_->debug() + ")" : std::string("None")) + " }";
}

std::string Unsubmitted::debug() const {
  return "Unsubmitted(" + std::visit([](const auto& c) { return c.debug(); }, cause_) + ")";
}

std::string UpdaterMessage::debug() const { return "UpdaterMessage(" + base::quoted(text_) + ")"; }

std::string StopPending::display() const {
  return "Quorvan is still stopping a connection that was starting; it stops              as soon "
         "as the route service answers (Disconnect again to check)";
}

AccessDenied AccessDenied::from_reply(std::uint16_t status, std::string_view body) {
  std::u32string characters;
  for (std::size_t i = 0; i < body.size();) characters.push_back(next_code_point(body, i));
  std::size_t first = 0;
  std::size_t last = characters.size();
  while (first < last && is_white_space(characters[first])) ++first;
  while (last > first && is_white_space(characters[last - 1])) --last;
  last = std::min(last, first + kAccessMessageCharacters);
  std::string message;
  for (std::size_t k = first; k < last; ++k) {
    if (!is_control(characters[k])) append_utf8(message, characters[k]);
  }
  return AccessDenied(status, std::move(message));
}

std::string AccessDenied::display() const {
  if (status_ == 401) return "Quorvan sign-in is no longer valid; sign in again";
  return "Quorvan refused access (" + std::to_string(status_) + "): " + message_;
}

std::string AccessDenied::debug() const {
  return "AccessDenied { status: " + std::to_string(status_) +
         ", message: " + base::quoted(message_) + " }";
}

std::string ApiUnreachable::debug() const { return "ApiUnreachable(" + base::quoted(text_) + ")"; }

std::string UpdaterStopped::display() const { return std::string(kCannotCheckUpdates); }
std::string UpdaterUnavailable::display() const { return std::string(kCannotCheckUpdates); }

bool is_old_service_conflict(std::string_view text) {
  constexpr std::string_view kPhrases[] = {
      "Private Beta needs V0.3 stopped",   "Private Beta will not arm while a V0.3",
      "Private Beta stopped because a V0.3", "V0.3 (QuorvanRoute) is not stopped",
      "incompatible V1 driver",            "V1 WFP driver/policy open failed",
  };
  for (std::string_view phrase : kPhrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace quorvan::client_core
