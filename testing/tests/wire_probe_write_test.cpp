/*
 * Checks the JSON the probe writes back after reading a named record, one process per case. Each
 * case passes the record name after --write and the JSON on standard input, then compares the
 * whole output and the exit code: 0 for a rewritten record, 1 for input that cannot be read, 2 for
 * an unknown record name.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/wire_probe_run.hpp"

namespace {

TEST(WireProbeWrite, RewritesThroughTheServiceWriter) {
  // `output` is compared whole: a rewritten record ends without a line feed, while the error text
  // ends with one.
  struct Case {
    const char* record;
    const char* input;
    const char* output;
    int exit_code;
  };
  // Omission depends on the record: the stop origin drops its null `win32`, yet the path status
  // keeps its nulls. Whole numbers in floating-point fields gain a fraction, so 25 becomes 25.0.
  // The Tree records come out with sorted keys, and the catalogue entry also gains empty values
  // for absent members.
  const Case cases[] = {
      // Keys in any order and white space in; declaration order, compact, omissions out.
      {"V1Gen2StopOrigin", R"({ "op": "arm", "kind": "driver", "win32": null })",
       R"({"kind":"driver","op":"arm"})", 0},
      {"V1Gen2Notice",
       R"({"udp_routes":{"b":{"destination":2,"relays":[]},)"
       R"("a":{"destination":1,"relays":["r"]}},"routing_paused":false})",
       R"({"udp_routes":{"a":{"destination":1,"relays":["r"]},"b":{"destination":2,"relays":[]}}})",
       0},
      {"V1PathStatus",
       R"({"path_id":"p","role":"r","interface_id":null,"interface_name":null,"physical_path":[],)"
       R"("exit_relay_id":"x","generation":null,"rtt_ms":25,"jitter_ms":null,"loss_percent":0,)"
       R"("healthy":true})",
       R"({"path_id":"p","role":"r","interface_id":null,"interface_name":null,"physical_path":[],)"
       R"("exit_relay_id":"x","generation":null,"rtt_ms":25.0,"jitter_ms":null,)"
       R"("loss_percent":0.0,"healthy":true})",
       0},
      {"ProcessMatcherTree", R"({"publisher":"P","executable":"g.exe","command_line_contains":[]})",
       R"({"executable":"g.exe","publisher":"P"})", 0},
      {"GameCatalogEntryTree",
       R"({"slug":"g","id":"1","art":null,"aliases":[],"game_wide_exit":false,"extra":1})",
       R"({"display_name":"","executables":[],"id":"1","process_matchers":[],"slug":"g"})", 0},
      {"GameArtworkTree", R"({"width":2,"height":3,"sha256":"ab","bytes":4,"updated_at":5})",
       R"({"bytes":4,"height":3,"sha256":"ab","updated_at":5,"width":2})", 0},
      {"DestinationsTree", R"({"sockets":["[::1]:8"],"kind":"exact"})",
       R"({"kind":"exact","sockets":["[::1]:8"]})", 0},
      {"Destinations", R"({"kind":"dynamic_public_ipv6","note":1})",
       R"({"kind":"dynamic_public_ipv6"})", 0},
      {"V1StartLease", R"({"instance":1})", ".: missing field `seq` at line 1 column 14\n", 1},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(quorvan::testing::run_wire_probe(std::string("--write ") + c.record, c.input, status),
              c.output)
        << c.record;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.record;
  }
  // An unknown name is told apart from bad input by its exit code, even though "{}" is valid JSON.
  int status = 0;
  EXPECT_EQ(quorvan::testing::run_wire_probe("--write NoSuchRecord", "{}", status), "");
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
