#include "client_core/service/update_check.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvan::client_core {
namespace asio = boost::asio;

bool is_update_check_finished(const UpdaterStatusRead& read, std::uint64_t now_unix) {
  const auto& status = read.status;
  using quorvan_update::UpdatePhase;
  const auto phase = status.phase;
  if (phase == UpdatePhase::ready || phase == UpdatePhase::waiting_for_idle ||
      phase == UpdatePhase::installing || phase == UpdatePhase::failed) {
    return true;
  }
  if (phase != UpdatePhase::idle) return false;  // still checking or downloading
  if (status.message) return read.age && *read.age < std::chrono::seconds(60);
  return status.checked_at && *status.checked_at <= now_unix && now_unix - *status.checked_at < 60;
}

asio::awaitable<UpdateAnswer> run_update_check(UpdateCheckServices services) {
  if (!services.now_unix) {
    services.now_unix = []() -> base::Result<std::uint64_t> {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      if (since.count() < 0) return base::fail("the system clock is before 1970");
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    };
  }
  if (auto sent = services.request_check(); !sent) {
    co_return decide_update_status(sent.error(), services.read_status(), services.updater_starting);
  }
  const auto deadline = std::chrono::steady_clock::now() + services.limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto read = services.read_status();
    if (!read) co_return base::fail(UpdateError{UpdaterRequestError{read.error()}});
    auto now = services.now_unix();
    if (!now) co_return base::fail(UpdateError{UpdaterRequestError{now.error().message, std::nullopt}});
    if (is_update_check_finished(*read, *now)) co_return available_update_from_status(read->status);
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return base::fail(UpdateError{UpdaterRequestError{std::string(kUpdateCheckSlow), std::nullopt}});
    }
    // The updater alone writes the file and says nothing when it does: it is read again shortly.
    pause.expires_after(kUpdateStatusEvery);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvan::client_core
