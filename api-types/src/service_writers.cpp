#include <string>
#include <type_traits>
#include <variant>

#include "api_types/backend/backend_requests.hpp"
#include "api_types/pipe/service_written_records.hpp"

namespace quorvan::api_types {

using base::json::append_json;
using base::json::Tree;

void write_gen2_initial_route_request_json(const Gen2InitialRouteRequest& request,
                                           std::string& out) {
  append_json(out, request);
}

void write_gen2_initial_route_game_json(const Gen2InitialRouteGame& game, std::string& out) {
  append_json(out, game);
}

void write_gen2_destination_probe_request_json(const Gen2DestinationProbeRequest& request,
                                               std::string& out) {
  append_json(out, request);
}

void write_gen2_udp_ticket_request_json(const Gen2UdpTicketRequest& request, std::string& out) {
  append_json(out, request);
}

base::Result<std::string> encode_gen2_initial_route_request_body(
    const Gen2InitialRouteRequest& request) {
  std::string body;
  body.reserve(128);
  write_gen2_initial_route_request_json(request, body);
  if (body.size() > kInitialRouteRequestBound) return base::fail("initial plan request bound");
  return body;
}

void serialize_relay_hello(const RelayHello& hello, std::string& out) {
  append_json(out, hello);
}

void write_transaction_binding_json(const TransactionBinding& binding, std::string& out) {
  append_json(out, binding);
}

void write_runtime_completion_request_json(const runtime_pipe::Request& request, std::string& out) {
  append_json(out, request);
}

void write_runtime_reply_json(const runtime_pipe::Reply& reply, std::string& out) {
  append_json(out, reply);
}

void write_busy_reply_json(const runtime_pipe::BusyReply& reply, std::string& out) {
  append_json(out, reply);
}

void write_destinations_json(const Destinations& destinations, std::string& out) {
  append_json(out, destinations);
}

namespace {

Tree string_list(const std::vector<std::string>& items) {
  Tree out = Tree::array();
  for (const auto& item : items) out.push_back(Tree::of_string(item));
  return out;
}

}  // namespace

Tree process_matcher_to_json_tree(const ProcessMatcher& matcher) {
  Tree out = Tree::object();
  out.insert("executable", Tree::of_string(matcher.executable));
  if (!matcher.command_line_contains.empty()) {
    out.insert("command_line_contains", string_list(matcher.command_line_contains));
  }
  if (!matcher.command_line_excludes.empty()) {
    out.insert("command_line_excludes", string_list(matcher.command_line_excludes));
  }
  if (matcher.path_contains) out.insert("path_contains", Tree::of_string(*matcher.path_contains));
  if (matcher.publisher) out.insert("publisher", Tree::of_string(*matcher.publisher));
  if (matcher.parent_executable) {
    out.insert("parent_executable", Tree::of_string(*matcher.parent_executable));
  }
  return out;
}

Tree game_artwork_to_json_tree(const GameArtwork& artwork) {
  Tree out = Tree::object();
  out.insert("sha256", Tree::of_string(artwork.sha256));
  out.insert("width", Tree::of_unsigned(artwork.width));
  out.insert("height", Tree::of_unsigned(artwork.height));
  out.insert("bytes", Tree::of_unsigned(artwork.bytes));
  out.insert("updated_at", Tree::of_unsigned(artwork.updated_at));
  return out;
}

Tree game_catalog_entry_to_json_tree(const GameCatalogEntry& entry) {
  Tree out = Tree::object();
  out.insert("id", Tree::of_string(entry.id));
  out.insert("slug", Tree::of_string(entry.slug));
  out.insert("display_name", Tree::of_string(entry.display_name));
  out.insert("executables", string_list(entry.executables));
  Tree matchers = Tree::array();
  for (const auto& matcher : entry.process_matchers) {
    matchers.push_back(process_matcher_to_json_tree(matcher));
  }
  out.insert("process_matchers", std::move(matchers));
  if (!entry.aliases.empty()) out.insert("aliases", string_list(entry.aliases));
  if (entry.default_region_id) {
    out.insert("default_region_id", Tree::of_string(*entry.default_region_id));
  }
  if (entry.game_wide_exit) out.insert("game_wide_exit", Tree::of_bool(true));
  if (entry.art) out.insert("art", game_artwork_to_json_tree(*entry.art));
  return out;
}

Tree destinations_to_json_tree(const Destinations& destinations) {
  Tree out = Tree::object();
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Destinations::DynamicPublicIpv4>) {
          out.insert("kind", Tree::of_string("dynamic_public_ipv4"));
        } else if constexpr (std::is_same_v<K, Destinations::DynamicPublicIpv6>) {
          out.insert("kind", Tree::of_string("dynamic_public_ipv6"));
        } else if constexpr (std::is_same_v<K, Destinations::DynamicPublicIp>) {
          out.insert("kind", Tree::of_string("dynamic_public_ip"));
        } else {
          out.insert("kind", Tree::of_string("exact"));
          Tree sockets = Tree::array();
          for (const auto& s : kind.sockets)
            sockets.push_back(Tree::of_string(to_string(s.socket)));
          out.insert("sockets", std::move(sockets));
        }
      },
      destinations.value);
  return out;
}

}  // namespace quorvan::api_types
