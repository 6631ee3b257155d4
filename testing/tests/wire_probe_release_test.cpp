// The candidate release manifest through the probe program: read whole up to its file's limit,
// with the manifest reader's one refusal.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/wire_probe_run.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace {

// The probe fed from a file: a manifest near its limit does not fit a command line, and the file
// holds exactly its bytes.
std::string probe_release(const std::string& input, int& status) {
  quorvan::testing::TemporaryDirectory scratch;
  scratch.put("candidate-release.json", input);
  const std::string command = std::string(QUORVAN_WIRE_PROBE) + " Release < '" +
                              (scratch.path() / "candidate-release.json").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  status = ::pclose(pipe);
  return out;
}

std::string digest_json(int seed) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string((seed + i) % 256);
  return out + "]";
}

// A v03 manifest with one artifact and no optional key.
std::string manifest() {
  return R"({"version":"1.0.0","family":"v03","route_service":"QuorvanGen2RouteService",)"
         R"("capabilities":0,"source_commit":"0123456789abcdef0123456789abcdef01234567",)"
         R"("preferences_schema":1,"journal_schema":1,)"
         R"("target":{"architecture":"x64","windows_builds":[19045],)"
         R"("secure_boot_required":false,"hvci_compatible":false},"ipc_protocol":"p",)"
         R"("artifacts":[{"role":"launcher","name":"Quorvan.exe","size":1,"sha256":)" +
         digest_json(1) + R"(,"trust":{"kind":"microsoft_catalogue"}}]})";
}

std::string padded_to(std::size_t size) {
  std::string text = manifest();
  text.append(size - text.size(), ' ');
  return text;
}

TEST(WireProbeRelease, ReadsTheCandidateManifestWithItsRefusals) {
  int status = 0;
  const std::string listed = quorvan::testing::run_wire_probe("--list", "", status);
  EXPECT_NE(listed.find("\nRelease\n"), std::string::npos);

  const std::string good = manifest();
  struct Case {
    const char* what;
    std::string text;
    const char* output;
  };
  const Case cases[] = {
      {"a good manifest", good, "ok\n"},
      {"white space up to the limit", padded_to(131'072), "ok\n"},
      {"one byte above the limit", padded_to(131'073),
       "candidate-release.json longer than 131072 bytes: Evidence\n"},
      {"a repeated key", R"({"version":"1.0.0",)" + good.substr(1), "Evidence\n"},
      {"an unknown key", R"({"extra":1,)" + good.substr(1), "Evidence\n"},
      {"a second value", good + ",", "Evidence\n"},
      {"white space only", " \n", "Evidence\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(probe_release(c.text, status), c.output);
    EXPECT_EQ(WEXITSTATUS(status), std::string(c.output) == "ok\n" ? 0 : 1);
  }
}

}  // namespace
