/*
 * Checks how a credential is rotated between two identity files, and how an enrollment request is
 * staged and staged again. A rotation is given the current selection, stores the new blob in the
 * other slot and leaves both selector files naming it; a reader refuses selectors that disagree.
 * Slots and EnrollmentFixture supply the state on disk, which the tests damage between calls to
 * see what is refused and what is left untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "support/enrollment_fixture.hpp"
#include "testing/required.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using test::EnrollmentFixture;
using Variant = MigrationError::Variant;

// A file that can't be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content, so a shorter text leaves no tail of the old one. The stream closes
// on return, before the code under test reads the file.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Members are initialised in the order they are declared: root has to come first so that
// credentials_path() is resolved with the temporary machine in place.
struct Slots {
  quorvan::test::TemporaryMachine root;
  Id16 installation{9, 9};
  std::filesystem::path dir = *credentials_path();

  // Each call opens a new set over the same directory, so a test can write through one and read
  // back through another. The directory is created if absent, even for a read-only set.
  CredentialSlotSet open(bool read_only = false) {
    auto directory = platform::ProtectedDirectory::open_creating(dir);
    quorvan::testing::required(directory);
    auto set = open_credential_slot_set(std::move(*directory), read_only);
    quorvan::testing::required(set);
    return std::move(*set);
  }
  std::string selector(std::size_t b) { return read_text(dir / std::string(kSelectorFiles[b])); }
};

// Sets the first byte and leaves the others zero; digest below does the same.
Id16 id(std::uint8_t v) {
  return Id16{v};
}
Digest32 digest(std::uint8_t v) {
  return Digest32{v};
}

// The first rotation has no current selection and gives sequence 1 in slot 0; the second is handed
// that selection and gives sequence 2 in slot 1. Reading through a separate read-only set shows
// that the result is on disk and not just in the writing set.
TEST(CredentialRotation, FirstThenReplacementAlternateSlots) {
  Slots s;
  auto set = s.open();
  auto first = migration::rotate_selected_credential(set, std::nullopt, s.installation, id(1),
                                                     digest(1), "one");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->slot, 0);
  auto second =
      migration::rotate_selected_credential(set, *first, s.installation, id(2), digest(2), "two");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(second->slot, 1);
  auto read = migration::read_selected_credential(s.open(true), s.installation);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->selection, *second);
  EXPECT_EQ(read->blob, "two");
  // The old slot is left as it was.
  EXPECT_EQ(read_text(s.dir / "identity0.dpapi"), "one");
}

TEST(CredentialRotation, HalfWrittenSelectorsAreRefusedThenCompleted) {
  Slots s;
  auto set = s.open();
  auto first = migration::rotate_selected_credential(set, std::nullopt, s.installation, id(1),
                                                     digest(1), "one");
  ASSERT_TRUE(first);
  // The selector text that the rotation to "two" has to produce: sequence 2, slot 1, the new
  // request and leaf, and the SHA-256 of the blob. It is built by hand so that the files can be
  // compared with it byte for byte.
  std::string next =
      base::json::write_json(Selection{1, s.installation, 2, 1, id(2), digest(2), [] {
                                         auto d = platform::sha256(std::string_view("two"));
                                         Digest32 out{};
                                         std::copy(d.begin(), d.end(), out.begin());
                                         return out;
                                       }()});
  // Selector 0 already names the new slot, selector 1 still the old one: the reader refuses.
  write_text(s.dir / "identity1.dpapi", "two");
  write_text(s.dir / "identity-selector0", next);
  auto torn = migration::read_selected_credential(s.open(true), s.installation);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error(), MigrationError::Binding);
  // Selector 0 cut short mid-write: the same rotation again completes both.
  for (std::size_t cut : {std::size_t{0}, next.size() / 2, next.size()}) {
    SCOPED_TRACE(cut);
    write_text(s.dir / "identity-selector0", next.substr(0, cut));
    write_text(s.dir / "identity-selector1", base::json::write_json(*first));
    // Passes the old selection with the same request, leaf and blob, as a caller would after an
    // interruption. The new blob is already in slot 1, and that must not make the retry fail.
    auto completed = migration::rotate_selected_credential(s.open(), *first, s.installation, id(2),
                                                           digest(2), "two");
    ASSERT_TRUE(completed) << completed.error().debug();
    EXPECT_EQ(s.selector(0), next);
    EXPECT_EQ(s.selector(1), next);
  }
}

TEST(CredentialRotation, Refusals) {
  struct Case {
    const char* what;
    // Gets both the files and the caller's selection, so a case can make either one wrong.
    std::function<void(Slots&, Selection&)> edit;
    Id16 request;
    Digest32 leaf;
    std::size_t size;
    Variant expected;
  };
  // Request 1 and leaf 1 belong to the current credential and can't be used again. "0ne" is as
  // long as "one", so a check of length alone would miss it. The foreign selector has sequence 7,
  // which is neither the current 1 nor the next 2. With UINT64_MAX there is no next sequence; the
  // files still say 1, yet Overflow is reported and not Binding.
  const std::vector<Case> cases = {
      {"same request", [](auto&, auto&) {}, id(1), digest(2), 3, Variant::Binding},
      {"same leaf", [](auto&, auto&) {}, id(2), digest(1), 3, Variant::Binding},
      {"too large", [](auto&, auto&) {}, id(2), digest(2), 131'073, Variant::Evidence},
      {"foreign selection in a selector",
       [](Slots& s, auto&) {
         write_text(s.dir / "identity-selector1",
                    base::json::write_json(
                        Selection{1, s.installation, 7, 1, id(5), digest(5), digest(5)}));
       },
       id(2), digest(2), 3, Variant::Binding},
      {"old identity changed",
       [](Slots& s, auto&) { write_text(s.dir / "identity0.dpapi", "0ne"); }, id(2), digest(2), 3,
       Variant::Binding},
      {"sequence exhausted", [](auto&, Selection& current) { current.sequence = UINT64_MAX; },
       id(2), digest(2), 3, Variant::Overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Slots s;
    auto first = migration::rotate_selected_credential(s.open(), std::nullopt, s.installation,
                                                       id(1), digest(1), "one");
    ASSERT_TRUE(first);
    Selection current = *first;
    c.edit(s, current);
    // Slot 1 is where this rotation would write, so equal content before and after shows that a
    // refusal leaves the target slot alone.
    std::string before1 = read_text(s.dir / "identity1.dpapi");
    auto result = migration::rotate_selected_credential(
        s.open(), current, s.installation, c.request, c.leaf, std::string(c.size, 'x'));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().variant(), c.expected);
    EXPECT_EQ(read_text(s.dir / "identity1.dpapi"), before1);
  }
}

TEST(CredentialRotation, ReadOnlySetRefusesWrites) {
  Slots s;
  ASSERT_TRUE(migration::rotate_selected_credential(s.open(), std::nullopt, s.installation, id(1),
                                                    digest(1), "one"));
  auto first = migration::read_selected_credential(s.open(true), s.installation);
  ASSERT_TRUE(first);
  // The selection is current and the request and leaf are new, so the read-only set is the only
  // reason left to refuse.
  auto refused = migration::rotate_selected_credential(s.open(true), first->selection,
                                                       s.installation, id(2), digest(2), "two");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
}

TEST(CredentialRotation, SelectorSizeBound) {
  Slots s;
  auto first = migration::rotate_selected_credential(s.open(), std::nullopt, s.installation, id(1),
                                                     digest(1), "one");
  ASSERT_TRUE(first);
  std::string text = base::json::write_json(*first);
  for (std::size_t size : {std::size_t{1'024}, std::size_t{1'025}}) {
    SCOPED_TRACE(size);
    // Trailing spaces don't change the JSON value, so size alone decides: 1,024 bytes are read,
    // 1,025 are Evidence. Both selectors get the same bytes so that they don't disagree.
    std::string padded = text + std::string(size - text.size(), ' ');
    for (auto name : kSelectorFiles) write_text(s.dir / std::string(name), padded);
    auto read = migration::read_selected_credential(s.open(true), s.installation);
    if (size == 1'024) {
      EXPECT_TRUE(read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), MigrationError::Evidence);
    }
  }
}

TEST(CredentialRotation, MissingSlotFileForReadOnlyOpen) {
  Slots s;
  // Opened for writing once so that the directory exists; the later open does not create it.
  s.open();
  std::filesystem::remove(s.dir / "identity1.dpapi");
  auto directory = platform::ProtectedDirectory::open(s.dir);
  ASSERT_TRUE(directory);
  auto set = open_credential_slot_set(std::move(*directory), true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), MigrationError::Persistence);
}

// A request is replaced only by a newer generation of the same binding: 4 then 5 gives a new
// request, 6 then 5 is refused. At equal generations, 5 and 5, another account is refused too.
TEST(EnrollmentRequestFiles, GenerationAndBindingDecide) {
  struct Case {
    const char* what;
    std::uint64_t stored, given;
    bool other_account;
    bool replaced;  // else refused with Binding
  };
  const std::vector<Case> cases = {
      {"newer generation replaces", 4, 5, false, true},
      {"older generation refused", 6, 5, false, false},
      {"other account refused", 5, 5, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnrollmentFixture f;
    auto context = f.context();
    context.binding.generation = c.stored;
    auto first = stage_enrollment_request(f.store(), context);
    ASSERT_TRUE(first);
    auto dir = *quorvan_data_path() / "Enrollment";
    // Kept to show that a refusal leaves the sealed file byte for byte as it was.
    std::string sealed_before = read_text(dir / "enrollment-request.dpapi");
    context.binding.generation = c.given;
    if (c.other_account) context.binding.account = "acct_" + std::string(32, '1');
    auto second = stage_enrollment_request(f.store(), context);
    if (c.replaced) {
      ASSERT_TRUE(second);
      EXPECT_NE(second->sealed.request.request, first->sealed.request.request);
      EXPECT_EQ(second->sealed.binding.generation, c.given);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), MigrationError::Binding);
      EXPECT_EQ(read_text(dir / "enrollment-request.dpapi"), sealed_before);
    }
  }
}

// While another installation is registered, the request names it as the one to replace. Once the
// registered installation is this one, staging again keeps the same request identity and makes no
// new one.
TEST(EnrollmentRequestFiles, RegisteredElsewhereThenHere) {
  EnrollmentFixture f;
  auto context = f.context();
  context.registered_installation = Id16{0xee};
  auto first = stage_enrollment_request(f.store(), context);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sealed.request.replace_installation, Id16{0xee});
  context.registered_installation = f.binding.installation;
  auto second = stage_enrollment_request(f.store(), context);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->sealed.request.request, first->sealed.request.request);
}

// An empty file is Evidence and one of 65,537 bytes is Binding. In both cases the file must keep
// its size, so staging neither removes it nor writes a fresh request over it.
TEST(EnrollmentRequestFiles, DamagedSealedFilesAreLeftInPlace) {
  struct Case {
    const char* what;
    std::size_t size;
    Variant expected;
  };
  const std::vector<Case> cases = {{"empty", 0, Variant::Evidence},
                                   {"too large", 65'537, Variant::Binding}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnrollmentFixture f;
    auto dir = platform::ProtectedDirectory::open_creating(*quorvan_data_path() / "Enrollment");
    ASSERT_TRUE(dir);
    write_text(dir->path() / "enrollment-request.dpapi", std::string(c.size, 'z'));
    auto staged = stage_enrollment_request(f.store(), f.context());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().variant(), c.expected);
    EXPECT_EQ(std::filesystem::file_size(dir->path() / "enrollment-request.dpapi"), c.size);
  }
}

TEST(EnrollmentRequestFiles, ReadyMarkerHoldsTheSealedDigest) {
  EnrollmentFixture f;
  ASSERT_TRUE(stage_enrollment_request(f.store(), f.context()));
  auto dir = *quorvan_data_path() / "Enrollment";
  // The digest is taken over the sealed bytes as they lie on disk, and the marker holds it raw,
  // not as hex text.
  auto digest = platform::sha256(read_text(dir / "enrollment-request.dpapi"));
  EXPECT_EQ(read_text(dir / "enrollment-request.ready"), std::string(digest.begin(), digest.end()));
}

TEST(EnrollmentRequestFiles, SealedUnderAnotherInstallationDoesNotOpen) {
  EnrollmentFixture f;
  ASSERT_TRUE(stage_enrollment_request(f.store(), f.context()));
  auto context = f.context();
  // Flips one bit to get a different installation. The binding and the checkpoint are changed
  // along with the context so that the inputs agree with each other, which leaves the file sealed
  // earlier as the one thing that doesn't match.
  context.installation[0] ^= 1;
  context.binding.installation = context.installation;
  f.checkpoint.installation = context.installation;
  auto staged = stage_enrollment_request(f.store(), context);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), MigrationError::Evidence);
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
