#pragma once

// Private data hidden from every text the client shows or copies for diagnostics: secrets after
// their key words, e-mail addresses, long identifiers and IP addresses; and the account's e-mail
// address as the account page prints it.

#include <string>
#include <string_view>

namespace quorvan::client_core {

inline constexpr std::string_view kSecretHidden = "[secret hidden]";
inline constexpr std::string_view kKeyedSecretHidden = "=[secret hidden]";
inline constexpr std::string_view kEmailHidden = "[email hidden]";
inline constexpr std::string_view kIdHidden = "[id hidden]";
inline constexpr std::string_view kAddressHidden = "[address hidden]";
inline constexpr std::string_view kMaskBullets = "\u2022\u2022\u2022";

// Characters that are not replaced stay exactly as they were, white space included.
std::string redact_private_text(std::string_view text);
// The first character followed by three bullets, or the bullets alone for an empty text.
std::string mask_text_part(std::string_view text);
std::string mask_account_email(std::string_view text);

}  // namespace quorvan::client_core
