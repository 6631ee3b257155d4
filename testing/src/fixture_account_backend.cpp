#include "testing/fixture_account_backend.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <span>

#include "api_types/backend_replies.hpp"
#include "api_types/measurement_reports.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace quorvan::testing {

namespace at = api_types;

namespace {

std::string base64_url_unpadded(std::span<const std::uint8_t> bytes) {
  std::string text = base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

void write_choice(base::json::Writer& w, const at::Gen2InitialRouteChoice& c) {
  w.begin_object();
  w.key("slug");
  w.string(c.slug);
  w.key("exit_relay_id");
  w.string(c.exit_relay_id);
  w.key("logical_route_id");
  w.string(c.logical_route_id);
  w.key("measured_ip");
  w.string(c.measured_ip);
  w.key("estimated_client_to_exit_ms");
  w.unsigned_integer(c.estimated_client_to_exit_ms);
  w.end_object();
}

void write_hops(base::json::Writer& w, const std::vector<at::RelayHopLatency>& hops) {
  w.begin_array();
  for (const auto& hop : hops) {
    w.begin_object();
    w.key("from");
    w.string(hop.from);
    w.key("to");
    w.string(hop.to);
    w.key("latency_ms");
    w.unsigned_integer(hop.latency_ms);
    w.end_object();
  }
  w.end_array();
}

void write_texts(base::json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& text : texts) w.string(text);
  w.end_array();
}

void write_optional(base::json::Writer& w, const std::optional<std::uint32_t>& value) {
  if (value) {
    w.unsigned_integer(*value);
  } else {
    w.null();
  }
}

std::string write_relay_network(const at::RelayNetwork& network) {
  base::json::Writer w;
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  for (const auto& node : network.nodes) {
    w.begin_object();
    w.key("id");
    w.string(node.id);
    w.key("name");
    w.string(node.name);
    w.key("host");
    w.string(node.host);
    w.key("probe_hosts");
    write_texts(w, node.probe_hosts);
    w.end_object();
  }
  w.end_array();
  w.key("links");
  w.begin_array();
  for (const auto& link : network.links) {
    w.begin_object();
    w.key("from");
    w.string(link.from);
    w.key("to");
    w.string(link.to);
    w.key("latency_ms");
    write_optional(w, link.latency_ms);
    w.end_object();
  }
  w.end_array();
  w.key("enabled_routes");
  write_texts(w, network.enabled_routes);
  // A member the client's record does not list, as a later backend adds them: the client skips it.
  w.key("published_by");
  w.string("fixture");
  w.key("route_variants");
  w.begin_array();
  for (const auto& variant : network.route_variants) {
    w.begin_object();
    w.key("route_id");
    w.string(variant.route_id);
    w.key("variant_id");
    w.string(variant.variant_id);
    w.key("entry_host");
    w.string(variant.entry_host);
    w.key("internal_latency_ms");
    write_optional(w, variant.internal_latency_ms);
    w.key("entry_port");
    w.unsigned_integer(variant.entry_port);
    w.key("physical_path");
    write_texts(w, variant.physical_path);
    w.key("hops");
    write_hops(w, variant.hops);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string write_route_estimate(const at::RouteEstimateResponse& estimate) {
  base::json::Writer w;
  w.begin_object();
  w.key("route_id");
  w.string(estimate.route_id);
  w.key("logical_regions");
  write_texts(w, estimate.logical_regions);
  w.key("available");
  w.boolean(estimate.available);
  w.key("estimated_rtt_ms");
  write_optional(w, estimate.estimated_rtt_ms);
  w.key("physical_path");
  write_texts(w, estimate.physical_path);
  w.key("customer_to_ingress_latency_ms");
  write_optional(w, estimate.customer_to_ingress_latency_ms);
  w.key("hops");
  write_hops(w, estimate.hops);
  w.end_object();
  return w.take();
}

}  // namespace

FixtureAccountBackend::FixtureAccountBackend(FixtureBackend& backend) {
  backend.route("GET", kAuthorityStatus,
                [this](const FixtureRequest& r) { return answer(kAuthorityStatus, r); });
  backend.route("GET", kRegisteredDevice,
                [this](const FixtureRequest& r) { return answer(kRegisteredDevice, r); });
  backend.route("GET", kProbeCatalog,
                [this](const FixtureRequest& r) { return answer(kProbeCatalog, r); });
  backend.route("POST", kInitialRoutePlan,
                [this](const FixtureRequest& r) { return answer(kInitialRoutePlan, r); });
  backend.route("POST", kIssuedStatus,
                [this](const FixtureRequest& r) { return answer(kIssuedStatus, r); });
  backend.route("POST", kEndpointPermit,
                [this](const FixtureRequest& r) { return answer(kEndpointPermit, r); });
  backend.route("POST", kClientLogin,
                [this](const FixtureRequest& r) { return answer(kClientLogin, r); });
  backend.route("POST", kClientRefresh,
                [this](const FixtureRequest& r) { return answer(kClientRefresh, r); });
  backend.route("GET", kAccount, [this](const FixtureRequest& r) { return answer(kAccount, r); });
  backend.route("GET", kGames, [this](const FixtureRequest& r) { return answer(kGames, r); });
  backend.route("GET", kRelayNetwork,
                [this](const FixtureRequest& r) { return answer(kRelayNetwork, r); });
  backend.route("POST", kRouteEstimate,
                [this](const FixtureRequest& r) { return answer(kRouteEstimate, r); });
  for (const char* path : {kSetTicket, kOptimize, kStandby, kRecover}) {
    backend.route("POST", path, [this, path](const FixtureRequest& r) { return answer(path, r); });
  }
  backend.route("POST", kDeviceRegister,
                [this](const FixtureRequest& r) { return answer(kDeviceRegister, r); });
  backend.route("POST", kSessionStop,
                [this](const FixtureRequest& r) { return answer(kSessionStop, r); });
}

void FixtureAccountBackend::set_games(api_types::GameCatalogResponse games,
                                      std::optional<std::string> etag) {
  std::lock_guard lock(mutex_);
  games_ = std::move(games);
  games_etag_ = std::move(etag);
}

void FixtureAccountBackend::set_relay_network(at::RelayNetwork network) {
  std::lock_guard lock(mutex_);
  network_ = std::move(network);
}

void FixtureAccountBackend::set_route_estimate(at::RouteEstimateResponse estimate) {
  std::lock_guard lock(mutex_);
  auto route_id = estimate.route_id;
  estimates_[route_id] = std::move(estimate);
}

void FixtureAccountBackend::hold_estimates(std::size_t batch, std::size_t total) {
  std::lock_guard lock(mutex_);
  estimate_batch_ = batch;
  estimates_left_ = total;
}

std::size_t FixtureAccountBackend::peak_estimates_in_flight() const {
  std::lock_guard lock(mutex_);
  return peak_estimates_;
}

void FixtureAccountBackend::hold_estimate(std::function<void()> send) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    // A released reply cannot have gone out before its delay ran: it is still outstanding.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(estimates_released_, [now](auto due_at) { return due_at <= now; });
    held_estimates_.push_back(std::move(send));
    peak_estimates_ =
        std::max(peak_estimates_, held_estimates_.size() + estimates_released_.size());
    if (held_estimates_.size() < std::min(estimate_batch_, estimates_left_)) return;
    estimates_left_ -= std::min(estimates_left_, held_estimates_.size());
    estimates_released_.insert(estimates_released_.end(), held_estimates_.size(),
                               now + kEstimateReleaseDelay);
    due.swap(held_estimates_);
  }
  for (auto& sender : due) sender();
}

std::string account_assertion(std::string_view account, std::string_view signature) {
  base::json::Writer w;
  w.begin_object();
  w.key("sub");
  w.string(account);
  w.end_object();
  const std::string subject = w.take();
  return "v1e1." +
         base64_url_unpadded(
             {reinterpret_cast<const std::uint8_t*>(subject.data()), subject.size()}) +
         "." + std::string(signature);
}

std::string FixtureAccountBackend::access_token(std::uint64_t n) const {
  std::lock_guard lock(mutex_);
  return account_assertion(account_, "access-" + std::to_string(n));
}

void FixtureAccountBackend::set_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  token_lifetime_ = seconds;
}

void FixtureAccountBackend::set_account(std::string account, std::string device,
                                        std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
  device_ = std::move(device);
  generation_ = generation;
}

void FixtureAccountBackend::set_registered_device(std::string id) {
  std::lock_guard lock(mutex_);
  registered_device_ = std::move(id);
}

void FixtureAccountBackend::set_issued(std::string issued_json) {
  std::lock_guard lock(mutex_);
  issued_ = std::move(issued_json);
}

void FixtureAccountBackend::set_catalog(at::PhysicalRelayProbeCatalogResponse catalog) {
  std::lock_guard lock(mutex_);
  catalog_ = std::move(catalog);
}

void FixtureAccountBackend::set_plan_exits(std::map<std::string, FixturePlanExit> exits) {
  std::lock_guard lock(mutex_);
  exits_ = std::move(exits);
}

void FixtureAccountBackend::set_plan_edit(std::function<void(at::Gen2InitialRouteResponse&)> edit) {
  std::lock_guard lock(mutex_);
  plan_edit_ = std::move(edit);
}

void FixtureAccountBackend::set_asked_plan_edit(
    std::function<void(const at::Gen2InitialRouteRequest&, at::Gen2InitialRouteResponse&)> edit) {
  std::lock_guard lock(mutex_);
  asked_plan_edit_ = std::move(edit);
}

void FixtureAccountBackend::set_permit_edit(std::function<void(std::vector<std::uint8_t>&)> edit) {
  std::lock_guard lock(mutex_);
  permit_edit_ = std::move(edit);
}

void FixtureAccountBackend::set_password(std::optional<std::string> password) {
  std::lock_guard lock(mutex_);
  password_ = std::move(password);
}

void FixtureAccountBackend::set_knobs(const std::string& path, FixtureRouteKnobs knobs) {
  std::lock_guard lock(mutex_);
  knobs_[path] = std::move(knobs);
}

std::uint64_t FixtureAccountBackend::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

std::optional<FixtureRequest> FixtureAccountBackend::last_request(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = last_.find(path);
  if (found == last_.end()) return std::nullopt;
  return found->second;
}

std::string FixtureAccountBackend::write_plan_reply(const at::Gen2InitialRouteResponse& reply) {
  base::json::Writer w;
  w.begin_object();
  w.key("choices");
  w.begin_array();
  for (const auto& c : reply.choices) write_choice(w, c);
  w.end_array();
  w.key("plans");
  w.begin_array();
  for (const auto& p : reply.plans) {
    w.begin_object();
    w.key("slug");
    w.string(p.slug);
    w.key("candidates");
    w.begin_array();
    for (const auto& c : p.candidates) write_choice(w, c);
    w.end_array();
    w.key("links");
    w.begin_array();
    for (const auto& l : p.links) {
      w.begin_object();
      w.key("from_relay_id");
      w.string(l.from_relay_id);
      w.key("to_relay_id");
      w.string(l.to_relay_id);
      w.key("latency_ms");
      if (l.latency_ms) {
        w.unsigned_integer(*l.latency_ms);
      } else {
        w.null();
      }
      w.key("healthy");
      w.boolean(l.healthy);
      w.key("sampled_at");
      w.unsigned_integer(l.sampled_at);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::string FixtureAccountBackend::write_catalog(
    const at::PhysicalRelayProbeCatalogResponse& catalog) {
  std::string out = "{\"relays\":[";
  for (std::size_t i = 0; i < catalog.relays.size(); ++i) {
    if (i) out += ",";
    at::write_physical_relay_probe_target_json(out, catalog.relays[i]);
  }
  out += "],\"sampled_at\":" + std::to_string(catalog.sampled_at) + "}";
  return out;
}

std::string FixtureAccountBackend::build_body(const std::string& path,
                                              const FixtureRequest& request) {
  if (path == kGames) {
    std::string body;
    api_types::write_game_catalog_response_json(games_, body);
    return body;
  }
  if (path == kAuthorityStatus) {
    base::json::Writer w;
    w.begin_object();
    w.key("sub");
    w.string(account_);
    w.key("dev");
    w.string(device_);
    w.key("generation");
    w.unsigned_integer(generation_);
    w.end_object();
    return w.take();
  }
  if (path == kRegisteredDevice) {
    base::json::Writer w;
    w.begin_object();
    w.key("registered_device_id");
    w.string(registered_device_);
    w.end_object();
    return w.take();
  }
  if (path == kProbeCatalog) return write_catalog(catalog_);
  if (path == kRelayNetwork) return write_relay_network(network_);
  if (path == kRouteEstimate) {
    at::RouteEstimateResponse estimate;
    if (auto asked = base::json::read_json<at::RouteEstimateRequest>(request.body)) {
      estimate.route_id = asked->route_id;
    }
    estimate.available = true;
    estimate.estimated_rtt_ms = 30;
    if (auto set = estimates_.find(estimate.route_id); set != estimates_.end()) {
      estimate = set->second;
    }
    return write_route_estimate(estimate);
  }
  if (path == kClientLogin || path == kClientRefresh) {
    const std::string n = std::to_string(++tokens_issued_);
    return "{\"token\":\"" + account_assertion(account_, "access-" + n) +
           "\",\"refresh_token\":\"refresh-" + n +
           "\",\"expires_in\":" + std::to_string(token_lifetime_) + "}";
  }
  if (path == kAccount) return R"({"email":"a@b.c","is_admin":false,"plan":"free"})";
  if (path == kSetTicket || path == kOptimize || path == kStandby || path == kRecover) return "{}";
  if (path == kIssuedStatus) return *issued_;
  if (path == kDeviceRegister) {
    return "{\"device_id\":\"" + registered_device_ + "\",\"address\":\"127.0.0.1\"}";
  }
  if (path == kSessionStop) return "{}";
  if (path == kEndpointPermit) {
    // The permit names the ticket it was asked for; the relay's part is a fixed test pattern.
    const std::string key = "\"ticket\":\"";
    std::vector<std::uint8_t> permit;
    if (auto at_key = request.body.find(key); at_key != std::string::npos) {
      const auto from = at_key + key.size();
      const auto to = request.body.find('"', from);
      auto ticket = at::decode_base64_url_unpadded(request.body.substr(from, to - from));
      if (ticket) permit = std::move(ticket).value();
    }
    permit.resize(kPermitBytes, 0x5A);
    if (permit_edit_) permit_edit_(permit);
    return "{\"permit\":\"" + base64_url_unpadded(permit) + "\"}";
  }
  // The plan: each asked game gets its first eligible exit this backend knows.
  auto asked = base::json::read_json<at::Gen2InitialRouteRequest>(request.body);
  at::Gen2InitialRouteResponse reply;
  if (asked) {
    for (const auto& game : asked->games) {
      for (const auto& exit : game.eligible_exit_relay_ids) {
        auto known = exits_.find(exit);
        if (known == exits_.end()) continue;
        at::Gen2InitialRouteChoice choice{game.slug, exit, known->second.logical_route_id,
                                          known->second.ingress_ip, 20};
        reply.choices.push_back(choice);
        reply.plans.push_back({game.slug, {choice}, {}, {}});
        break;
      }
    }
  }
  if (asked && asked_plan_edit_) asked_plan_edit_(*asked, reply);
  if (plan_edit_) plan_edit_(reply);
  return write_plan_reply(reply);
}

FixtureResponse FixtureAccountBackend::answer(const std::string& path,
                                              const FixtureRequest& request) {
  std::lock_guard lock(mutex_);
  ++counts_[path];
  last_[path] = request;
  FixtureResponse response;
  const auto& knobs = knobs_[path];
  const auto date = knobs.date ? *knobs.date : http_date();
  if (!date.empty()) response.headers["date"] = date;
  response.headers["content-type"] = "application/json";
  if (knobs.stall) {
    response.stall = true;
    return response;
  }
  response.delay = knobs.delay;
  if (path == kClientLogin && password_) {
    std::string field = "\"password\":";
    base::json::append_json_string(field, *password_);
    if (request.body.find(field) == std::string::npos) {
      response.status = 401;
      response.body = kWrongPasswordBody;
      return response;
    }
  }
  if (path == kIssuedStatus && !issued_ && !knobs.body) {
    response.status = 404;
    response.body = "no issued identity";
    return response;
  }
  if (knobs.status) {
    response.status = *knobs.status;
    if (knobs.retry_after) response.headers["retry-after"] = *knobs.retry_after;
    response.body = knobs.body ? *knobs.body : std::string("request refused");
    return response;
  }
  if (path == kGames && games_etag_) {
    response.headers["etag"] = *games_etag_;
    const auto asked = request.headers.find("if-none-match");
    if (asked != request.headers.end() && asked->second == *games_etag_ && !knobs.body) {
      response.status = 304;
      return response;
    }
  }
  response.body = knobs.body ? *knobs.body : build_body(path, request);
  if (path == kRouteEstimate && estimate_batch_ > 0) {
    response.defer = [this](std::function<void()> send) { hold_estimate(std::move(send)); };
    // A released batch goes out a little later, so that requests sent beyond the limit arrive
    // while the batch is still held and raise the peak.
    response.delay = kEstimateReleaseDelay;
  }
  if (knobs.padded_to && response.body.size() < *knobs.padded_to) {
    response.body.append(*knobs.padded_to - response.body.size(), ' ');
  }
  return response;
}

}  // namespace quorvan::testing
