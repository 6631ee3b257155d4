#include "v1_gen2_control/request_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/little_endian.hpp"
#include "testing/processes/pipe_client_process.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_gen2_control/request_pipe_io.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;
namespace pl = platform;

pl::Deadline soon(std::chrono::milliseconds ms = 5000ms) {
  return std::chrono::steady_clock::now() + ms;
}

pl::Sid sid(std::string_view text) {
  auto parsed = pl::sid_from_string(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : pl::Sid{};
}

std::vector<std::uint8_t> frame(std::uint32_t length, std::size_t body_bytes) {
  std::vector<std::uint8_t> out(4 + body_bytes, 0x61);
  base::store_le<std::uint32_t>(out.data(), length);
  return out;
}

TEST(RequestPipe, ThePerServiceSidFollowsFromTheServiceName) {
  // SHA-1 of "QUORVANGEN2ROUTESERVICE" in UTF-16LE is 5cd80b30 09517e8d 3cb5e4b8 5bab4525
  // 2a9cdb31; the words are read little-endian.
  EXPECT_EQ(route_service_sid_text(),
            "S-1-5-80-806082652-2373865737-3101996348-625322843-836475946");
  EXPECT_EQ(route_service_sid().size(), 32u);
  auto descriptor = service_match_descriptor();
  ASSERT_EQ(descriptor.size(), 68u);
  EXPECT_TRUE(std::equal(descriptor.begin() + 36, descriptor.end(), route_service_sid().begin()));
}

TEST(RequestPipe, TheMatchDescriptorGrantsMaskOneToTheSidAlone) {
  auto user = sid("S-1-5-21-11-22-33-1001");
  auto descriptor = build_match_descriptor(user);
  ASSERT_EQ(descriptor.size(), 64u);
  const std::vector<std::uint8_t> head = {1, 0, 0x04, 0x80, 0,  0, 0,  0, 0, 0, 0,  0,
                                          0, 0, 0,    0,    20, 0, 0,  0, 2, 0, 44, 0,
                                          1, 0, 0,    0,    0,  0, 36, 0, 1, 0, 0,  0};
  EXPECT_EQ(std::vector<std::uint8_t>(descriptor.begin(), descriptor.begin() + 36), head);
  EXPECT_EQ(std::vector<std::uint8_t>(descriptor.begin() + 36, descriptor.end()), user);
}

TEST(RequestPipe, ThePipeAccessListConvertsToItsThreeEntries) {
  auto descriptor = pl::object_security_from_sddl(gen2_pipe_sddl(), 1);
  ASSERT_TRUE(descriptor.ok());
  EXPECT_TRUE(descriptor->dacl_protected);
  ASSERT_EQ(descriptor->dacl.size(), 3u);
  EXPECT_EQ(descriptor->dacl[0].sid, pl::local_system_sid());
  EXPECT_EQ(descriptor->dacl[0].mask, pl::kGenericAll);
  EXPECT_EQ(descriptor->dacl[1].sid, route_service_sid());
  EXPECT_EQ(descriptor->dacl[1].mask, pl::kGenericRead | pl::kGenericWrite);
  EXPECT_EQ(descriptor->dacl[2].sid, pl::authenticated_users_sid());
  EXPECT_EQ(descriptor->dacl[2].mask, 0x0012019bu);
}

TEST(RequestPipe, OnlyIndividualAccountsBecomePrincipals) {
  struct Case {
    std::string_view sid;
    bool accepted;
  };
  const Case cases[] = {
      {"S-1-5-21-11-22-33-1000", true},
      {"S-1-5-21-4000000000-22-33-65534", true},
      {"S-1-5-21-11-22-33-999", false},  // built-in range
      {"S-1-5-21-11-22-33-500", false},  // Administrator
      {"S-1-5-18", false},               // LocalSystem
      {"S-1-5-19", false},               // LocalService
      {"S-1-5-20", false},               // NetworkService
      {"S-1-5-80-1-2-3-4-5", false},     // service account
      {"S-1-5-21-0-22-33-1000", false},  // zero domain word
      {"S-1-5-21-11-22-0-1000", false},
      {"S-1-5-21-11-22-33-44-1000", false},  // six sub-authorities
      {"S-1-5-32-11-22-33-1000", false},     // not an account domain
      {"S-1-16-21-11-22-33-1000", false},    // other authority
  };
  for (const auto& c : cases) {
    pl::AccessToken token(sid(c.sid), {}, 0x1234, 7);
    auto principal = principal_from_token(token);
    EXPECT_EQ(principal.ok(), c.accepted) << c.sid;
    if (principal.ok()) {
      EXPECT_EQ(principal->sid, sid(c.sid));
      EXPECT_EQ(principal->match_descriptor, build_match_descriptor(sid(c.sid)));
      EXPECT_EQ(principal->logon_id, 0x1234u);
      EXPECT_EQ(principal->session_id, 7u);
    } else {
      EXPECT_EQ(principal.error().text, "unsupported individual account SID") << c.sid;
    }
  }
}

TEST(RequestPipe, LogonAndSessionIdsComeFromTheToken) {
  auto user = sid("S-1-5-21-11-22-33-1000");
  auto no_logon = principal_from_token(pl::AccessToken(user, {}, 0, 1));
  ASSERT_FALSE(no_logon.ok());
  EXPECT_EQ(no_logon.error().text, "missing logon authentication ID");
  auto no_session = principal_from_token(pl::AccessToken(user, {}, 9, std::nullopt));
  ASSERT_TRUE(no_session.ok());
  EXPECT_EQ(no_session->session_id, 0xFFFFFFFFu);
  // Asking the token for what it lacks fails at the size probe.
  auto session = read_token_information(pl::AccessToken(user, {}, 9, std::nullopt),
                                        pl::TokenInformationClass::session_id);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().text, "token information length");
}

// TokenUser data: the SID pointer at 0 names an offset into the buffer itself.
struct TokenUserCase {
  std::string_view name;
  std::size_t size;
  std::optional<std::size_t> pointer_offset;  // none: a null pointer
  std::int64_t pointer_shift;                 // added to the pointer
  std::uint8_t revision;
  std::uint8_t count;
  std::string_view expected;  // empty: accepted
};

TEST(RequestPipe, TokenUserDataIsCheckedBeforeTheSidIsCopied) {
  const TokenUserCase cases[] = {
      {"valid", 44, 16, 0, 1, 5, ""},
      {"short", 15, 16, 0, 1, 5, "short token user"},
      {"null pointer", 44, std::nullopt, 0, 1, 5, "token SID header range"},
      {"before buffer", 44, 0, -8, 1, 5, "token SID header range"},
      {"header past end", 44, 37, 0, 1, 0, "token SID header range"},
      {"sid past end", 40, 16, 0, 1, 5, "invalid token SID"},
      {"bad revision", 44, 16, 0, 2, 5, "invalid token SID"},
      {"too many sub-authorities", 44, 16, 0, 1, 16, "invalid token SID"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.size, 0);
    if (c.size >= 16) {
      std::uint64_t pointer = 0;
      if (c.pointer_offset) {
        pointer = reinterpret_cast<std::uintptr_t>(data.data()) + *c.pointer_offset +
                  static_cast<std::uint64_t>(c.pointer_shift);
      }
      base::store_le<std::uint64_t>(data.data(), pointer);
      if (c.pointer_offset && *c.pointer_offset + 8 <= data.size()) {
        data[*c.pointer_offset] = c.revision;
        data[*c.pointer_offset + 1] = c.count;
        data[*c.pointer_offset + 7] = 5;
      }
    }
    auto result = token_user_sid(data);
    if (c.expected.empty()) {
      ASSERT_TRUE(result.ok()) << c.name;
      EXPECT_EQ(*result, std::vector<std::uint8_t>(data.begin() + 16, data.end())) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().text, c.expected) << c.name;
    }
  }
}

class RequestPipeConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_gen2_pipe_instance(true);
    ASSERT_TRUE(created.ok());
    server_.emplace(std::move(created).value());
  }
  // Opens a client in another thread and connects the server instance to it.
  void connect_client() {
    std::thread opener([this] {
      auto client =
          pl::NamedPipeClient::open(kGen2PipeName, pl::kGenericRead | pl::kGenericWrite, soon());
      ASSERT_TRUE(client.ok());
      client_.emplace(std::move(client).value());
    });
    ASSERT_TRUE(server_->connect(soon()).ok());
    opener.join();
    ASSERT_TRUE(client_.has_value());
  }

  test::TemporaryMachine root_;
  std::optional<pl::NamedPipeServer> server_;
  std::optional<pl::NamedPipeClient> client_;
};

TEST_F(RequestPipeConnection, AFirstInstanceIsExclusiveAndFurtherInstancesAreUnlimited) {
  auto second_first = create_gen2_pipe_instance(true);
  ASSERT_FALSE(second_first.ok());
  EXPECT_EQ(second_first.error().windows_error, pl::pipe_error::kAccessDenied);
  std::vector<pl::NamedPipeServer> more;
  for (int i = 0; i < 8; ++i) {
    auto next = create_gen2_pipe_instance(false);
    ASSERT_TRUE(next.ok());
    more.push_back(std::move(next).value());
  }
}

TEST_F(RequestPipeConnection, RequestFramesAreBoundedBeforeTheBodyIsRead) {
  struct Case {
    std::uint32_t length;
    bool accepted;
  };
  const Case cases[] = {{0, false}, {1065985, false}, {1, true}, {1065984, true}};
  for (const auto& c : cases) {
    connect_client();
    std::thread writer([&] {
      auto bytes = frame(c.length, c.accepted ? c.length : 0);
      ASSERT_TRUE(client_->write_all(bytes, soon()).ok());
    });
    auto body = testing::run_coroutine(read_request_frame(*server_, soon()));
    writer.join();
    ASSERT_EQ(body.ok(), c.accepted) << c.length;
    if (body.ok()) {
      EXPECT_EQ(body->size(), c.length);
      EXPECT_EQ(body->back(), 0x61);
    } else {
      EXPECT_EQ(body.error().text, "local credential request bound");
    }
    server_->disconnect();
    client_.reset();
  }
}

// A frame is read whole however its bytes arrive: the length split across writes, a body longer
// than the first read, and bytes after the frame left unread.
TEST_F(RequestPipeConnection, RequestFramesAreReadWholeInAnyPieces) {
  struct Case {
    const char* what;
    std::uint32_t length;
    std::vector<std::size_t> pieces;  // sizes of the writes; the rest of the bytes last
    std::size_t trailing;
  };
  const Case cases[] = {
      {"length in two writes", 10, {2}, 0},
      {"length, then the body", 10, {4}, 0},
      {"body beyond the first read", kFirstRequestRead * 3, {}, 0},
      {"part of the body, then the rest", 600, {300}, 0},
      {"bytes after the frame", 10, {}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    connect_client();
    auto bytes = frame(c.length, c.length);
    for (std::size_t i = 0; i < c.trailing; ++i) bytes.push_back(0x62);
    std::thread writer([&] {
      std::size_t at = 0;
      for (auto piece : c.pieces) {
        ASSERT_TRUE(client_->write_all(std::span(bytes).subspan(at, piece), soon()).ok());
        at += piece;
        std::this_thread::sleep_for(20ms);  // the server reads what has come so far
      }
      ASSERT_TRUE(client_->write_all(std::span(bytes).subspan(at), soon()).ok());
    });
    auto body = testing::run_coroutine(read_request_frame(*server_, soon()));
    writer.join();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), c.length);
    EXPECT_EQ(std::count(body->begin(), body->end(), 0x61), static_cast<std::ptrdiff_t>(c.length));
    server_->disconnect();
    client_.reset();
  }
}

TEST_F(RequestPipeConnection, ARequestThatDoesNotArriveTimesOut) {
  connect_client();
  auto body = testing::run_coroutine(read_request_frame(*server_, soon(50ms)));
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, IoErrorKind::timed_out);
}

TEST_F(RequestPipeConnection, RepliesAreFramedAndBounded) {
  connect_client();
  std::vector<std::uint8_t> largest(kMostReplyFrameBytes, 0x7B);
  std::vector<std::uint8_t> received(4 + largest.size());
  std::thread reader([&] { ASSERT_TRUE(client_->read_exact(received, soon()).ok()); });
  ASSERT_TRUE(testing::run_coroutine(write_local_reply_frame(*server_, largest, soon())).ok());
  reader.join();
  EXPECT_EQ(base::load_le<std::uint32_t>(received.data()), kMostReplyFrameBytes);
  EXPECT_EQ(received.back(), 0x7B);

  std::vector<std::uint8_t> too_long(kMostReplyFrameBytes + 1, 0);
  auto refused = testing::run_coroutine(write_local_reply_frame(*server_, too_long, soon()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "local reply bound");
}

TEST_F(RequestPipeConnection, ImpersonationNeedsARequestReadFirst) {
  connect_client();
  auto principal = read_pipe_principal(*server_);
  ASSERT_FALSE(principal.ok());
  EXPECT_EQ(principal.error().text, "pipe impersonation failed");
}

TEST_F(RequestPipeConnection, AThreadAlreadyImpersonatingIsRefused) {
  connect_client();
  std::thread writer([&] { ASSERT_TRUE(client_->write_all(frame(1, 1), soon()).ok()); });
  ASSERT_TRUE(testing::run_coroutine(read_request_frame(*server_, soon())).ok());
  writer.join();
  ASSERT_EQ(pl::impersonate_named_pipe_client(*server_), 0u);
  auto principal = read_pipe_principal(*server_);
  ASSERT_FALSE(principal.ok());
  EXPECT_EQ(principal.error().text, "unexpected preexisting service impersonation");
  ASSERT_TRUE(pl::revert_to_self());
}

TEST_F(RequestPipeConnection, AServiceAccountCallerIsRefusedAndTheThreadReverts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a caller running as LocalSystem (uid 0)";
  connect_client();
  std::thread writer([&] { ASSERT_TRUE(client_->write_all(frame(2, 2), soon()).ok()); });
  auto request = testing::run_coroutine(read_local_request_frame(*server_, soon()));
  writer.join();
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().text, "unsupported individual account SID");
  pl::TokenHandle token;
  EXPECT_EQ(pl::open_thread_token(token), pl::identity_error::kNoToken);
}

// A caller in another process under an ordinary account: its principal carries that account's
// SID (relative id = its uid) and a logon id of its login session.
TEST_F(RequestPipeConnection, AnOrdinaryUserInAnotherProcessIsIdentified) {
  constexpr uid_t kUser = 61000;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller under another uid";
  ASSERT_EQ(::chmod(root_.root().c_str(), 0755), 0);
  testing::PipeClientProcess client(kUser, kGen2PipeName, frame(3, 3), 15000ms);
  const pid_t child = client.pid();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(server_->connect(soon()).ok());
  auto request = testing::run_coroutine(read_local_request_frame(*server_, soon()));
  std::uint8_t one = 1;
  (void)testing::run_coroutine(
      write_local_reply_frame(*server_, std::span<const std::uint8_t>(&one, 1), soon()));
  auto outcome = client.finish();
  EXPECT_EQ(outcome.kind, testing::PipeClientOutcome::Kind::reply) << outcome.report;
  EXPECT_EQ(outcome.reply, std::string(1, '\x01'));
  ASSERT_TRUE(request.ok()) << request.error().text;
  EXPECT_EQ(request->body, (std::vector<std::uint8_t>{0x61, 0x61, 0x61}));
  EXPECT_EQ(request->principal.sid, pl::account_sid_for_uid(kUser));
  EXPECT_EQ(base::load_le<std::uint32_t>(request->principal.sid.data() + 24), kUser);
  EXPECT_EQ(request->principal.match_descriptor.size(), 64u);
  EXPECT_NE(request->principal.logon_id, 0u);
  EXPECT_EQ(server_->client_process_id().value(), static_cast<std::uint32_t>(child));
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
