// One update check against a fixture download host on 127.0.0.1: the manifests fetched per
// channel, the release chosen, its installer downloaded, checked and staged, and every refusal
// that ends the check.

#include "quorvan_update/update_cycle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "manifest_json.hpp"
#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "support/signed_manifests.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using testing::FixtureRequest;
using testing::FixtureResponse;

// Runs whole update checks through an engine whose manifest and download clients are both pointed
// at a local fixture, and compares each outcome as a string: "ok" or the error's message.
// UpdateHost serves signed manifests and the installer and notes the requests its own routes get;
// CycleMachine owns that host, the update folder and the signer's answer, and opens engines over
// them. release() builds manifests whose size and digest fit the served bytes. A test publishes
// and writes any stored state first, then opens the engine, runs the cycle and reads back files,
// status and requests.
const std::string kInstaller(3000, 'i');

// The digest also names the files in the update folder: digest + ".partial" while a download is
// incomplete, digest + ".exe" once it is staged.
std::string hex_digest(std::string_view bytes) { return base::hex_encode(platform::sha256(bytes)); }

// The engine is given no clock here, so manifests have to be dated by the real one; the fixed
// test::kNow would not do.
std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Manifest release(Channel channel, std::string version, std::uint64_t sequence = 7) {
  Manifest m = test::good_manifest(channel, version);
  // Published 60 seconds ago with a life of 86,400, so it stays valid for another 86,340 seconds,
  // far longer than a test runs.
  m.published_at = seconds_now() - 60;
  m.expires_at = m.published_at + 86'400;
  m.sequence = sequence;
  // The path must be the one UpdateHost routes. The public host name can stay, because reached_at
  // leads the connection to the fixture.
  m.installer.url = "https://download.quorvan.com/files/setup.exe";
  // Size and digest come from the bytes the host serves, so changing kInstaller keeps the manifest
  // true.
  m.installer.size = kInstaller.size();
  m.installer.sha256 = hex_digest(kInstaller);
  return m;
}

// The download host: a manifest per channel (404 without one) and the installer.
struct UpdateHost {
  // The handlers capture this, so the object has to stay where it was built. Capturing word by
  // value is enough, as it points to a string literal that outlives the loop.
  UpdateHost() {
    for (const char* word : {"stable", "beta"}) {
      backend.route("GET", std::string("/download/updates/windows-") + word + ".json",
                    [this, word](const FixtureRequest& request) {
                      std::lock_guard lock(mutex);
                      requests.push_back(request.target);
                      // A missing header is noted as "", so baselines gains one entry for each
                      // manifest request and stays in step with them.
                      const auto header = request.headers.find("x-quorvan-update-baseline");
                      baselines.push_back(header == request.headers.end() ? "" : header->second);
                      FixtureResponse r;
                      // A channel nobody published to answers 404, which the cycle treats as
                      // having no offer rather than as an error.
                      const auto manifest = manifests.find(word);
                      if (manifest == manifests.end()) {
                        r.status = 404;
                      } else {
                        r.body = manifest->second;
                      }
                      return r;
                    });
    }
    backend.route("GET", "/files/setup.exe", [this](const FixtureRequest& request) {
      std::lock_guard lock(mutex);
      requests.push_back(request.target);
      FixtureResponse r;
      r.body = kInstaller;
      return r;
    });
  }
  // The envelope is signed here and stored under the manifest's own channel: later changes to m do
  // not reach the host, and publishing again replaces the earlier one.
  void publish(const Manifest& m) {
    std::lock_guard lock(mutex);
    manifests[std::string(channel_word(m.channel))] = test::signed_envelope(m);
  }
  // Returns a copy made under the lock, so the caller can compare it while handlers go on
  // appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }

  testing::FixtureBackend backend;
  std::mutex mutex;
  // Channel word, "stable" or "beta", to the envelope sent as the response body.
  std::map<std::string, std::string> manifests;
  std::vector<std::string> requests;
  std::vector<std::string> baselines;
};

// machine stands before manager because manager is initialised from its root, and members are
// initialised in declaration order.
struct CycleMachine {
  CycleMachine() {
    // updates() spells out the same ProgramData path by hand, so the two have to change together.
    environment.set("ProgramData", (machine.root() / "ProgramData").string());
    fs::create_directories(updates());
  }
  fs::path updates() const { return machine.root() / "ProgramData" / "Quorvan" / "Updates"; }
  // Opens an engine on the folder as it stands, with 1.5.0 installed. The signer callback holds
  // this, so the engine must not be used after its CycleMachine is gone.
  UpdateEngine engine(Channel channel = Channel::stable,
                      std::optional<std::string> baseline = std::nullopt) {
    EngineSettings s;
    s.updates = updates();
    // The trailing slash matters: open_engine refuses a base without one, and file names such as
    // windows-stable.json follow it directly.
    s.manifest_base = parse_compiled_manifest_base("https://download.quorvan.com/download/updates/").value();
    s.installed = *quorvan_enrollment::parse_semantic_version("1.5.0");
    s.installed_baseline = std::move(baseline);
    s.trusted_signer_thumbprints = {std::string(test::kThumbprint)};
    // The installer is 3,000 letters and carries no signature, so the answer is scripted.
    // signer_refusal is read at each call, not when the engine opens.
    s.signer_check = [this](const fs::path&, std::span<const std::string>) {
      return signer_refusal ? base::Result<void>(base::fail(*signer_refusal)) : base::Result<void>{};
    };
    s.channel = channel;
    // The default key id here has to equal the one signed_envelope uses by default, or no
    // published manifest would verify.
    s.manifest_keys = test::test_keys();
    auto opened = open_engine(std::move(s));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed open is reported
    // here and value() is still reached.
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    UpdateEngine e = std::move(opened).value();
    const backend_client::Endpoint fixture{host.backend.host(), host.backend.port(),
                                           host.backend.ca_pem()};
    // Both clients need the redirect before the first cycle: one fetches the manifests, the other
    // the installer.
    e.manifest_client.reached_at = fixture;
    e.download_client.reached_at = fixture;
    return e;
  }
  // "ok" means the check ended without an error, which includes finding nothing to install;
  // callers look at the staged record to tell the two apart.
  std::string cycle(UpdateEngine& e) {
    auto ran = testing::run_coroutine(run_update_cycle(e));
    return ran.ok() ? "ok" : ran.error().message;
  }
  // A file that cannot be opened reads as "", so tests use fs::exists where absence is the point.
  std::string file(std::string_view name) const {
    std::ifstream in(updates() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ::quorvan::test::TemporaryMachine machine;
  testing::ScopedEnvironment environment;
  ::quorvan::test::ManagerProcess manager{machine.root(), QUORVAN_SERVICE_MANAGER};
  UpdateHost host;
  // When set, the signer check fails with this text; when empty, it passes.
  std::optional<std::string> signer_refusal;
};

TEST(UpdateCycle, AnOfferIsDownloadedCheckedAndStagedOnce) {
  CycleMachine m;
  m.host.publish(release(Channel::stable, "2.0.0"));
  UpdateEngine e = m.engine();
  ASSERT_EQ(m.cycle(e), "ok");
  EXPECT_EQ(m.host.seen(), (std::vector<std::string>{"/download/updates/windows-stable.json",
                                                     "/files/setup.exe"}));
  const std::string digest = hex_digest(kInstaller);
  EXPECT_EQ(m.file(digest + ".exe"), kInstaller);
  const Status status = read_status(m.updates()).value();
  EXPECT_EQ(status.phase, UpdatePhase::ready);
  EXPECT_EQ(status.available, "2.0.0");
  EXPECT_TRUE(status.checked_at.has_value());
  const Persisted state = parse_persisted(m.file("state.json"));
  ASSERT_TRUE(state.staged);
  EXPECT_EQ(state.staged->sha256, digest);
  // 7 is release()'s default sequence. It is stored so that a later manifest with a lower one can
  // be refused.
  EXPECT_EQ(state.sequences.at("stable"), 7u);
  // Searched from the space before "staged", which leaves the start of the log line open.
  EXPECT_NE(m.file("updater.log").find(" staged 2.0.0 (" + digest + ")\n"), std::string::npos)
      << m.file("updater.log");

  // The same offer again: already staged, nothing downloaded.
  ASSERT_EQ(m.cycle(e), "ok");
  // Two requests from the first check plus one manifest request now; a second download would make
  // four.
  EXPECT_EQ(m.host.seen().size(), 3u);
}

// A check whose download is cut keeps what came and stages nothing; the next check asks only for
// the rest and stages the whole, verified installer.
TEST(UpdateCycle, ACutDownloadIsResumedByRangeAtTheNextCheck) {
  CycleMachine m;
  m.host.publish(release(Channel::stable, "2.0.0"));
  const std::size_t half = kInstaller.size() / 2;
  std::vector<std::string> ranges;
  // This route takes over from the one UpdateHost registered for the same path, so these requests
  // show up in ranges and not in seen().
  m.host.backend.route("GET", "/files/setup.exe", [&](const FixtureRequest& request) {
    std::lock_guard lock(m.host.mutex);
    const auto range = request.headers.find("range");
    ranges.push_back(range == request.headers.end() ? "" : range->second);
    FixtureResponse r;
    // The request has just been added, so a size of 1 means this is the first one.
    if (ranges.size() == 1) {
      r.body = kInstaller;
      r.cut_body = true;  // half of it, then the connection ends
    } else {
      r.status = 206;
      // With 3,000 bytes and half at 1,500 this reads "bytes 1500-2999/3000"; the last position is
      // inclusive, hence the minus one.
      r.headers["content-range"] = "bytes " + std::to_string(half) + "-" +
                                   std::to_string(kInstaller.size() - 1) + "/" +
                                   std::to_string(kInstaller.size());
      r.body = kInstaller.substr(half);
    }
    return r;
  });
  UpdateEngine e = m.engine();
  const std::string digest = hex_digest(kInstaller);
  // rfind from position 0 matches only at the start, so the cause after the colon is not pinned.
  EXPECT_EQ(m.cycle(e).rfind("download interrupted:", 0), 0u);
  EXPECT_EQ(m.file(digest + ".partial"), kInstaller.substr(0, half));
  EXPECT_FALSE(fs::exists(m.updates() / (digest + ".exe")));
  EXPECT_FALSE(parse_persisted(m.file("state.json")).staged);

  ASSERT_EQ(m.cycle(e), "ok");
  {
    std::lock_guard lock(m.host.mutex);
    // The first request carries no range; the second asks for "bytes=1500-", the length of the
    // partial file.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(half) + "-"}));
  }
  EXPECT_EQ(m.file(digest + ".exe"), kInstaller);
  EXPECT_FALSE(fs::exists(m.updates() / (digest + ".partial")));
  const Persisted state = parse_persisted(m.file("state.json"));
  ASSERT_TRUE(state.staged);
  EXPECT_EQ(state.staged->sha256, digest);
}

TEST(UpdateCycle, ABetaFollowerAsksStableFirstAndTakesTheHigherRelease) {
  CycleMachine m;
  m.host.publish(release(Channel::stable, "2.0.0"));
  m.host.publish(release(Channel::beta, "2.1.0-beta.1"));
  UpdateEngine e = m.engine(Channel::beta);
  ASSERT_EQ(m.cycle(e), "ok");
  EXPECT_EQ(m.host.seen(),
            (std::vector<std::string>{"/download/updates/windows-stable.json",
                                      "/download/updates/windows-beta.json", "/files/setup.exe"}));
  // 2.1.0-beta.1 beats 2.0.0 on its minor number, so its pre-release tag does not hold it back.
  EXPECT_EQ(e.persisted.staged->version, "2.1.0-beta.1");
  EXPECT_EQ(e.persisted.staged->channel, Channel::beta);
  // Two manifest requests, neither with a baseline header, since this engine has no installed
  // baseline.
  EXPECT_EQ(m.host.baselines, (std::vector<std::string>{"", ""}));
}

TEST(UpdateCycle, EachRefusalEndsTheCheck) {
  const std::string baseline(64, 'c');
  const struct {
    std::string name;
    std::function<void(CycleMachine&)> setup;
    std::optional<std::string> baseline;
    std::string expected;
  } cases[] = {
      {"nothing published", [](CycleMachine&) {}, std::nullopt, "ok"},
      {"not newer", [](CycleMachine& m) { m.host.publish(release(Channel::stable, "1.5.0")); },
       std::nullopt, "ok"},
      {"expired",
       [](CycleMachine& m) {
         Manifest r = release(Channel::stable, "2.0.0");
         // Expiry is set first and publication 100 seconds before it, so the dates stay in order
         // and expiry is the only thing wrong.
         r.expires_at = seconds_now() - 1;
         r.published_at = r.expires_at - 100;
         m.host.publish(r);
       },
       std::nullopt, "stable update channel: release manifest has expired"},
      {"older sequence",
       [](CycleMachine& m) {
         m.host.publish(release(Channel::stable, "2.0.0", 2));
         Persisted seen;
         seen.sequences["stable"] = 3;
         // The temporary stream is closed at the end of this statement, so the state is on disk
         // before the engine opens.
         std::ofstream(m.updates() / "state.json") << format_persisted(seen);
       },
       std::nullopt, "the stable manifest is older than one already seen"},
      {"full release on a Gen2 installation",
       [&](CycleMachine& m) {
         Manifest r = release(Channel::stable, "2.0.0");
         // The release is bound to a baseline of 64 'd' while the installation has 64 'c'.
         r.client_only = ClientOnly{5, std::string(64, 'd')};
         m.host.publish(r);
       },
       baseline, "stable update channel: server returned an update for another routing baseline"},
      {"client-only release elsewhere",
       [](CycleMachine& m) {
         Manifest r = release(Channel::stable, "2.0.0");
         // Here the release names a baseline and the installation has none.
         r.client_only = ClientOnly{5, std::string(64, 'c')};
         m.host.publish(r);
       },
       std::nullopt, "update kind does not match installed Gen2 boundary"},
      {"signer refused",
       [](CycleMachine& m) {
         m.host.publish(release(Channel::stable, "2.0.0"));
         m.signer_refusal = "the signature has no timestamp";
       },
       std::nullopt, "downloaded installer signature: the signature has no timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleMachine m;
    // Setup runs before the engine opens, because the stored sequence is read from state.json at
    // the start.
    c.setup(m);
    UpdateEngine e = m.engine(Channel::stable, c.baseline);
    // The first two cases expect "ok": nothing to install is no error, but like the refusals they
    // must leave nothing staged.
    EXPECT_EQ(m.cycle(e), c.expected);
    EXPECT_FALSE(fs::exists(m.updates() / (hex_digest(kInstaller) + ".exe")));
    EXPECT_FALSE(parse_persisted(m.file("state.json")).staged);
    if (c.baseline) {
      EXPECT_EQ(m.host.baselines, std::vector<std::string>{baseline});
    }
    const auto phase = read_status(m.updates()).value().phase;
    // This case fails after its download has finished, so the phase has to come back to idle.
    if (c.name == "signer refused") {
      EXPECT_EQ(phase, UpdatePhase::idle);
    }
  }
}

}  // namespace
}  // namespace quorvan::quorvan_update
