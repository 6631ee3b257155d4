/*
 * Checks that a refusal body from the control plane reaches the user only as one of a fixed list
 * of texts. White space around the body is trimmed first, then the rest must match exactly, letter
 * case and inner spaces included. Anything else becomes the same general refusal.
 */
#include "route_rules/refusal_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::route_rules {
namespace {

TEST(ControlPlaneRefusalText, OnlyAKnownTextTrimmedOfWhiteSpaceComesThrough) {
  struct Case {
    const char* name;
    std::string body;
    std::string_view expected;
  };
  // Trimming covers Unicode spaces, here the UTF-8 bytes of U+00A0 and U+3000. A lone C2 or FF
  // byte is not white space, so it stays and spoils the match.
  const Case cases[] = {
      {"known text", "that exit is at capacity", "that exit is at capacity"},
      {"leading spaces and a trailing line break", "   that exit is at capacity\r\n",
       "that exit is at capacity"},
      {"the last of the list", "route set authority expired or revoked; reconnect",
       "route set authority expired or revoked; reconnect"},
      {"no-break and ideographic spaces around it", "\xC2\xA0no better same-exit path\xE3\x80\x80",
       "no better same-exit path"},
      {"capital first letter", "That exit is at capacity", "request refused"},
      {"inner change", "that exit is  at capacity", "request refused"},
      {"empty", "", "request refused"},
      {"only white space", " \t\n", "request refused"},
      {"not UTF-8 before the text", "\xC2that exit is at capacity", "request refused"},
      {"not UTF-8 after the text", "that exit is at capacity\xFF", "request refused"},
      {"unknown text", "backend on fire", "request refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_plane_refusal_text(c.body), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvan::route_rules
