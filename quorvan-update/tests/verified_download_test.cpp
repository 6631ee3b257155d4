// The installer download against a fixture host on 127.0.0.1: resumption by Range, the server's
// answers that restart or refuse it, and the size and digest that make it final.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_update/update_downloads.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
using testing::FixtureRequest;
using testing::FixtureResponse;

// Downloads a 5000-byte installer from a local fixture host and checks the files left on disk, the
// Range headers sent and the error returned. UpdateHost records each request and lets the test's
// function answer it; Download points the client at that host and expects the size and digest of
// these bytes. The partial file, named by the digest, carries progress from one run to the next,
// so tests either plant it or cut a transfer and run again. A verified download ends under the
// same digest with .exe.
const std::string kInstaller = [] {
  std::string bytes(5000, '\0');
  // Neighbouring bytes differ, so a body taken from the wrong offset shows: byte 999 is 'l' and
  // byte 1000 is 'm'.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}();

// Gives the form that download_installer accepts as a hash; the last test shows that the same
// digest in upper case is refused.
std::string hex_digest(std::string_view bytes) { return base::hex_encode(platform::sha256(bytes)); }

// Answers each request with the response the test gives for its Range header ("" for none).
struct UpdateHost {
  // The route keeps a pointer to this object, which therefore must stay in place; its mutex member
  // already rules out copying and moving it.
  explicit UpdateHost(std::function<FixtureResponse(const std::string& range)> answer) {
    backend.route("GET", "/files/setup.exe", [this, answer](const FixtureRequest& request) {
      // Held while the answer is made as well, so requests are answered one at a time and the last
      // recorded range belongs to this request.
      std::lock_guard lock(mutex);
      const auto range = request.headers.find("range");
      ranges.push_back(range == request.headers.end() ? "" : range->second);
      agents.push_back(request.headers.count("user-agent") ? request.headers.at("user-agent") : "");
      return answer(ranges.back());
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return ranges;
  }
  testing::FixtureBackend backend;
  std::mutex mutex;
  std::vector<std::string> ranges;
  std::vector<std::string> agents;
};

FixtureResponse whole() {
  FixtureResponse r;
  r.body = kInstaller;
  return r;
}

// Answers as a server that resumes: from(1000) sends "bytes 1000-4999/5000" and the last 4000
// bytes. A total of "*" means that the server does not state the full length.
FixtureResponse from(std::size_t offset, std::string total = "5000") {
  FixtureResponse r;
  r.status = 206;
  r.headers["content-range"] =
      "bytes " + std::to_string(offset) + "-4999/" + std::move(total);
  r.body = kInstaller.substr(offset);
  return r;
}

struct Download {
  explicit Download(UpdateHost& host) {
    client = build_download_client();
    // Sends the connection to the fixture host and gives the client that host's certificate
    // authority, while the target keeps its public address.
    client.reached_at = backend_client::Endpoint{host.backend.host(), host.backend.port(),
                                                 host.backend.ca_pem()};
    target.url = parse_update_url("https://download.quorvan.com/files/setup.exe").value();
    target.sha256 = hex_digest(kInstaller);
    target.size = kInstaller.size();
  }
  // May be called again on the same object: the updates folder stays, so a second run finds what
  // the first one left.
  base::Result<fs::path> run() {
    return testing::run_coroutine(download_installer(
        client, target, updates.path(),
        [this](std::uint64_t received, std::uint64_t total) {
          reports.emplace_back(received, total);
        }));
  }
  std::string partial() const { return updates.get(target.sha256 + ".partial"); }
  bool partial_exists() const {
    return fs::exists(updates.path() / (target.sha256 + ".partial"));
  }

  UpdateClient client;
  InstallerTarget target;
  testing::TemporaryDirectory updates;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
};

TEST(VerifiedDownload, AFreshDownloadAsksForTheWholeFileAndEndsVerified) {
  UpdateHost host([](const std::string&) { return whole(); });
  Download d(host);
  auto done = d.run();
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done.value(), d.updates.path() / (d.target.sha256 + ".exe"));
  EXPECT_EQ(d.updates.get(d.target.sha256 + ".exe"), kInstaller);
  EXPECT_FALSE(d.partial_exists());
  EXPECT_EQ(host.seen(), std::vector<std::string>{""});
  EXPECT_EQ(host.agents, std::vector<std::string>{"Quorvan-Updater/1.0.0"});
  ASSERT_FALSE(d.reports.empty());
  // The last report must show the full size, so progress ends at 5000 of 5000 and not at some
  // earlier chunk.
  EXPECT_EQ(d.reports.back(), std::make_pair(std::uint64_t{5000}, std::uint64_t{5000}));

  // Already complete on disk: no request at all.
  auto again = d.run();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(host.seen().size(), 1u);
}

TEST(VerifiedDownload, ACutDownloadResumesByRange) {
  std::atomic<int> calls{0};
  UpdateHost host([&](const std::string& range) {
    if (calls++ == 0) {
      FixtureResponse r = whole();
      r.cut_body = true;  // half of it, then the connection ends
      return r;
    }
    // A wrong range gets the whole file, with which the download could still succeed, so the check
    // of the recorded ranges below is what proves the resume.
    return range == "bytes=2500-" ? from(2500) : whole();
  });
  Download d(host);
  auto cut = d.run();
  ASSERT_FALSE(cut.ok());
  // The first 21 characters are exactly "download interrupted:"; the reason after them is left
  // open.
  EXPECT_EQ(cut.error().message.substr(0, 21), "download interrupted:");
  // Half of 5000 bytes arrived, offsets 0 to 2499, so the next request has to start at 2500.
  EXPECT_EQ(d.partial(), kInstaller.substr(0, 2500));
  auto resumed = d.run();
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  EXPECT_EQ(host.seen(), (std::vector<std::string>{"", "bytes=2500-"}));
  EXPECT_EQ(d.updates.get(d.target.sha256 + ".exe"), kInstaller);
}

// A host that answers and then goes silent is given up once the read bound passes, though the
// download as a whole has hours left; the next try starts from what came.
TEST(VerifiedDownload, AHostThatFallsSilentIsGivenUpAtTheReadBound) {
  UpdateHost host([](const std::string&) {
    FixtureResponse r;
    r.declared_length_only = kInstaller.size();
    return r;
  });
  Download d(host);
  // Shortened so that the test need not wait out the client's usual bound.
  d.client.read = std::chrono::milliseconds(300);
  auto silent = d.run();
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().message.find("receive timed out"), std::string::npos)
      << silent.error().message;
  EXPECT_TRUE(d.partial_exists());
}

// Each case starts with the first 1000 bytes on disk. What came is kept when a later try can build
// on it (503, short body), reads back empty when the server's range does not fit or it answers
// 416, and is deleted when the data proved wrong.
TEST(VerifiedDownload, TheServersAnswersToAResume) {
  const struct {
    std::string name;
    std::function<FixtureResponse()> answer;
    std::string expected;  // "ok" or the error
    std::string partial_after;
  } cases[] = {
      {"206 from the offset", [] { return from(1000); }, "ok", ""},
      {"206 of an unstated total", [] { return from(1000, "*"); }, "ok", ""},
      {"206 of another total", [] { return from(1000, "6000"); },
       "download failed with HTTP 206 Partial Content", ""},
      {"206 from elsewhere", [] { return from(999); },
       "download failed with HTTP 206 Partial Content", ""},
      {"200 instead", [] { return whole(); }, "ok", ""},
      {"416",
       [] {
         FixtureResponse r;
         r.status = 416;
         return r;
       },
       "the server refused to resume the download; it restarts on the next attempt", ""},
      {"503",
       [] {
         FixtureResponse r;
         r.status = 503;
         return r;
       },
       "download failed with HTTP 503 Service Unavailable", kInstaller.substr(0, 1000)},
      {"one byte too many",
       [] {
         // The range header is right, but 1000 bytes on disk and 4001 in the body make 5001, one
         // over the expected size.
         FixtureResponse r = from(1000);
         r.body += "!";
         return r;
       },
       "the server sent more data than the signed manifest allows", "(deleted)"},
      {"short body",
       [] {
         FixtureResponse r = from(1000);
         // The 2000 bytes left in the body bring the file to 3000 of 5000, although the range
         // header promises everything up to byte 4999.
         r.body.resize(2000);
         r.headers["content-range"] = "bytes 1000-4999/5000";
         return r;
       },
       "download incomplete (3000 of 5000 bytes); it resumes on the next attempt",
       kInstaller.substr(0, 3000)},
      {"other bytes",
       [] {
         FixtureResponse r = from(1000);
         // Flips one bit and keeps the length, so the size check passes and only the digest can
         // tell.
         r.body[0] ^= 1;
         return r;
       },
       "downloaded installer does not match the signed SHA-256", "(deleted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and a new folder for each case, so neither recorded ranges nor files carry over.
    UpdateHost host([&](const std::string&) { return c.answer(); });
    Download d(host);
    d.updates.put(d.target.sha256 + ".partial", kInstaller.substr(0, 1000));
    auto done = d.run();
    EXPECT_EQ(done.ok() ? "ok" : done.error().message, c.expected);
    // Exactly one request in every case: after a refusal, the same run does not try again by
    // itself.
    EXPECT_EQ(host.seen(), std::vector<std::string>{"bytes=1000-"});
    // A successful case is judged by the finished file, and its partial_after is not read.
    if (done.ok()) {
      EXPECT_EQ(d.updates.get(d.target.sha256 + ".exe"), kInstaller);
    } else if (c.partial_after == "(deleted)") {
      EXPECT_FALSE(d.partial_exists());
    } else {
      EXPECT_EQ(d.partial(), c.partial_after);
    }
  }
}

TEST(VerifiedDownload, APartialFileAsLongAsTheInstallerNeedsNoRequest) {
  UpdateHost host([](const std::string&) { return whole(); });
  Download d(host);
  // All 5000 bytes are already there, so only the check and the final name remain.
  d.updates.put(d.target.sha256 + ".partial", kInstaller);
  ASSERT_TRUE(d.run().ok());
  EXPECT_TRUE(host.seen().empty());

  Download longer(host);
  // At 5002 bytes the partial file is longer than the installer and cannot be resumed, so the
  // request goes out without a Range. It is the only one recorded, since the first download on
  // this host made none.
  longer.updates.put(longer.target.sha256 + ".partial", kInstaller + "xx");
  ASSERT_TRUE(longer.run().ok());
  EXPECT_EQ(host.seen(), std::vector<std::string>{""});

  Download upper(host);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper.target.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(upper.run().error().message, "invalid installer hash");
}

}  // namespace
}  // namespace quorvan::quorvan_update
