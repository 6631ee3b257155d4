/*
 * Removes private details from free text and masks account e-mails for display.
 * redact_private_text chains four passes, each taking the previous one's output: secrets, e-mails,
 * long identifiers, then network addresses. Each pass copies what it does not recognise and puts a
 * fixed marker in place of what it does. mask_account_email is separate: it keeps the first
 * character of each masked part, so the owner can still recognise the address.
 */
#include "client_core/redaction.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <optional>

#include "client_core/unicode_text.hpp"

namespace quorvan::client_core {

namespace {

// These words, standing alone, hide the word after them, whereas kSecretKeys are matched as the
// key in "key=value" or "key:value".
constexpr std::array<std::string_view, 5> kSecretWords = {"token", "secret", "bearer", "password",
                                                          "authorization"};
constexpr std::array<std::string_view, 4> kSecretKeys = {"password", "secret", "token",
                                                         "authorization"};

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_word_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_';
}
bool is_hex_letter(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool listed(std::string_view word, auto const& list) {
  for (std::string_view entry : list) {
    if (word == entry) return true;
  }
  return false;
}

// Ignores punctuation and quotes around the key, then wants a listed name alone or after an
// underscore: "access_token" matches, "mytoken" does not.
bool secret_key(std::string_view before_separator) {
  std::size_t begin = 0;
  std::size_t end = before_separator.size();
  while (begin < end && !is_word_char(before_separator[begin])) ++begin;
  while (end > begin && !is_word_char(before_separator[end - 1])) --end;
  const std::string key = fold(before_separator.substr(begin, end - begin));
  for (std::string_view name : kSecretKeys) {
    if (key == name) return true;
    if (key.size() > name.size() && key.ends_with(name) &&
        key[key.size() - name.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

// A key word hides the word after it; a key with its value in one word loses the value.
std::string hide_secret_words(std::string_view text) {
  std::string out;
  bool hide_next = false;
  std::size_t at = 0;
  auto copy_white_space = [&] {
    while (at < text.size()) {
      const std::size_t length = unicode_white_space_at(text, at);
      if (length == 0) break;
      out.append(text.substr(at, length));
      at += length;
    }
  };
  copy_white_space();
  while (at < text.size()) {
    const std::size_t start = at;
    while (at < text.size() && unicode_white_space_at(text, at) == 0) ++at;
    const std::string_view word = text.substr(start, at - start);
    const std::string folded = fold(word);
    // "bearer" is let through so that hiding carries on to the next word. In "Authorization:
    // Bearer abc" the first word sets hide_next, "Bearer" is copied and sets it again, and "abc"
    // is hidden.
    if (hide_next && folded != "bearer") {
      out += kSecretHidden;
      hide_next = false;
    } else if (!hide_next && word.size() >= 3 && folded.starts_with("eyj") &&
               word.find('.') != std::string_view::npos) {
      out += kSecretHidden;  // a signed token in its compact form
    } else {
      std::size_t separator = word.find('=');
      if (separator == std::string_view::npos) separator = word.find(':');
      // A separator at the very end has no value in this word; such a word goes to the branch
      // below, which can hide the next one.
      if (separator != std::string_view::npos && separator + 1 < word.size() &&
          secret_key(word.substr(0, separator))) {
        out.append(word.substr(0, separator));
        out += kKeyedSecretHidden;
        hide_next = false;
      } else {
        out.append(word);
        // Trailing separators are dropped so that "token:" and "token" are treated alike.
        std::string_view bare = folded;
        while (!bare.empty() && (bare.back() == '=' || bare.back() == ':')) bare.remove_suffix(1);
        hide_next = listed(bare, kSecretWords);
      }
    }
    copy_white_space();
  }
  return out;
}

bool local_part_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool domain_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '-';
}

std::string hide_emails(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // input up to here is in `out`
  std::size_t floor = 0;   // a local part never reaches back before this
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t local = at;
    while (local > floor && local_part_char(text[local - 1])) --local;
    std::size_t end = at + 1;
    while (end < text.size() && domain_char(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const std::size_t last_dot = domain.rfind('.');
    const bool usable = local < at && !domain.empty() && domain.front() != '.' &&
                        last_dot != std::string_view::npos && domain.size() - last_dot - 1 >= 2;
    floor = at + 1;
    if (!usable) continue;
    out.append(text.substr(copied, local - copied));
    out += kEmailHidden;
    copied = end;
    // Keeps the next local part from reaching into text already replaced, which would put `local`
    // before `copied` and make the length of the next copy wrap around.
    floor = end;
    at = end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

bool identifier_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '-';
}

// Works on unbroken runs of letters, digits, '_' and '-', so a 36-character UUID is judged as one
// run.
std::string hide_long_identifiers(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!identifier_char(text[at])) {
      out += text[at++];
      continue;
    }
    const std::size_t start = at;
    bool digit = false;
    while (at < text.size() && identifier_char(text[at])) digit |= is_digit(text[at++]);
    const std::size_t length = at - start;
    // A digit lowers the bound to 24, while letters alone must reach 40, which spares long
    // ordinary words: 30 letters stay, 30 characters with a digit go.
    if ((length >= 24 && digit) || length >= 40) {
      out += kIdHidden;
    } else {
      out.append(text.substr(start, length));
    }
  }
  return out;
}

// Wants exactly four parts of one to three digits, each at most 255. A fourth digit in a part is
// left unread and then fails the test for a dot.
bool ipv4_dotted(std::string_view text) {
  if (text.size() > 15) return false;
  int parts = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && is_digit(text[at]) && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    if (at == start || value > 255) return false;
    ++parts;
    if (at == text.size()) break;
    if (text[at] != '.' || parts == 4) return false;
    ++at;
  }
  return parts == 4;
}

bool ipv6_text(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  unsigned char bytes[16];
  return ::inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

bool address_run(std::string_view run) {
  if (ipv4_dotted(run)) return true;
  const std::size_t colon = run.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (ipv6_text(run)) return true;
  const std::string_view port = run.substr(colon + 1);
  if (port.empty()) return false;
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return ipv4_dotted(run.substr(0, colon));
}

bool address_char(char c) {
  return is_digit(c) || is_hex_letter(c) || c == ':' || c == '.';
}

std::string hide_addresses(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '[') {
      const std::size_t close = text.find(']', at + 1);
      if (close != std::string_view::npos) {
        std::string_view inner = text.substr(at + 1, close - at - 1);
        // The zone is cut off for the test only; in "[fe80::1%eth0]:443" the brackets, zone and
        // port all go with the address.
        inner = inner.substr(0, inner.find('%'));
        if (ipv6_text(inner)) {
          std::size_t end = close + 1;
          if (end + 1 < text.size() && text[end] == ':' && is_digit(text[end + 1])) {
            ++end;
            while (end < text.size() && is_digit(text[end])) ++end;
          }
          out += kAddressHidden;
          at = end;
          continue;
        }
      }
      out += c;
      ++at;
      continue;
    }
    // An address cannot begin in the middle of a word, so the "1" in "v1" starts no run.
    if (!address_char(c) || (at > 0 && is_word_char(text[at - 1]))) {
      out += c;
      ++at;
      continue;
    }
    const std::size_t start = at;
    std::size_t raw_end = at;
    while (raw_end < text.size() && address_char(text[raw_end])) ++raw_end;
    std::size_t end = raw_end;
    while (end > start && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
    const bool bounded = end == text.size() || !is_word_char(text[end]);
    if (!bounded || end == start || !address_run(text.substr(start, end - start))) {
      out.append(text.substr(start, raw_end - start));
      at = raw_end;
      continue;
    }
    // A zone after the address goes with it.
    if (end == raw_end && end < text.size() && text[end] == '%') {
      ++end;
      while (end < text.size() && is_word_char(text[end])) ++end;
    }
    out += kAddressHidden;
    at = end;
  }
  return out;
}

}  // namespace

// The order matters. Secrets are found by whole words, so that pass needs the text intact, and
// e-mails go before identifiers so that a long local part is hidden together with its domain.
std::string redact_private_text(std::string_view text) {
  return hide_addresses(hide_long_identifiers(hide_emails(hide_secret_words(text))));
}

// Keeps the first UTF-8 character whole, not just its first byte. The bullets are a fixed string,
// so the result does not show how long the text was, and empty text gives bullets alone.
std::string mask_text_part(std::string_view text) {
  if (text.empty()) return std::string(kMaskBullets);
  std::size_t length = 1;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  // The minimum covers a text that ends inside its first character.
  return std::string(text.substr(0, std::min(length, text.size()))) + std::string(kMaskBullets);
}

std::string mask_account_email(std::string_view text) {
  const std::string trimmed = trim_unicode_white_space(text);
  const std::size_t at = trimmed.rfind('@');
  if (at == std::string::npos) return mask_text_part(trimmed);
  const std::string_view local = std::string_view(trimmed).substr(0, at);
  const std::string_view domain = std::string_view(trimmed).substr(at + 1);
  const std::size_t dot = domain.rfind('.');
  // With no dot, or nothing after the last one, there is no label to show, so the whole domain is
  // masked.
  if (dot == std::string_view::npos || dot + 1 == domain.size()) {
    return mask_text_part(local) + "@" + mask_text_part(domain);
  }
  return mask_text_part(local) + "@" + mask_text_part(domain.substr(0, dot)) + "." +
         std::string(domain.substr(dot + 1));
}

}  // namespace quorvan::client_core
