// The request pipe's frame reader, fed over a real pipe connection: the client writes the input
// and hangs up, the server reads one length-prefixed request. A frame it returns is exactly the
// body the prefix names; a prefix out of bounds is refused before the body; a frame cut short
// is an error, never a shorter body. What the reader holds follows the bytes that arrived, not
// the length a caller claims.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "base/little_endian.hpp"
#include "fuzz_support.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_gen2_control/request_pipe_io.hpp"

namespace {

namespace fz = quorvan::fuzz;
namespace gc = quorvan::v1_gen2_control;
namespace pl = quorvan::platform;

pl::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

struct Pipe {
  quorvan::test::TemporaryMachine root;
  std::optional<pl::NamedPipeServer> server;
  Pipe() {
    auto created = gc::create_gen2_pipe_instance(true);
    fz::require(created.ok(), "the request pipe could not be made");
    server.emplace(std::move(created).value());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pipe pipe;
  const std::span<const std::uint8_t> input(data, size);

  std::optional<pl::NamedPipeClient> client;
  std::thread opener([&] {
    auto opened = pl::NamedPipeClient::open(gc::kGen2PipeName,
                                            pl::kGenericRead | pl::kGenericWrite, soon());
    if (opened) client.emplace(std::move(opened).value());
  });
  const auto connected = pipe.server->connect(soon());
  opener.join();
  fz::require(connected.ok() && client.has_value(), "a client could not reach the request pipe");
  if (!input.empty()) {
    fz::require(client->write_all(input, soon()).ok(), "the client could not write its frame");
  }
  client.reset();

  std::optional<quorvan::base::Result<std::vector<std::uint8_t>, gc::IoError>> body;
  {
    const fz::AllocationBound bound(size);
    body.emplace(quorvan::testing::run_coroutine(gc::read_request_frame(*pipe.server, soon())));
  }
  pipe.server->disconnect();

  if (size < 4) {
    fz::require(!body->ok(), "a frame was read without its length");
    return 0;
  }
  const auto length = quorvan::base::load_le<std::uint32_t>(data);
  if (length == 0 || length > gc::kMostRequestFrameBytes) {
    fz::require(!body->ok() && body->error().text == "local credential request bound",
                "a frame length out of bounds was not refused as such");
    return 0;
  }
  if (size - 4 < length) {
    fz::require(!body->ok(), "a frame cut short was read as whole");
    return 0;
  }
  fz::require(body->ok(), "a whole frame was not read");
  fz::require((*body)->size() == length && std::memcmp((*body)->data(), data + 4, length) == 0,
              "a frame's body is not the bytes its length names");
  return 0;
}
