#include "platform/ipc/fence_events.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <system_error>

#include "platform/win32_error.hpp"

namespace quorvan::platform {

namespace {

namespace asio = boost::asio;

FileFailure failure_of(int error) {
  return {win32_from_errno(error), false, std::error_code(error, std::system_category()).message()};
}

// Writes, attribute and link-count changes of the file, and names coming and going in its
// folder (a replacement by rename shows only there).
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

struct Hearing {
  Hearing(asio::any_io_executor executor, int descriptor,
          std::shared_ptr<const FencedExecutable> fence)
      : notifications(std::move(executor), descriptor), fenced(std::move(fence)) {}
  asio::posix::stream_descriptor notifications;
  std::shared_ptr<const FencedExecutable> fenced;
  std::array<char, 4096> buffer{};
};

// One read at a time; the handler holds the state, so closing the descriptor ends the chain.
void hear_next(const std::shared_ptr<Hearing>& hearing) {
  hearing->notifications.async_read_some(
      asio::buffer(hearing->buffer),
      [hearing](const boost::system::error_code& error, std::size_t) {
        if (error) return;  // closed, or the notifications failed: nothing more is heard
        if (!reverify_fenced_executable(*hearing->fenced).ok()) {
          boost::system::error_code ignored;
          hearing->notifications.close(ignored);
          return;
        }
        hear_next(hearing);
      });
}

class InotifyFenceEvents final : public FenceEvents {
 public:
  explicit InotifyFenceEvents(std::shared_ptr<Hearing> hearing) : hearing_(std::move(hearing)) {}
  ~InotifyFenceEvents() override { close(); }
  void close() override {
    if (!hearing_) return;
    // Closed on the hearing's own executor, where its read runs.
    const auto executor = hearing_->notifications.get_executor();
    asio::post(executor, [hearing = std::move(hearing_)] {
      boost::system::error_code ignored;
      hearing->notifications.close(ignored);
    });
  }

 private:
  std::shared_ptr<Hearing> hearing_;
};

}  // namespace

base::Result<std::shared_ptr<FenceEvents>, FileFailure> watch_fence_events(
    asio::any_io_executor executor, std::shared_ptr<const FencedExecutable> fenced) {
  const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) return base::fail(failure_of(errno));
  auto hearing = std::make_shared<Hearing>(std::move(executor), descriptor, fenced);
  const auto folder = fenced->host_path.parent_path();
  if (::inotify_add_watch(descriptor, fenced->host_path.c_str(), kFileEvents | IN_DONT_FOLLOW) <
          0 ||
      ::inotify_add_watch(descriptor, folder.c_str(), kFolderEvents | IN_ONLYDIR) < 0) {
    const int error = errno;
    if (error != ENOENT) return base::fail(failure_of(error));
    // Gone already: the comparison below breaks the fence.
  }
  if (reverify_fenced_executable(*fenced).ok()) hear_next(hearing);
  return std::shared_ptr<FenceEvents>(std::make_shared<InotifyFenceEvents>(std::move(hearing)));
}

}  // namespace quorvan::platform
