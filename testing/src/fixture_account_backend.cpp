#include "testing/fixture_account_backend.hpp"

#include <chrono>
#include <ctime>

#include "api_types/backend_replies.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace quorvan::testing {

namespace at = api_types;

namespace {

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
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

void FixtureAccountBackend::set_permit_edit(std::function<void(std::vector<std::uint8_t>&)> edit) {
  std::lock_guard lock(mutex_);
  permit_edit_ = std::move(edit);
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
  if (path == kClientLogin || path == kClientRefresh) {
    const std::string n = std::to_string(++tokens_issued_);
    return "{\"token\":\"access-" + n + "\",\"refresh_token\":\"refresh-" + n +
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
    std::string text = base::base64_encode(permit);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (auto& c : text) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    return "{\"permit\":\"" + text + "\"}";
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
  if (knobs.padded_to && response.body.size() < *knobs.padded_to) {
    response.body.append(*knobs.padded_to - response.body.size(), ' ');
  }
  return response;
}

}  // namespace quorvan::testing
