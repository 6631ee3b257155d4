#pragma once

// A backend whose reply comes in the reads a test chooses: the exchange's connect, handshake and
// writes succeed at once, each read hands over the next piece, and the connection then ends. The
// client runs its whole exchange loop over it, so a reply can be cut into any reads.

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend_client/backend_client.hpp"
#include "backend_client/transport.hpp"

namespace quorvan::backend_client::test {

class ScriptedReply : public Transport {
 public:
  explicit ScriptedReply(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  boost::asio::awaitable<error_code> connect(const std::string&, std::uint16_t) override {
    co_return error_code{};
  }
  boost::asio::awaitable<error_code> handshake(const std::string&) override {
    co_return error_code{};
  }
  boost::asio::awaitable<error_code> write_some(boost::asio::const_buffer data,
                                                std::size_t& written) override {
    written = data.size();
    co_return error_code{};
  }
  boost::asio::awaitable<error_code> read_some(boost::asio::mutable_buffer data,
                                               std::size_t& read) override {
    read = 0;
    while (next_ < pieces_.size() && pieces_[next_].size() == at_) ++next_, at_ = 0;
    if (next_ == pieces_.size()) co_return boost::asio::error::eof;
    const std::string& piece = pieces_[next_];
    read = std::min(data.size(), piece.size() - at_);
    std::memcpy(data.data(), piece.data() + at_, read);
    at_ += read;
    co_return error_code{};
  }
  boost::asio::awaitable<error_code> wait_deadline(time_point until) override {
    // The timer is made on the exchange's own executor at its first wait; a cancel can only
    // find a wait pending once it is there.
    if (!deadline_) deadline_.emplace(co_await boost::asio::this_coro::executor);
    error_code error;
    deadline_->expires_at(until);
    co_await deadline_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    co_return error;
  }
  void cancel_deadline() override {
    if (deadline_) deadline_->cancel();
  }
  void close() override { cancel_deadline(); }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  std::optional<boost::asio::steady_timer> deadline_;
};

// The exchange of one GET over a reply cut into `pieces`, with a body limit of `body_limit`.
inline base::Result<Response, Failure> exchange_over(std::vector<std::string> pieces,
                                                     std::size_t body_limit = 1 << 20) {
  auto shared = std::make_shared<std::vector<std::string>>(std::move(pieces));
  Client client(Endpoint{"backend.test", 80, {}, Scheme::http},
                [shared](std::unique_ptr<Transport>) -> std::unique_ptr<Transport> {
                  return std::make_unique<ScriptedReply>(std::move(*shared));
                });
  Request request;
  request.target = "/reply";
  Limits limits;
  limits.body_limit = body_limit;
  return client.exchange(request, limits);
}

}  // namespace quorvan::backend_client::test
