#pragma once

// Records whose members other parts of the system own, in the form the route service writes
// them: the relay hello body, the runtime pipe's completion request echo and replies, the
// destinations of an approved game, and the tree forms of catalogue records. The readers (used to
// check written text) refuse unknown keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/game_selection.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/json/record.hpp"
#include "base/json/tree.hpp"

namespace quorvan::api_types {

struct RelayHello {
  V1SignedTicket ticket;
  std::uint64_t hop_index = 0;
  std::string nonce;
  std::optional<std::string> hop_mac;
};

namespace runtime_pipe {

// The completion request the installing program sent, echoed in the replies.
struct Request {
  std::uint32_t schema = 0;
  std::array<std::uint8_t, 16> installation{};
  TransactionBinding binding;
  std::array<std::uint8_t, 16> nonce{};
};

struct Reply {
  Request request;
  std::vector<std::uint8_t> native;  // byte strings of any length
  std::vector<std::uint8_t> policy;
};

struct BusyReply {
  Request request;
  std::uint64_t scopes = 0;
};

}  // namespace runtime_pipe

// Each appends JSON text to `out`.
void serialize_relay_hello(const RelayHello& hello, std::string& out);
void write_transaction_binding_json(const TransactionBinding& binding, std::string& out);
void write_runtime_completion_request_json(const runtime_pipe::Request& request, std::string& out);
void write_runtime_reply_json(const runtime_pipe::Reply& reply, std::string& out);
void write_busy_reply_json(const runtime_pipe::BusyReply& reply, std::string& out);

void write_destinations_json(const Destinations& destinations, std::string& out);

// A document tree of the matcher: the two lists left out when empty, the three texts when
// absent.
base::json::Tree process_matcher_to_json_tree(const ProcessMatcher& matcher);
// A document tree of the entry: aliases left out when empty, default_region_id and art when
// absent, game_wide_exit when false.
base::json::Tree game_catalog_entry_to_json_tree(const GameCatalogEntry& entry);
// Document trees with every member present; destinations hold socket address texts.
base::json::Tree game_artwork_to_json_tree(const GameArtwork& artwork);
base::json::Tree destinations_to_json_tree(const Destinations& destinations);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::RelayHello> {
  using T = api_types::RelayHello;
  static constexpr std::string_view name = "RelayHello";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("ticket", &T::ticket),
      required("hop_index", &T::hop_index),
      required("nonce", &T::nonce),
      optional("hop_mac", &T::hop_mac),
  };
};

template <>
struct RecordTraits<api_types::runtime_pipe::Request> {
  using T = api_types::runtime_pipe::Request;
  static constexpr std::string_view name = "RuntimeCompletionRequest";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("installation", &T::installation),
      required("binding", &T::binding),
      required("nonce", &T::nonce),
  };
};

template <>
struct RecordTraits<api_types::runtime_pipe::Reply> {
  using T = api_types::runtime_pipe::Reply;
  static constexpr std::string_view name = "RuntimeCompletionReply";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("request", &T::request),
      required("native", &T::native),
      required("policy", &T::policy),
  };
};

template <>
struct RecordTraits<api_types::runtime_pipe::BusyReply> {
  using T = api_types::runtime_pipe::BusyReply;
  static constexpr std::string_view name = "BusyReply";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("request", &T::request),
      required("scopes", &T::scopes),
  };
};

}  // namespace quorvan::base::json
