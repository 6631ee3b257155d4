// The credential record from standard input: only a pipe is read, one frame of 1 to 32,768
// bytes followed by the end of the stream, and every other input is refused as Authorization.

#include "quorvan_enrollment/enrollment/credential_input.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using platform::StandardInputKind;

std::array<std::uint8_t, 32> private_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

std::string record() {
  auto public_key = platform::x25519_public_key(private_key());
  EXPECT_TRUE(public_key.ok());
  return R"({"schema":1,"account":"acct_0123456789abcdef0123456789abcdef",)"
         R"("installation_public_key":")" +
         base::base64_encode(public_key.value()) + R"(","installation_private_key":")" +
         base::base64_encode(private_key()) +
         R"(","bearer":"bearer-token","connect_assertion":"assertion"})";
}

std::string frame(std::uint32_t length, std::string_view body) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(length >> (8 * i) & 0xFF);
  out += body;
  return out;
}

// A pipe's contents handed out in reads of at most `chunk` bytes, counting what was asked for.
struct ScriptedInput {
  std::string bytes;
  std::size_t chunk = 7;
  std::size_t offset = 0;
  std::size_t reads = 0;
  bool fail_at_end = false;

  InputRead reader() {
    return [this](std::span<std::uint8_t> buffer) -> base::Result<std::size_t, platform::IoError> {
      ++reads;
      if (offset == bytes.size() && fail_at_end) return base::fail(platform::IoError::windows(109));
      const std::size_t n = std::min({buffer.size(), chunk, bytes.size() - offset});
      std::copy_n(bytes.data() + offset, n, buffer.data());
      offset += n;
      return n;
    };
  }
};

TEST(CredentialInput, OneFrameOnAPipeIsTheCredential) {
  ScriptedInput input{frame(static_cast<std::uint32_t>(record().size()), record())};
  auto credential = read_credential_frame(StandardInputKind::pipe, input.reader());
  ASSERT_TRUE(credential.ok());
  EXPECT_EQ(credential->private_key(), private_key());
  EXPECT_EQ(input.offset, input.bytes.size());
}

TEST(CredentialInput, EveryOtherInputIsRefused) {
  const std::string body = record();
  const auto length = static_cast<std::uint32_t>(body.size());
  struct Case {
    const char* name;
    StandardInputKind kind;
    std::string bytes;
    bool fail_at_end;
    std::size_t max_offset;  // how far the reader may have read before refusing
  };
  const std::vector<Case> cases = {
      {"a file", StandardInputKind::disk_file, frame(length, body), false, 0},
      {"a console", StandardInputKind::console, frame(length, body), false, 0},
      {"a character device", StandardInputKind::character_device, frame(length, body), false, 0},
      {"no handle", StandardInputKind::none, frame(length, body), false, 0},
      {"length zero", StandardInputKind::pipe, frame(0, body), false, 4},
      {"length 32,769", StandardInputKind::pipe, frame(32769, std::string(32769, ' ')), false, 4},
      {"a short length", StandardInputKind::pipe, std::string("\x10\x00", 2), false, 2},
      {"a body that ends early", StandardInputKind::pipe, frame(length + 1, body), false,
       4 + body.size()},
      {"one byte more", StandardInputKind::pipe, frame(length, body) + "x", false,
       4 + body.size() + 1},
      {"a read error at the end", StandardInputKind::pipe, frame(length, body), true,
       4 + body.size()},
      {"not a credential record", StandardInputKind::pipe, frame(2, "{}"), false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput input{c.bytes};
    input.fail_at_end = c.fail_at_end;
    auto credential = read_credential_frame(c.kind, input.reader());
    ASSERT_FALSE(credential.ok());
    EXPECT_EQ(credential.error(), MigrationError::plain(MigrationError::Variant::Authorization));
    EXPECT_LE(input.offset, c.max_offset);
    if (c.max_offset == 0) {
      EXPECT_EQ(input.reads, 0u);
    }
  }
}

TEST(CredentialInput, LengthOfExactly32768IsRead) {
  // Read whole and then checked as a record: the frame itself is accepted.
  ScriptedInput input{frame(32768, std::string(32768, ' '))};
  input.chunk = 4096;
  (void)read_credential_frame(StandardInputKind::pipe, input.reader());
  EXPECT_EQ(input.offset, input.bytes.size());
  // The body, then the one read that must find the end of the stream.
  EXPECT_EQ(input.reads, 1u + 8u + 1u);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
