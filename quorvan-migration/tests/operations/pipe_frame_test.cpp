// Frames on a connected pipe: exact lengths, the receive limit checked before anything is
// allocated, frames assembled from many small writes, and a lost peer or a passed deadline.

#include "quorvan_migration/operations/pipe_frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "api_types/pipe/pipe_frame.hpp"
#include "platform/security/caller_identity.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr std::string_view kName = "\\\\.\\pipe\\frame-test";

// Gives a fixed point on the steady clock, counted from this call. Passed once to a frame
// operation, it limits the whole operation and not each read or write.
platform::Deadline soon(std::chrono::milliseconds ms = 5000ms) {
  return std::chrono::steady_clock::now() + ms;
}

// Gives each test a connected pair, server_ and client_, on one pipe inside a temporary machine.
// machine_ is declared first and so outlives both ends.
class PipeFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto access = platform::object_security_from_sddl(
        "D:P(A;;GA;;;SY)(A;;0x0012019b;;;AU)", 1);
    ASSERT_TRUE(access.ok());
    platform::PipeInstanceOptions options;
    options.first_instance = true;
    options.access = std::move(access.value());
    auto server = platform::NamedPipeServer::create(kName, options);
    ASSERT_TRUE(server.ok());
    server_.emplace(std::move(server.value()));
    bool connected = false;
    // The server's connect waits for a client, so it runs on its own thread while this one opens
    // the other end.
    std::thread accept([&] { connected = server_->connect(soon()).ok(); });
    auto client = platform::NamedPipeClient::open(kName, 0xC0000000, soon());
    // The join comes before the assertions: it makes reading connected free of a race, and a
    // thread still joinable when an ASSERT returned would end the process.
    accept.join();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(connected);
    client_.emplace(std::move(client.value()));
  }

  // A failing ASSERT here leaves only this helper. The test is marked as failed but goes on to its
  // next line.
  void client_writes(const Bytes& bytes) { ASSERT_TRUE(client_->write_all(bytes, soon()).ok()); }

  test::TemporaryMachine machine_;
  std::optional<platform::NamedPipeServer> server_;
  std::optional<platform::NamedPipeClient> client_;
};

TEST_F(PipeFrameTest, CarriesOneBodyEachWayWithItsLittleEndianLength) {
  // 300 is 0x012C, so the low byte 0x2C comes first and 0x01 second.
  EXPECT_EQ(api_types::pipe_frame_header(300), (std::array<std::uint8_t, 4>{0x2C, 0x01, 0x00, 0x00}));
  Bytes body(300);
  // The values wrap at 256, so index 37 holds 259 - 256 = 3. Neighbouring bytes differ, which
  // makes a shifted or shortened body visible.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(send_pipe_frame_within_timeout(*server_, body).ok());
  Bytes after{0xAA};
  ASSERT_TRUE(send_pipe_frame_within_timeout(*server_, after).ok());
  std::array<std::uint8_t, 4> header{};
  // The first frame is read with plain pipe reads, so the bytes on the wire are checked without
  // relying on the receive function.
  ASSERT_TRUE(client_->read_exact(header, soon()).ok());
  EXPECT_EQ(header, api_types::pipe_frame_header(300));
  Bytes raw(300);
  ASSERT_TRUE(client_->read_exact(raw, soon()).ok());
  EXPECT_EQ(raw, body);
  // The bytes after a frame stay for the next receive.
  auto next = receive_pipe_frame_within_timeout(*client_, 1);
  ASSERT_TRUE(next.ok()) << next.error().debug();
  EXPECT_EQ(next.value(), after);

  ASSERT_TRUE(send_pipe_frame_within_timeout(*client_, body).ok());
  // The limit equals the body's length, so a frame of exactly the limit must pass.
  auto received = receive_pipe_frame_within_timeout(*server_, 300);
  ASSERT_TRUE(received.ok()) << received.error().debug();
  EXPECT_EQ(received.value(), body);
}

TEST_F(PipeFrameTest, TheLimitIsCheckedBeforeTheBodyIsRead) {
  struct Case {
    std::uint32_t length;
    std::size_t limit;
    std::optional<MigrationError> expected;
  };
  // The limit itself is accepted and one byte more is refused. A length of zero is refused too, as
  // is the largest 32-bit value. All cases share one connection, so each must leave the pipe at
  // the start of the next frame.
  const Case cases[] = {
      {4096, 4096, std::nullopt},
      {4097, 4096, MigrationError::Evidence},
      {0, 4096, MigrationError::Evidence},
      {0xFFFFFFFF, 4096, MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const auto header = api_types::pipe_frame_header(c.length);
    client_writes(Bytes(header.begin(), header.end()));
    // A refused case sends only its header. Reading a body for it would wait for bytes that never
    // come, or take those of the next frame.
    if (!c.expected) client_writes(Bytes(c.length, 0x31));
    auto got = receive_pipe_frame_within_timeout(*server_, c.limit);
    if (c.expected) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *c.expected);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().debug();
      EXPECT_EQ(got.value(), Bytes(c.length, 0x31));
    }
  }
  // Nothing of a refused frame's body was read: the marker written after the refusals comes
  // next on the pipe.
  client_writes({1, 0, 0, 0, 0x7E});
  auto marker = receive_pipe_frame_within_timeout(*server_, 1);
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(marker.value(), Bytes{0x7E});
}

TEST_F(PipeFrameTest, AFrameWrittenOneByteAtATimeIsAssembled) {
  Bytes body = {'h', 'e', 'l', 'l', 'o', '!'};
  const auto header = api_types::pipe_frame_header(static_cast<std::uint32_t>(body.size()));
  Bytes frame(header.begin(), header.end());
  frame.insert(frame.end(), body.begin(), body.end());
  // Starts as an error, so the test can't pass unless the reader stores a frame. It is read only
  // after the join.
  base::Result<std::vector<std::uint8_t>, MigrationError> got =
      base::fail(MigrationError::Persistence);
  std::thread reader([&] { got = receive_pipe_frame(*server_, 64, soon()); });
  // Ten separate writes, four for the header and six for the body, must be joined by a single
  // receive under one deadline.
  for (auto byte : frame) client_writes({byte});
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(got.value(), body);
}

TEST_F(PipeFrameTest, ALostPeerOrAPassedDeadlineIsPending) {
  // The peer says nothing: the receive ends at its deadline.
  auto silent = receive_pipe_frame(*server_, 64, soon(200ms));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().variant(), MigrationError::Variant::PendingOperation);
  // The peer never reads: a send larger than the pipe's buffer ends at its deadline.
  const Bytes large(8 << 20, 0x42);
  // The body is 8 MiB and nobody reads, so the write can end only by its 200 ms deadline.
  auto stuck = write_pipe_frame(*server_, large, soon(200ms));
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().variant(), MigrationError::Variant::PendingOperation);
}

TEST_F(PipeFrameTest, APeerClosingInsideTheFrameIsPending) {
  // Only two of the four header bytes arrive before the client end is closed, so the length is
  // never complete.
  client_writes({10, 0});
  client_.reset();
  auto in_header = receive_pipe_frame_within_timeout(*server_, 64);
  ASSERT_FALSE(in_header.ok());
  EXPECT_EQ(in_header.error().variant(), MigrationError::Variant::PendingOperation);
}

TEST_F(PipeFrameTest, APeerClosingInsideTheBodyIsPending) {
  // The header announces ten bytes, which is within the limit of 64, and three arrive. The failure
  // therefore comes from reading the body and not from the limit check.
  client_writes({10, 0, 0, 0, 1, 2, 3});
  client_.reset();
  auto in_body = receive_pipe_frame_within_timeout(*server_, 64);
  ASSERT_FALSE(in_body.ok());
  EXPECT_EQ(in_body.error().variant(), MigrationError::Variant::PendingOperation);
}

}  // namespace
}  // namespace quorvan::migration
