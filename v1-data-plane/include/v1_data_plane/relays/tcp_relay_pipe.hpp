#pragma once

// One game TCP connection carried through a relay stream: a game-to-relay task that reads the
// game's bytes within a shared credit window and hands them to the relay side, and a
// relay-to-game task that writes what the relay side puts on the pipe's channel to the game and
// tells the relay side what the game took. Both run in the owner's task group; they end by
// themselves, at the owner's stop or when the game's socket closes. Brings in Asio: only the
// data plane's session code, its callers' sources and tests include it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api_types/relay_wire.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "v1_data_plane/relays/relay_connection.hpp"
#include "v1_data_plane/relays/relay_stream.hpp"
#include "v1_data_plane/relays/relay_writer_shutdown.hpp"

namespace quorvan::v1_data_plane {

// The relay stream's send window: the game's bytes in flight toward the relay.
inline constexpr std::size_t kTcpPipeCreditWindow = kStreamWindow;
// Most bytes (and credits) one read of the game takes into the pipe's own buffers, for the
// session's streams and the endpoint's alike: no more than the largest piece of a relay frame.
inline constexpr std::size_t kTcpPipeReadChunk = 16'384;
// Most bytes one read of the game takes into a stream's ring, which the stream cuts into pieces
// itself: eight pieces, what two writes to the relay join. A game writing in bulk then costs
// the session's thread a read, an event and a pump per eight pieces, and a quarter of the
// window at most stands between the ring and the socket.
inline constexpr std::size_t kStreamRingReadChunk = 8 * kStreamLargestPiece;
inline constexpr std::size_t kTcpPipeGameChannelDepth = 512;
// Most reads of the game one wake of the pipe takes, while the game has bytes waiting: as many
// whole reads as one write to the relay joins.
inline constexpr std::size_t kTcpPipeReadsPerWake = 4;

// Bytes read from the game whose credits the relay side has not given back yet are bounded by the
// window. One task takes credits; any thread gives them back. Once closed it gives none.
class CreditWindow {
 public:
  CreditWindow(boost::asio::any_io_executor executor, std::size_t permits);
  // Waits while none is available, then takes what is there, at most `most` (at least one);
  // 0 once the window is closed.
  boost::asio::awaitable<std::size_t> take(std::size_t most);
  // The same without waiting: 0 when none is available or the window is closed.
  std::size_t try_take(std::size_t most);
  void give(std::size_t permits);
  std::size_t available() const;
  void close();

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::shared_ptr<Wake> wake_;
};

// What happened on the game's side: bytes read, its end, a failed read or write, bytes written
// to the game, the relay's end written to it.
enum class GameReadKind : std::uint8_t { data, end, error, written, end_written };
struct GameRead {
  GameReadKind kind = GameReadKind::data;
  std::span<const std::uint8_t> data;  // for data; valid only during the call
  // For data: the read's buffer, at whose front `data` lies, which the relay side may take
  // instead of copying it (and cut to the data's size); the next read then goes into a spare
  // buffer or a new one.
  api_types::Bytes* buffer = nullptr;
  // For data read into the stream's ring (see start_tcp_relay_pipe): `data` lies there at its
  // stream offset, and `buffer` is null; the relay side queues it where it lies.
  bool in_ring = false;
  // For data: the read left the socket empty, so no other read of this wake follows it.
  bool emptied = false;
  // For data, when not null: set by a relay side that has handled the read before its call
  // returned, so that nothing of it waits for a later turn of the runtime.
  bool* handled_at_once = nullptr;
  std::string error;                   // for error: the read's or the write's error
  std::size_t written = 0;             // for written
};

// Hands one game-side event to the relay side; false once the relay side takes nothing more.
using RelayEventSender =
    std::function<boost::asio::awaitable<bool>(std::uint64_t flow, const GameRead& read)>;

// Turns what happened on the game's side into the relay frame to send, if any.
using TcpPipeFrameCallback =
    std::function<std::optional<api_types::Bytes>(std::uint64_t flow, const GameRead& read)>;

// A relay connection's frame queue as the relay side: the game's bytes, end and errors become
// frames through `frames`; what the game took is not the relay's to hear.
RelayEventSender relay_frame_sender(std::shared_ptr<FrameQueue> events,
                                    TcpPipeFrameCallback frames);

// The relay's bytes for the game; an empty message is the relay's end of stream.
using GameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                       api_types::Bytes)>;

// Read buffers the relay side is done with, kept for the pipe's next reads: taking a read's
// buffer then costs no allocation, and a spare's bytes are not cleared again. Holds as many as
// one wake reads, all of the largest size given (a smaller one given later is dropped).
class SpareReadBuffer {
 public:
  void put(api_types::Bytes bytes);
  std::optional<api_types::Bytes> take();

 private:
  std::mutex mutex_;
  std::size_t largest_ = 0;
  std::vector<api_types::Bytes> spares_;
};

// Closed once: the pipe's two tasks end where they wait.
using PipeStop = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Messages put on the pipe's channel by deliver_to_game that its writer has not yet finished;
// used only on the pipe's executor.
struct GameWriteBacklog {
  std::size_t unwritten = 0;
};

struct TcpRelayPipe {
  std::shared_ptr<boost::asio::ip::tcp::socket> game;  // used only on the pipe's executor
  std::shared_ptr<GameChannel> to_game;
  std::shared_ptr<GameWriteBacklog> backlog;
  std::shared_ptr<CreditWindow> credits;
  std::shared_ptr<SpareReadBuffer> spare;  // any thread may give one back
  RelayWriterTask game_to_relay;  // its end, as for a writer task
  RelayWriterTask relay_to_game;
  std::shared_ptr<PipeStop> stop;
};

// Runs on `executor`, which must be a strand: both tasks use the game's socket, one reading and
// one writing. Each read takes at most `read_chunk` bytes. With `ring` (a stream's ring of
// kTcpPipeCreditWindow bytes, see RelayStream::shared_ring, whose bytes only this pipe queues),
// the game's bytes are read straight into it at their stream offsets, within the credits, which
// keep them off what is not yet acknowledged; otherwise into buffers of the pipe's own.
base::Result<TcpRelayPipe> start_tcp_relay_pipe(base::TaskGroup& tasks,
                                                boost::asio::any_io_executor executor,
                                                std::uint64_t flow,
                                                boost::asio::ip::tcp::socket game,
                                                RelayEventSender events,
                                                std::size_t read_chunk = kTcpPipeReadChunk,
                                                std::shared_ptr<std::uint8_t[]> ring = nullptr);

// The relay's bytes for the game, on the pipe's executor. With nothing of the relay's still
// queued or being written, they are written to the game's socket at once, as far as it takes
// them without waiting, instead of waking the pipe's writer to write them; what it does not take
// is queued for the writer, which reports it written as usual. How many bytes the game took at
// once (reported by no event), or nothing when the rest could not be queued (the channel full or
// closed). Once used, the pipe's channel is fed only through it and deliver_end_to_game.
std::optional<std::size_t> deliver_to_game(TcpRelayPipe& pipe, std::span<const std::uint8_t> bytes);
// The relay's end for the game, behind what was delivered; false when it could not be queued.
bool deliver_end_to_game(TcpRelayPipe& pipe);

// The pipe's two tasks are told to end where they wait (from any thread).
void signal_tcp_relay_pipe_stop(const TcpRelayPipe& pipe);

// The owner's end of the pipe: both tasks are stopped, then awaited.
boost::asio::awaitable<void> stop_tcp_relay_pipe(TcpRelayPipe pipe);

}  // namespace quorvan::v1_data_plane
