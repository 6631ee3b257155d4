// The engine over "state.json": what a start keeps of the stored state, and the ordered checks a
// staged installer passes right before it starts.

#include "quorvan_update/update_engine.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <fstream>
#include <string>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_update/update_downloads.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

// Opens engines on a temporary folder and checks what open_engine, check_staged_update and
// complete_client_update leave in memory and on disk, with no network involved. staged() describes
// the bytes of kInstallerBytes, and EngineFolder::stage() writes that record and the file
// together, so a test starts from a matching pair and then spoils one thing. The folder has to be
// filled before open(), which reads the state, prunes it and writes it back. The last tests call
// the download helpers directly.
constexpr std::string_view kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kInstallerBytes = "the installer's bytes";

// Expiry is judged by the real clock, so test records have to be dated by it too.
std::uint64_t now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Gives lower-case hex, the form a staged hash must have: the same digest in upper case is
// refused.
std::string digest_of(std::string_view bytes) { return base::hex_encode(platform::sha256(bytes)); }

// A record that passes the staged checks on a stable engine trusting kThumbprint. Only the version
// varies; the notes address stays that of 2.0.0.
Staged staged(std::string version = "2.0.0") {
  Staged s;
  s.version = std::move(version);
  s.channel = Channel::stable;
  s.sha256 = digest_of(kInstallerBytes);
  s.size = kInstallerBytes.size();
  s.notes_url = "https://download.quorvan.com/notes/2.0.0";
  s.thumbprints = {std::string(kThumbprint)};
  s.expires_at = now() + 86'400;
  return s;
}

// The settings carry a callback that holds this, so an engine must not outlive the folder object
// it was opened from.
struct EngineFolder {
  EngineSettings settings(std::string installed = "1.5.0") const {
    EngineSettings s;
    s.updates = updates.path();
    s.manifest_base = parse_update_url("https://download.quorvan.com/download/updates/").value();
    s.installed = *quorvan_enrollment::parse_semantic_version(installed);
    s.trusted_signer_thumbprints = {std::string(kThumbprint)};
    s.signer_check = [this](const fs::path& file, std::span<const std::string> allowed) {
      checked.push_back(file.filename().string() + " " + allowed.front());
      return base::Result<void>{};
    };
    return s;
  }
  // The file is named after kInstallerBytes whatever the record says, so a record with another
  // hash would have no installer beside it.
  void stage(const Persisted& persisted) const {
    updates.put("state.json", format_persisted(persisted));
    updates.put(digest_of(kInstallerBytes) + ".exe", kInstallerBytes);
  }
  // Each call is a fresh start on the same folder and sees what the previous one wrote. It uses
  // EXPECT because ASSERT cannot return a value.
  UpdateEngine open(std::string installed = "1.5.0") const {
    auto engine = open_engine(settings(std::move(installed)));
    EXPECT_TRUE(engine.ok()) << engine.error().message;
    return std::move(engine).value();
  }
  testing::TemporaryDirectory updates;
  mutable std::vector<std::string> checked;
};

TEST(UpdaterState, ReadLeniently) {
  const struct {
    std::string text;
    // True where the text reads as a default Persisted, be it really empty or unusable; the parser
    // reports no error to tell them apart.
    bool empty;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {"not json", true},
      {R"({"attempts":{"2.0.0":4294967296},"sequences":{"stable":3}})", true},
      {R"({"sequences":null})", true},
      {R"({"sequences":{"stable":3},"sequences":{"stable":3}})", true},
      {R"({"sequences":{"stable":3,"stable":5},"later":[1]})", false},
      {R"([{"beta":9}])", false},
  };
  // One bad value discards everything: 4294967296 is one more than a 32-bit count can hold, so the
  // valid sequence beside it goes too. A repeated top-level field does the same, whereas an
  // unknown field is skipped and an array is read by position, its first element being the
  // sequences.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_persisted(c.text) == Persisted{}, c.empty);
  }
  // Inside a map a repeated key is no error and the last value wins, here 5 over 3.
  EXPECT_EQ(parse_persisted(R"({"sequences":{"stable":3,"stable":5}})").sequences.at("stable"), 5u);
  Persisted p;
  p.sequences = {{"stable", 4}, {"beta", 2}};
  p.attempts = {{"2.0.0", 1}};
  p.staged = staged();
  p.staged->client_only = ClientOnly{5, std::string(64, 'c')};
  // Both maps, the staged record and its nested client-only part have to survive the round trip.
  EXPECT_EQ(parse_persisted(format_persisted(p)), p);
  // The exact text matters, as the start tests compare state.json with it byte for byte.
  EXPECT_EQ(format_persisted(Persisted{}),
            "{\n  \"sequences\": {},\n  \"attempts\": {},\n  \"staged\": null\n}");
}

TEST(UpdaterState, AStartWithoutStateWritesBothFiles) {
  EngineFolder f;
  auto engine = f.open();
  EXPECT_EQ(f.updates.get("state.json"), format_persisted(Persisted{}));
  auto status = read_status(f.updates.path());
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status.value().phase, UpdatePhase::idle);
  EXPECT_EQ(status.value().installed, "1.5.0");

  // One byte above the limit: the start does not fail but goes on with an empty state and
  // overwrites the file.
  f.updates.put("state.json", std::string(kMostStateBytes + 1, ' '));
  (void)f.open();
  EXPECT_EQ(f.updates.get("state.json"), format_persisted(Persisted{}));

  EngineSettings no_slash = f.settings();
  // File names are added straight to the base path, so a base without the final slash is refused
  // at the start.
  no_slash.manifest_base.path = "/download/updates";
  EXPECT_EQ(open_engine(no_slash).error().message, "manifest base must end with '/'");
}

TEST(UpdaterState, AStartKeepsOnlyAStagedUpdateAboveTheInstalledOne) {
  EngineFolder f;
  // A well-formed digest name that belongs to no staged update, so its partial file is pruned at
  // the start.
  const std::string other = std::string(64, 'e');
  Persisted p;
  p.staged = staged("2.0.0");
  // With 1.5.0 installed only the 2.0.0 count survives: 1.4.0 is not above it and "x" is no
  // version.
  p.attempts = {{"2.0.0", 1}, {"1.4.0", 2}, {"x", 1}};
  f.stage(p);
  f.updates.put(other + ".partial", "old");
  auto engine = f.open();
  EXPECT_EQ(engine.persisted.staged, p.staged);
  EXPECT_EQ(engine.persisted.attempts, (std::map<std::string, std::uint32_t>{{"2.0.0", 1}}));
  // The stored state holds no phase; the start derives ready, and the available version, from the
  // staged record it kept.
  EXPECT_EQ(engine.status.phase, UpdatePhase::ready);
  EXPECT_EQ(engine.status.available, "2.0.0");
  EXPECT_FALSE(fs::exists(f.updates.path() / (other + ".partial")));
  EXPECT_TRUE(fs::exists(f.updates.path() / (p.staged->sha256 + ".exe")));

  // Installed now: the staged record and its attempts go, the phase stays idle.
  auto installed = f.open("2.0.0");
  EXPECT_FALSE(installed.persisted.staged);
  EXPECT_TRUE(installed.persisted.attempts.empty());
  EXPECT_EQ(installed.status.phase, UpdatePhase::idle);
  // With no staged record left to name it, the installer file is pruned as well.
  EXPECT_FALSE(fs::exists(f.updates.path() / (p.staged->sha256 + ".exe")));

  // A Gen2 installation keeps only a client-only release of its baseline.
  f.stage(p);
  // Staging again was needed because the last start removed both record and file. The record has
  // no client-only part, so a baseline alone is enough to drop it, although 2.0.0 is above 1.5.0.
  EngineSettings gen2 = f.settings();
  gen2.installed_baseline = std::string(64, 'c');
  EXPECT_FALSE(open_engine(gen2).value().persisted.staged);
}

TEST(UpdaterState, EachCheckOfAStagedInstallerInItsOrder) {
  const struct {
    std::string name;
    // Receives the record, the settings and the folder, so a case can spoil any of the three
    // before the engine opens.
    std::function<void(Staged&, EngineSettings&, EngineFolder&)> change;
    std::string expected;
  } cases[] = {
      {"good", [](Staged&, EngineSettings&, EngineFolder&) {}, "ok"},
      {"beta on stable", [](Staged& s, EngineSettings&, EngineFolder&) { s.channel = Channel::beta; },
       "staged update is on another channel"},
      {"beta on beta",
       [](Staged& s, EngineSettings& e, EngineFolder&) {
         s.channel = Channel::beta;
         e.channel = Channel::beta;
       },
       "ok"},
      {"upper-case hash",
       [](Staged& s, EngineSettings&, EngineFolder&) {
         // toupper is undefined for negative values, hence the cast to unsigned char; digits pass
         // through unchanged.
         for (char& c : s.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "invalid staged package hash"},
      {"untrusted", [](Staged& s, EngineSettings&, EngineFolder&) { s.thumbprints = {"AB"}; },
       "staged signer is not allowed"},
      {"nothing trusted",
       [](Staged&, EngineSettings& e, EngineFolder&) { e.trusted_signer_thumbprints.clear(); },
       "staged signer is not allowed"},
      {"shorter file", [](Staged& s, EngineSettings&, EngineFolder&) { s.size += 1; },
       "the staged installer changed on disk"},
      {"other bytes",
       [](Staged& s, EngineSettings&, EngineFolder& f) {
         // The replacement has the same 21 bytes in length, so only the hash can reveal it. The
         // case before it differs in size alone: 22 recorded, 21 on disk.
         f.updates.put(s.sha256 + ".exe", std::string(kInstallerBytes.size(), 'x'));
       },
       "the staged installer changed on disk"},
      {"signer refused",
       [](Staged&, EngineSettings& e, EngineFolder&) {
         e.signer_check = [](const fs::path&, std::span<const std::string>) {
           return base::Result<void>(base::fail("the signature has no timestamp"));
         };
       },
       "the signature has no timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFolder f;
    Staged s = staged();
    EngineSettings settings = f.settings();
    // The unspoiled record goes to disk; the case's own version is put into the engine after the
    // start.
    f.stage(Persisted{{}, {}, s});
    c.change(s, settings, f);
    auto engine = open_engine(settings);
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    // Set after opening, so the check sees the changed record whatever the start kept of the
    // stored one.
    engine.value().persisted.staged = s;
    auto checked = check_staged_update(engine.value());
    EXPECT_EQ(checked.ok() ? "ok" : checked.error().message, c.expected);
    if (checked.ok()) {
      // The installer is already held at this point: another open still succeeds, and what it
      // cannot get is the lock.
      auto other = platform::ProtectedDirectory::open(f.updates.path())
                       .value()
                       .open_file(s.sha256 + ".exe", false);
      ASSERT_TRUE(other);
      {
        // Moved into this inner scope so that the hold ends at its closing brace, before the
        // second lock attempt.
        const HeldInstaller held = std::move(checked).value();
        EXPECT_EQ(held.path, f.updates.path() / (s.sha256 + ".exe"));
        // Held from its hash on: no other open of the file takes it meanwhile.
        EXPECT_EQ(platform::lock_file_range(other.value().handle(), 0, UINT64_MAX).error(),
                  platform::win32::kLockViolation);
      }
      // The same lock now succeeds, which shows that destroying the held installer released the
      // file.
      EXPECT_TRUE(platform::lock_file_range(other.value().handle(), 0, UINT64_MAX));
      // Passing the check counts as an attempt, and it is already in state.json before any
      // installer is started.
      EXPECT_EQ(engine.value().persisted.attempts.at("2.0.0"), 1u);
      EXPECT_EQ(read_status(f.updates.path()).value().phase, UpdatePhase::installing);
      EXPECT_EQ(parse_persisted(f.updates.get("state.json")).attempts.at("2.0.0"), 1u);
    } else {
      // A refused check must not use up an attempt.
      EXPECT_EQ(engine.value().persisted.attempts.count("2.0.0"), 0u);
    }
  }
}

TEST(UpdaterState, AStagedUpdateWithoutExpiryIsClearedAtItsCheck) {
  EngineFolder f;
  Staged s = staged();
  // Zero stands for a record without an expiry. The start still keeps it; the check treats it as
  // expired and clears it.
  s.expires_at = 0;
  f.stage(Persisted{{}, {{"2.0.0", 1}}, s});
  auto engine = f.open();
  ASSERT_TRUE(engine.persisted.staged);
  EXPECT_EQ(check_staged_update(engine).error().message,
            "the staged release manifest expired; check for updates again");
  EXPECT_FALSE(engine.persisted.staged);
  // The count stays at the stored 1: clearing the record neither adds an attempt nor forgets the
  // earlier one.
  EXPECT_EQ(engine.persisted.attempts.at("2.0.0"), 1u);
  EXPECT_FALSE(parse_persisted(f.updates.get("state.json")).staged);
  EXPECT_EQ(read_status(f.updates.path()).value().phase, UpdatePhase::idle);
  EXPECT_EQ(check_staged_update(engine).error().message, "no update is staged");
}

TEST(UpdaterState, AClientOnlyCompletionInstallsTheStagedVersion) {
  EngineFolder f;
  Staged full = staged();
  f.stage(Persisted{{}, {}, full});
  auto engine = f.open();
  // The version matches, but a full release cannot be completed as a client update.
  EXPECT_EQ(complete_client_update(engine, "2.0.0").error().message,
            "client completion does not match staged update");
  engine.persisted.staged->client_only = ClientOnly{5, std::string(64, 'c')};
  // Now the record is client-only and the version is what differs.
  EXPECT_EQ(complete_client_update(engine, "2.0.1").error().message,
            "client completion does not match staged update");
  // Set beforehand so that the completion can be seen to clear it.
  engine.status.apply_requested = true;
  ASSERT_TRUE(complete_client_update(engine, "2.0.0").ok());
  EXPECT_EQ(engine.status.installed, "2.0.0");
  EXPECT_EQ(engine.status.phase, UpdatePhase::idle);
  EXPECT_FALSE(engine.status.apply_requested);
  EXPECT_FALSE(engine.persisted.staged);
  EXPECT_EQ(read_status(f.updates.path()).value().installed, "2.0.0");
  // A repeated completion finds the record gone and gets an error of its own, not the mismatch.
  EXPECT_EQ(complete_client_update(engine, "2.0.0").error().message, "no staged client");
}

TEST(UpdateDownloads, PruningKeepsTheCurrentInstallerAndEverythingElse) {
  testing::TemporaryDirectory updates;
  const std::string keep(64, 'a');
  // Upper-case hex on purpose: such names count as downloads too and are pruned.
  const std::string other(64, 'B');
  for (const auto& name :
       {keep + ".exe", keep + ".partial", other + ".exe", other + ".partial",
        std::string(63, 'c') + ".exe", std::string(65, 'c') + ".exe", std::string("status.json"),
        std::string("state.json"), other + ".EXE"}) {
    updates.put(name, "x");
  }
  // A directory with a matching name has to survive, as pruning removes files only.
  fs::create_directories(updates.path() / (std::string(64, 'd') + ".exe"));
  ASSERT_TRUE(prune_update_downloads(updates.path(), keep).ok());
  // Directory order is unspecified, so the names are collected in a set. Names of 63 or 65
  // characters and the ".EXE" ending do not match and stay.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(updates.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{keep + ".exe", keep + ".partial",
                                         std::string(63, 'c') + ".exe",
                                         std::string(65, 'c') + ".exe", "status.json",
                                         "state.json", other + ".EXE",
                                         std::string(64, 'd') + ".exe"}));
}

TEST(UpdateDownloads, ContentRangeStart) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"bytes 1000-4999/5000", 1000},
      {"bytes 1000-4999/*", 1000},
      {"bytes +1000-4999/+5000", 1000},
      {"bytes 1000-4999/6000", std::nullopt},
      {"bytes 999-4999/5000", 999},
      {"Bytes 1000-4999/5000", std::nullopt},
      {"bytes -4999/5000", std::nullopt},
      {"bytes +-1/5000", std::nullopt},
      {"bytes 1000-4999", std::nullopt},
      {"bytes 1000/5000", std::nullopt},
      {"bytes 99999999999999999999-/5000", std::nullopt},
      {"bytes 1000-\x01/5000", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // The total must be 5000 or "*", the unit is case-sensitive and both ends of the range must be
  // present. A leading plus is accepted, and twenty nines overflow 64 bits and give no value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    // 5000 is the expected total. The start is reported without being judged, so 999 comes back as
    // it is.
    EXPECT_EQ(parse_content_range_start(c.value, 5000), c.start);
  }
  testing::TemporaryDirectory folder;
  folder.put("f", kInstallerBytes);
  // Hashing the file must agree with hashing the same bytes in memory.
  EXPECT_EQ(sha256_file_hex(folder.path() / "f").value(), digest_of(kInstallerBytes));
}

}  // namespace
}  // namespace quorvan::quorvan_update
