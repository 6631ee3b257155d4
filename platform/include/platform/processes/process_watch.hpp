#pragma once

// Other processes of this machine as the modelled kernel learns of them: the image a running
// process was started from, and a watch that reports each watched process's real exit (not the
// closing of one of its handles) once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvan::platform {

// The path of the executable a running process was started from; none when it has gone or
// cannot be inspected.
std::optional<std::string> process_image_path(std::uint32_t pid);

class ProcessWatch {
 public:
  // `exited` runs on the watch's own thread, once per watched process that ends.
  explicit ProcessWatch(std::function<void(std::uint32_t pid)> exited);
  // Stops and joins the watch's thread; nothing is reported after it returns.
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // False when the process has already gone (it is then reported at once) or cannot be
  // watched. Watching a process twice reports it once.
  bool watch(std::uint32_t pid);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::platform
