// The fixed access policies and their evaluation: owners by mode, protected lists, the write
// rights each principal may hold, and the two service-rights checks on open handles.

#include "platform/files/directory_acl_policy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/files/file_security.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/model/service_security.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::platform {
namespace {

// Kept as strings because they are spliced into descriptor texts and compared with sid_to_string
// results.
const std::string TI(kTrustedInstallerSid);
const std::string ROUTE(kRouteServiceSid);
const std::string RECOVERY(kRecoveryServiceSid);

// Unwraps a policy for tests that cannot go on without one. A failure is recorded and an empty
// policy returned, since the fatal ASSERT macros cannot be used in a function that returns a
// value.
DirectoryAclPolicy must(base::Result<DirectoryAclPolicy, FileError> policy) {
  EXPECT_TRUE(policy.ok());
  return policy.ok() ? std::move(policy).value() : DirectoryAclPolicy{};
}

// Parses a descriptor text the test expects to be valid; a bad text is reported with its wording
// and yields an empty descriptor.
ObjectSecurity text(const std::string& sddl) {
  auto read = sddl_to_security_descriptor(sddl);
  EXPECT_TRUE(read.ok()) << sddl;
  return read.ok() ? std::move(read).value() : ObjectSecurity{};
}

// The system policy with TrustedInstaller as a full owner and the list only observed. In the table
// below this accepts a TrustedInstaller owner without relaxing, and a leaf whose list is
// inherited.
DirectoryAclPolicy driver_store_policy() {
  auto policy = must(new_system_directory_acl_policy());
  policy.owners.push_back(*sid_from_string(TI));
  policy.read_only = true;
  return policy;
}

TEST(DirectoryAclPolicy, FixedPrincipalsAreTheServicesOwnSids) {
  EXPECT_EQ(sid_to_string(service_sid("QuorvanGen2RouteService")), ROUTE);
  EXPECT_EQ(sid_to_string(service_sid("QuorvanProtectionRecovery")), RECOVERY);
  auto system = must(new_system_directory_acl_policy());
  // The vector comparison also fixes the order: SYSTEM first, then Administrators.
  EXPECT_EQ(system.owners, (std::vector<Sid>{local_system_sid(), builtin_administrators_sid()}));
  // TrustedInstaller is kept apart from the owners, because it is accepted only when the
  // evaluation is relaxed.
  EXPECT_EQ(sid_to_string(system.alternate_owner), TI);
  EXPECT_EQ(system.share_mode, 1u);
  EXPECT_FALSE(system.writer.has_value());

  auto route_writes = must(new_configuration_directory_policy(true));
  ASSERT_TRUE(route_writes.writer.has_value());
  EXPECT_EQ(sid_to_string(*route_writes.writer), ROUTE);
  // Letting the route service write adds one entry to the four of the read-only form and names
  // that service as the writer.
  EXPECT_EQ(route_writes.descriptor.dacl.size(), 5u);
  EXPECT_EQ(must(new_configuration_directory_policy(false)).descriptor.dacl.size(), 4u);

  // Both derived policies keep the two full-control entries and add one for the recovery service.
  // The writable mask 0x12019f is the readable 0x120089 plus 0x116, and only the writable form
  // names a writer.
  auto store = must(derive_recovery_writable_file_policy(system));
  EXPECT_EQ(store.descriptor,
            text("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x12019f;;;" + RECOVERY + ")"));
  ASSERT_TRUE(store.writer.has_value());
  EXPECT_EQ(sid_to_string(*store.writer), RECOVERY);
  auto readable = must(recovery_service_directory_acl_policy(system));
  EXPECT_EQ(readable.descriptor,
            text("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x120089;;;" + RECOVERY + ")"));
  EXPECT_FALSE(readable.writer.has_value());
}

TEST(DirectoryAclPolicy, SidsAndOwnerTextsAreChecked) {
  auto owner = parse_sddl_owner_sid("O:SY");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, local_system_sid());
  // A text that parses but names no owner is Untrusted, while a text that cannot be parsed at all
  // is Persistence; callers can tell the two apart.
  auto no_owner = parse_sddl_owner_sid("D:P");
  ASSERT_FALSE(no_owner.ok());
  EXPECT_EQ(no_owner.error(), FileError::Untrusted);
  auto unreadable = parse_sddl_owner_sid("O:QQ");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), FileError::Persistence);
  // The closing parenthesis of the entry is missing.
  auto bad_text = sddl_to_security_descriptor("D:P(A;;GA;;;SY");
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error(), FileError::Persistence);

  Sid revision_two = local_system_sid();
  // The first byte of a binary SID is its revision, and 1 is the only one in use.
  revision_two[0] = 2;
  // Fifteen sub-authorities are the most a SID can hold: 8 header bytes plus 15 times 4 make 68.
  const Sid longest = *sid_from_string("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15");
  EXPECT_EQ(longest.size(), 68u);
  EXPECT_TRUE(copy_checked_sid(longest).ok());
  EXPECT_FALSE(copy_checked_sid({}).ok());
  EXPECT_FALSE(copy_checked_sid(revision_two).ok());
  // The count byte still says fifteen sub-authorities, so 68 bytes are needed and 40 are too few.
  EXPECT_FALSE(copy_checked_sid(std::span(longest).first(40)).ok());
}

// Runs descriptor texts through the evaluation, strict as for a leaf or relaxed as for an ancestor
// folder. The owner must be allowed, a strict check wants a protected list unless the policy only
// observes, and no principal outside the policy may hold write rights that matter at that level.
TEST(DirectoryAclPolicy, EvaluationFollowsOwnersProtectionAndWriteRights) {
  auto system = must(new_system_directory_acl_policy());
  auto route_writes = must(new_configuration_directory_policy(true));
  auto store = must(derive_recovery_writable_file_policy(system));
  auto driver_store = driver_store_policy();
  struct Case {
    const char* what;
    const DirectoryAclPolicy* policy;
    std::string sddl;
    // Relaxing admits the alternate owner, an unprotected list and plain data rights of others,
    // but still refuses a foreign owner or a missing one.
    bool relaxed;
    bool passes;
  };
  // Shared by four rows, so that their results differ only through the policy and the relaxed
  // flag.
  const std::string ti_owned = "O:" + TI + "G:BAD:P(A;;FA;;;SY)";
  // Neighbouring rows often differ by a single bit or flag. On an ancestor 0x12019f passes while
  // 0x1201df fails, the added 0x40 being the right to delete children. For the writer 0x120116
  // passes and 0x130116 fails, the added 0x10000 being delete. The writer's allowance holds only
  // in the strict check: the same data rights under the relaxed one are refused. An empty list
  // grants nobody anything and passes, whereas a null list restricts nobody and fails.
  const Case cases[] = {
      {"system-owned, protected", &system, "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;;FR;;;BU)", false, true},
      {"TrustedInstaller owner, strict", &system, ti_owned, false, false},
      {"TrustedInstaller owner, relaxed", &system, ti_owned, true, true},
      {"TrustedInstaller owner, driver store", &driver_store, ti_owned, false, true},
      {"TrustedInstaller owner, store file strict", &store, ti_owned, false, false},
      {"a user as owner", &system, "O:BUD:P(A;;FA;;;SY)", true, false},
      {"users' data rights on an ancestor", &system, "O:SYD:(A;;0x12019f;;;BU)", true, true},
      {"users' delete child on an ancestor", &system, "O:SYD:(A;;0x1201df;;;BU)", true, false},
      {"users' data rights on a leaf", &system, "O:SYD:P(A;;0x12019f;;;BU)", false, false},
      {"inherited leaf", &system, "O:SYD:(A;;FA;;;SY)", false, false},
      {"inherited leaf, observed only", &driver_store, "O:SYD:(A;;FA;;;SY)", false, true},
      {"inherit-only full control", &system, "O:SYD:P(A;OICIIO;FA;;;WD)", false, true},
      {"full control for everyone", &system, "O:SYD:P(A;OICI;FA;;;WD)", false, false},
      {"generic all for everyone", &system, "O:SYD:P(A;;GA;;;WD)", false, false},
      {"a deny entry", &system, "O:SYD:P(D;;FA;;;WD)", false, true},
      {"no entries", &system, "O:SYD:P", false, true},
      {"null list", &system, "O:SY", false, false},
      {"no owner", &system, "D:P(A;;FA;;;SY)", true, false},
      {"writer with data rights", &route_writes, "O:BAD:P(A;;0x120116;;;" + ROUTE + ")", false,
       true},
      {"writer with delete", &route_writes, "O:BAD:P(A;;0x130116;;;" + ROUTE + ")", false, false},
      {"writer with generic write", &route_writes, "O:BAD:P(A;;GW;;;" + ROUTE + ")", false, false},
      {"writer with data rights on an ancestor", &route_writes,
       "O:BAD:(A;;0x120116;;;" + ROUTE + ")", true, false},
      {"data rights of a principal that is not the writer", &route_writes,
       "O:BAD:P(A;;0x120116;;;" + RECOVERY + ")", false, false},
  };
  // Whatever rule a descriptor breaks, the refusal carries the same error, so a caller cannot
  // learn the reason from it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto evaluated = evaluate_descriptor_against_acl_policy(*c.policy, text(c.sddl), c.relaxed);
    EXPECT_EQ(evaluated.ok(), c.passes);
    if (!evaluated.ok()) {
      EXPECT_EQ(evaluated.error(), FileError::Untrusted);
    }
  }

  // Entries the text form cannot write: an object entry type, and an entry whose SID is cut.
  struct Raw {
    const char* what;
    std::function<void(AccessEntry&)> edit;
  };
  // The two types are unknown to the evaluation, and the SID edits make the entry unreadable. The
  // Users SID has two sub-authorities and so needs 16 bytes; cut to 10 it ends inside the first of
  // them.
  const Raw raw[] = {
      {"object entry type", [](AccessEntry& e) { e.type = 5; }},
      {"callback entry type", [](AccessEntry& e) { e.type = 9; }},
      {"SID shorter than its count", [](AccessEntry& e) { e.sid.resize(10); }},
      {"invalid SID revision", [](AccessEntry& e) { e.sid[0] = 3; }},
  };
  for (const auto& r : raw) {
    SCOPED_TRACE(r.what);
    // Read access for Users is harmless by itself, so the refusal comes from the edit. The relaxed
    // check is used to show that even there a strange entry is refused and not skipped.
    auto descriptor = text("O:SYD:P(A;;FR;;;BU)");
    r.edit(descriptor.dacl[0]);
    EXPECT_FALSE(evaluate_descriptor_against_acl_policy(system, descriptor, true).ok());
  }
}

// A file or folder in a scratch folder, given a descriptor.
class HandleChecks : public ::testing::Test {
 protected:
  // Creates the object, opens it and gives it the descriptor through the handle. An empty text
  // leaves it without one. Names must differ within a test, because the objects share one scratch
  // folder and mkdir fails on an existing name.
  FileHandle object(const std::string& name, bool folder, const std::string& sddl) {
    const auto path = scratch_.path() / name;
    if (folder) {
      EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      scratch_.put(name, "x");
    }
    // Opened without following a link, so the handle refers to the object just created.
    FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    EXPECT_TRUE(handle.valid());
    if (!sddl.empty()) {
      EXPECT_EQ(set_file_security(handle, text(sddl)), 0u);
      // Reading the descriptor back ensures that the checks under test judge the text the case
      // names and not something altered while storing it.
      auto back = query_file_security(handle);
      EXPECT_TRUE(back.ok());
      if (back.ok()) {
        EXPECT_EQ(*back, text(sddl));
      }
    }
    return handle;
  }
  testing::TemporaryDirectory scratch_;
};

// Both objects get the same descriptor, so the different results come from the kind of object
// alone: the write rights the store policy allows its writer on a file are refused on a folder.
TEST_F(HandleChecks, AFolderNeverGrantsTheWriterWhatAFileMay) {
  auto system = must(new_system_directory_acl_policy());
  auto store = must(derive_recovery_writable_file_policy(system));
  const std::string granted =
      "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x12019f;;;" + RECOVERY + ")";
  auto file = object("slot0.log", false, granted);
  auto folder = object("store", true, granted);
  EXPECT_TRUE(verify_handle_acl_or_system_default(store, file).ok());
  auto refused = verify_handle_acl_or_system_default(store, folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), FileError::Untrusted);
  EXPECT_FALSE(check_handle_acl_policy(store, folder, true).ok());
  // A folder passes as long as its list grants no such rights to others.
  EXPECT_TRUE(
      verify_handle_owners_with_system_acl(store, object("plain", true, "O:SYD:P(A;;FA;;;SY)"))
          .ok());

  // A file never given a descriptor stands by its owner and mode: an inherited list owned by
  // the account, which the strict check refuses.
  auto plain = object("plain.txt", false, "");
  auto derived = query_file_security(plain);
  ASSERT_TRUE(derived.ok());
  EXPECT_FALSE(derived->dacl_protected);
  // The expected owner is computed from the running account, so the test does not depend on which
  // user runs it.
  EXPECT_EQ(derived->owner, account_sid_for_uid(::geteuid()));
  EXPECT_FALSE(verify_handle_acl_or_system_default(system, plain).ok());
}

// These checks ask the opposite of the policy evaluation: not whether others hold too much, but
// whether the services hold enough.
TEST_F(HandleChecks, ServiceRightsChecksAddUpGrantsAndRefuseDenies) {
  auto route_reads = must(new_configuration_directory_policy(false));
  auto route_writes = must(new_configuration_directory_policy(true));
  auto reading = object("reads", true, object_security_to_sddl(route_reads.descriptor));
  auto writing = object("writes", true, object_security_to_sddl(route_writes.descriptor));
  EXPECT_TRUE(verify_configuration_directory_acl(reading, false).ok());
  // The read-only form lacks the write rights that the true argument asks for.
  EXPECT_FALSE(verify_configuration_directory_acl(reading, true).ok());
  EXPECT_TRUE(verify_configuration_directory_acl(writing, true).ok());
  auto denied =
      object("denied", true, object_security_to_sddl(route_writes.descriptor) + "(D;;0x1;;;WD)");
  // The deny stands after the grants and names Everyone, not a service. It still refuses, so the
  // check neither stops at the first matching grant nor looks only at entries for the service
  // itself.
  EXPECT_FALSE(verify_configuration_directory_acl(denied, false).ok());
  // An inherit-only grant does not count.
  auto inherit_only = object("inherit-only", true,
                             "O:BAD:P(A;OICIIO;GRGX;;;" + ROUTE + ")(A;;GRGX;;;" + RECOVERY + ")");
  // The recovery service has a grant that counts here, so the route service's inherit-only entry
  // is what fails the check.
  EXPECT_FALSE(verify_configuration_directory_acl(inherit_only, false).ok());

  auto system = must(new_system_directory_acl_policy());
  auto readable_policy = must(recovery_service_directory_acl_policy(system));
  auto readable = object("readable", false, object_security_to_sddl(readable_policy.descriptor));
  EXPECT_TRUE(verify_system_and_recovery_access(readable, acl_rights::kFileGenericRead).ok());
  // The grant covers reading, but asking for write as well exceeds it.
  EXPECT_FALSE(verify_system_and_recovery_access(readable, acl_rights::kReadAndWrite).ok());
  auto store_policy = must(derive_recovery_writable_file_policy(system));
  auto store = object("store", false, object_security_to_sddl(store_policy.descriptor));
  EXPECT_TRUE(verify_system_and_recovery_access(store, acl_rights::kReadAndWrite).ok());
  auto store_denied = object("store-denied", false,
                             object_security_to_sddl(store_policy.descriptor) + "(D;;0x2;;;BU)");
  // One denied bit, 0x2, is enough, and it comes through the Users group, not an entry for SYSTEM
  // or the service.
  EXPECT_FALSE(verify_system_and_recovery_access(store_denied, acl_rights::kReadAndWrite).ok());
  auto empty = object("empty", false, "O:SYD:P");
  EXPECT_FALSE(verify_system_and_recovery_access(empty, acl_rights::kFileGenericRead).ok());
  EXPECT_FALSE(verify_configuration_directory_acl(empty, false).ok());
  // The same empty list passes the policy, since it gives nobody too much, and fails both service
  // checks above, since it gives the services nothing.
  EXPECT_TRUE(evaluate_descriptor_against_acl_policy(system, text("O:SYD:P"), false).ok());
}

// Each store object the recovery service reads or writes grants it, and SYSTEM, exactly what
// its mask names: the descriptors the store's folder, anchor and slot files are created with
// pass with their own masks, and a lesser grant, a deny, a write right beyond a reader's mask or
// a mask the check does not know is refused.
TEST_F(HandleChecks, TheAccessMaskCheckWantsEachReadersRightsAndNoWriteBeyondThem) {
  // The record and slot descriptors are both derived from this folder policy, so the three differ
  // only in what they give the recovery service.
  auto folder_policy = must(new_configuration_directory_policy(false));
  const std::string folder = object_security_to_sddl(folder_policy.descriptor);
  const std::string record =
      object_security_to_sddl(must(recovery_service_directory_acl_policy(folder_policy)).descriptor);
  const std::string slot =
      object_security_to_sddl(must(derive_recovery_writable_file_policy(folder_policy)).descriptor);
  struct Case {
    const char* what;
    bool folder;
    std::string sddl;
    std::uint32_t mask;
    bool passes;
  };
  // The mask works as a floor and a ceiling. The slot descriptor passes when read and write are
  // asked for, yet fails for a read-only mask because the service could then write more than its
  // reader needs. Appending an entry to the folder text adds the delete right 0x10000 and turns a
  // passing descriptor into a refused one.
  const Case cases[] = {
      {"store folder", true, folder, acl_rights::kReadAndTraverse, true},
      {"anchor", false, record, acl_rights::kFileGenericRead, true},
      {"slot file", false, slot, acl_rights::kReadAndWrite, true},
      {"slot file read only", false, record, acl_rights::kReadAndWrite, false},
      {"anchor writable by the service", false, slot, acl_rights::kFileGenericRead, false},
      {"folder deletable by the service", true, folder + "(A;;0x10000;;;" + RECOVERY + ")",
       acl_rights::kReadAndTraverse, false},
      {"folder without the service", true, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       acl_rights::kReadAndTraverse, false},
      {"anchor without SYSTEM", false, "O:BAD:P(A;;FA;;;BA)(A;;0x120089;;;" + RECOVERY + ")",
       acl_rights::kFileGenericRead, false},
      {"a deny of one right", false, record + "(D;;0x1;;;WD)", acl_rights::kFileGenericRead, false},
      {"a mask the check does not know", false, record, acl_rights::kFileGenericExecute, false},
      {"no access list", false, "O:SY", acl_rights::kFileGenericRead, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case its own name, because the objects all live in one scratch
    // folder.
    auto handle = object("object" + std::to_string(n++), c.folder, c.sddl);
    auto checked = check_handle_access_mask(handle, c.mask);
    EXPECT_EQ(checked.ok(), c.passes) << c.what;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), FileError::Untrusted) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvan::platform
