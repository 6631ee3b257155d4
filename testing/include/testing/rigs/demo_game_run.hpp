#pragma once

// The road's demo game as an end-to-end test plays it: the echo destination on 127.0.0.1, and a
// copy of the demo game started under the preload library and held at its gate, so that a route
// can find and arm its process before it plays one TCP connection of 65536 bytes and 8 datagrams.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/processes/spawned_program.hpp"

namespace quorvan::testing {

// What one play showed: the game's two flow lines and exit code, the echo destination's exit
// code, what its records counted, and every record that does not show a flow carried whole by
// the expected process.
struct DemoGamePlay {
  std::string tcp;
  std::string udp;
  int game_exit = -1;
  int echo_exit = -1;
  std::size_t connections = 0;
  std::size_t datagrams = 0;
  std::vector<std::string> not_carried;

  // What keeps the play from being carried whole: a line for each flow line, exit code or count
  // that is not what a whole play gives, and one for each record in `not_carried`; none when
  // every byte and datagram came back through the expected process.
  std::vector<std::string> shortfalls() const;
};

class DemoGameRun {
 public:
  // The game's copy goes to `image`: a route's scan knows the game by that file name.
  DemoGameRun(const std::filesystem::path& image, const std::string& demo_game,
              const std::string& divert_library, const std::string& echo_destination);

  // The echo destination is up and the game waits at its gate.
  bool waiting() const { return waiting_; }
  pid_t game_pid() const { return game_ ? game_->pid() : -1; }

  // Lets the game play and waits for its end, then stops the echo destination. `carrier` is the
  // process every record must name as the sender (the relay's exit, never the game).
  DemoGamePlay play(pid_t carrier);

 private:
  std::unique_ptr<SpawnedProgram> echo_;
  std::unique_ptr<SpawnedProgram> game_;
  bool waiting_ = false;
};

// The value of the word "key=value" in one of the game's or the destination's lines; empty
// without one.
std::string line_word(const std::string& line, const std::string& key);

}  // namespace quorvan::testing
