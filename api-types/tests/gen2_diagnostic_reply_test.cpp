#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api_types/pipe/gen2_diagnostics.hpp"
#include "base/json/record.hpp"
#include "base/json/tree.hpp"

namespace quorvan::api_types {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

base::json::Tree tree(std::string_view text) {
  auto value = base::json::read_json<base::json::Tree>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : base::json::Tree();
}

V1Gen2DiagnosticRequest continuation() {
  V1Gen2DiagnosticRequest request;
  request.selection_revision = 4;
  request.application.fill(7);
  request.scope = 9;
  request.driver_epoch = Bytes16{};
  request.driver_epoch->fill(3);
  request.native_after = 10;
  request.service_after = 20;
  request.limit = 2;
  return request;
}

V1Gen2ServiceDiagnosticEvent event(std::uint64_t sequence, std::string kind = "tcp_open") {
  V1Gen2ServiceDiagnosticEvent e;
  e.sequence = sequence;
  e.kind = std::move(kind);
  e.scope = 9;
  e.policy_generation = 1;
  return e;
}

// A page that answers continuation() and passes every rule.
V1Gen2Acknowledgement answered() {
  V1Gen2Acknowledgement ack;
  V1Gen2DiagnosticPage& page = ack.diagnostics.emplace();
  page.schema = 2;
  page.application.fill(7);
  page.scope = 9;
  page.policy_generation = 5;
  page.driver_epoch.fill(3);
  page.native_after = 10;
  page.native_next = 12;
  page.oldest = 1;
  page.newest = 14;
  page.records = {tree(R"({"sequence":11,"scope":9,"kind":"x"})"),
                  tree(R"({"sequence":12,"scope":9})")};
  page.service.after = 20;
  page.service.next = 22;
  page.service.oldest = 3;
  page.service.newest = 30;
  page.service.events = {event(21), event(22, "")};
  return ack;
}

TEST(Gen2DiagnosticReply, AcceptanceRulesInOrder) {
  using Change = std::function<void(V1Gen2Acknowledgement&, std::optional<V1Gen2DiagnosticRequest>&)>;
  struct Case {
    std::string what;
    Change change;
    std::string outcome;
  };
  auto page = [](auto f) {
    return [f](V1Gen2Acknowledgement& a, std::optional<V1Gen2DiagnosticRequest>&) {
      f(*a.diagnostics);
    };
  };
  const std::string bounds = "diagnostic scope/epoch/cursor bounds";
  const std::string retention = "diagnostic retention bounds";
  const std::string ordering = "native diagnostic ordering/scope";
  const std::string events = "service diagnostic ordering/scope";
  const std::vector<Case> cases = {
      {"as answered", [](auto&, auto&) {}, "ok"},
      {"no request, no page",
       [](auto& a, auto& r) {
         a.diagnostics.reset();
         r.reset();
       },
       "ok"},
      {"no request", [](auto&, auto& r) { r.reset(); }, "unsolicited diagnostic data"},
      {"request limit 17", [](auto&, auto& r) { r->limit = 17; }, "diagnostic request bounds"},
      {"refusal with a page",
       [](auto& a, auto&) { a.state = V1Gen2AcknowledgementState::refused; },
       "refused diagnostic data"},
      {"refusal without a page",
       [](auto& a, auto&) {
         a.state = V1Gen2AcknowledgementState::refused;
         a.diagnostics.reset();
       },
       "ok"},
      {"no page", [](auto& a, auto&) { a.diagnostics.reset(); }, "diagnostic data missing"},
      {"schema 1", page([](auto& p) { p.schema = 1; }), bounds},
      {"other application", page([](auto& p) { p.application[31] = 8; }), bounds},
      {"other scope", page([](auto& p) { p.scope = 8; }), bounds},
      {"policy generation 0", page([](auto& p) { p.policy_generation = 0; }), bounds},
      {"zero epoch", page([](auto& p) { p.driver_epoch.fill(0); }), bounds},
      {"other epoch", page([](auto& p) { p.driver_epoch[0] = 4; }), bounds},
      {"any epoch for a first request",
       [](auto& a, auto& r) {
         r->driver_epoch.reset();
         r->native_after = 0;
         r->service_after = 0;
         a.diagnostics->driver_epoch[0] = 4;
         a.diagnostics->native_after = 0;
         a.diagnostics->records.clear();
         a.diagnostics->service.after = 0;
       },
       "ok"},
      {"native after differs", page([](auto& p) { p.native_after = 9; }), bounds},
      {"native next beyond newest", page([](auto& p) { p.native_next = 15; }), bounds},
      {"limit + 1 records",
       page([](auto& p) { p.records.push_back(tree(R"({"sequence":12,"scope":9})")); }), bounds},
      {"service after differs", page([](auto& p) { p.service.after = 21; }), bounds},
      {"service next beyond newest", page([](auto& p) { p.service.next = 31; }), bounds},
      {"limit + 1 events", page([](auto& p) { p.service.events.push_back(event(22)); }), bounds},
      {"native newest at the largest value",
       page([](auto& p) {
         p.newest = kMax;
       }),
       retention},
      {"native oldest past newest", page([](auto& p) { p.oldest = 15; }), retention},
      {"service oldest newest + 1, no events",
       page([](auto& p) {
         p.service.next = 20;
         p.service.newest = 20;
         p.service.oldest = 21;
         p.service.events.clear();
       }),
       "ok"},
      {"service oldest newest + 2", page([](auto& p) { p.service.oldest = 32; }), retention},
      {"service newest at the largest value", page([](auto& p) { p.service.newest = kMax; }),
       retention},
      {"a record that is an array", page([](auto& p) { p.records[0] = tree("[11,9]"); }),
       "native diagnostic object"},
      {"a record without sequence", page([](auto& p) { p.records[0] = tree(R"({"scope":9})"); }),
       "native sequence"},
      {"a fractional sequence",
       page([](auto& p) { p.records[0] = tree(R"({"sequence":11.0,"scope":9})"); }),
       "native sequence"},
      {"a repeated sequence",
       page([](auto& p) { p.records[1] = tree(R"({"sequence":11,"scope":9})"); }), ordering},
      {"a sequence at native after",
       page([](auto& p) { p.records[0] = tree(R"({"sequence":10,"scope":9})"); }), ordering},
      {"a record without scope", page([](auto& p) { p.records[1] = tree(R"({"sequence":12})"); }),
       ordering},
      {"a record of another scope",
       page([](auto& p) { p.records[1] = tree(R"({"sequence":12,"scope":8})"); }), ordering},
      {"an event at service after", page([](auto& p) { p.service.events[0].sequence = 20; }),
       events},
      {"an event beyond next", page([](auto& p) { p.service.events[1].sequence = 23; }), events},
      {"an event of another scope", page([](auto& p) { p.service.events[1].scope = 8; }), events},
      {"an event of generation 0",
       page([](auto& p) { p.service.events[1].policy_generation = 0; }), events},
      {"an upper-case kind", page([](auto& p) { p.service.events[0].kind = "Tcp"; }), events},
      {"a digit in the kind", page([](auto& p) { p.service.events[0].kind = "tcp2"; }), events},
      {"a kind of 65 letters",
       page([](auto& p) { p.service.events[0].kind = std::string(65, 'a'); }), events},
      {"a kind of 64 letters",
       page([](auto& p) { p.service.events[0].kind = std::string(64, 'a'); }), "ok"},
  };
  for (const auto& c : cases) {
    V1Gen2Acknowledgement ack = answered();
    std::optional<V1Gen2DiagnosticRequest> request = continuation();
    c.change(ack, request);
    auto checked = check_gen2_diagnostic_reply(ack, request);
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.outcome) << c.what;
  }
}

}  // namespace
}  // namespace quorvan::api_types
