/*
 * Drives the servicing binding against a fake API whose functions answer from one global record
 * and note what was called. The session tests fill that record, build a binding over the fake
 * entry points, open a session and then close it, list packages or read one of them. They check
 * the close, shutdown and release counts beside the results, because cleanup is part of what the
 * binding promises. Package parsing, text conversion and the failure JSON are tested directly,
 * without a session.
 */
#include "quorvan_migration/operations/dism_binding.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvan::migration {
namespace {

namespace dism = platform::dism;

// A servicing API of the test's own: what each call answers and how often it was called.
struct Fake {
  dism::HResult open_result = 0;
  // Nonzero, because handle 0 beside a success status is the case the binding refuses.
  dism::Session open_session = 7;
  dism::HResult close_result = 0;
  std::vector<dism::DriverPackage> packages;
  bool aliased_info = false;
  int closes = 0;
  int shutdowns = 0;
  // A multiset, so that releasing one address twice shows as a count of 2 instead of being lost.
  std::multiset<const void*> deleted;
};
// Global because the entry points are plain functions without a context argument through which a
// test could hand them its state.
Fake fake;

dism::HResult fake_initialize(std::int32_t, const char16_t*, const char16_t*) { return 0; }
dism::HResult fake_shutdown() {
  ++fake.shutdowns;
  return 0;
}
// The handle is written whatever the status is, which lets a test play a success that comes with
// handle 0.
dism::HResult fake_open(const char16_t*, const char16_t*, const char16_t*, dism::Session* s) {
  *s = fake.open_session;
  return fake.open_result;
}
dism::HResult fake_close(dism::Session) {
  ++fake.closes;
  return fake.close_result;
}
// The array is the vector's own storage, so the test knows its address and can look it up among
// the released ones afterwards.
dism::HResult fake_get_drivers(dism::Session, std::int32_t, dism::DriverPackage** out,
                               std::uint32_t* count) {
  *out = fake.packages.data();
  *count = static_cast<std::uint32_t>(fake.packages.size());
  return 0;
}
// With aliased_info both out pointers name the same memory, which a caller releasing each of them
// would release twice. Otherwise the driver list is null with a count of 0.
dism::HResult fake_get_driver_info(dism::Session, const char16_t*, dism::Driver** drivers,
                                   std::uint32_t* count, dism::DriverPackage** package) {
  *package = fake.packages.data();
  *drivers = fake.aliased_info ? reinterpret_cast<dism::Driver*>(fake.packages.data()) : nullptr;
  *count = fake.aliased_info ? 1 : 0;
  return 0;
}
// Records the address and frees nothing, since the memory belongs to the vector of packages.
dism::HResult fake_delete(const void* buffer) {
  fake.deleted.insert(buffer);
  return 0;
}

class DismBindingTest : public ::testing::Test {
 protected:
  // The record outlives a test, so without this reset the counts of one test would run into the
  // next.
  void SetUp() override { fake = Fake{}; }
  DismBinding binding() {
    return DismBinding(DismEntryPoints{fake_initialize, fake_shutdown, fake_open, fake_close,
                                       fake_get_drivers, fake_get_driver_info, fake_delete});
  }
  // One package record over texts of the test.
  static dism::DriverPackage package(const char16_t* published, const char16_t* original,
                                     std::uint32_t in_box) {
    // Value-initialised, so texts that are not set here are null and flags are 0 until a test
    // changes them.
    dism::DriverPackage p{};
    p.PublishedName = published;
    p.OriginalFileName = original;
    p.InBox = in_box;
    return p;
  }
};

// The status says success while the handle says nothing was opened, so the refusal is the
// binding's own rule and carries no hresult. Cleanup then has no session to close but still shuts
// down what initialisation started.
TEST_F(DismBindingTest, ASessionOpenedWithoutAHandleIsRefusedAndOnlyShutDown) {
  fake.open_session = 0;
  DismBinding b = binding();
  auto opened = open_online_dism_session(b, "/scratch", "/scratch/log");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().operation, "DismOpenSession(null_success)");
  EXPECT_FALSE(opened.error().hresult);
  close_dism_session(b);
  EXPECT_EQ(fake.closes, 0);
  EXPECT_EQ(fake.shutdowns, 1);
  EXPECT_TRUE(b.cleanup().empty());
}

// A session that could not be closed still counts as open, so the shutdown is left out. The second
// call adds neither another close nor another record. 0x80070005 read as a signed 32-bit number is
// -2147024891.
TEST_F(DismBindingTest, AFailedCloseIsRecordedOnceAndSkipsTheShutdown) {
  fake.close_result = static_cast<dism::HResult>(0x80070005);
  DismBinding b = binding();
  ASSERT_TRUE(open_online_dism_session(b, "/scratch", "/scratch/log").ok());
  close_dism_session(b);
  close_dism_session(b);
  EXPECT_EQ(fake.closes, 1);
  EXPECT_EQ(fake.shutdowns, 0);
  ASSERT_EQ(b.cleanup().size(), 1u);
  EXPECT_EQ(b.cleanup()[0], (DismCleanupFailure{"DismCloseSession", -2147024891}));
  EXPECT_TRUE(b.session_open());
  EXPECT_TRUE(b.cleanup_failed());
}

TEST_F(DismBindingTest, EnumerationRefusesRepeatedIdentities) {
  struct Case {
    std::vector<dism::DriverPackage> packages;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {{package(u"oem1.inf", u"C:\\Store\\a\\x.inf", 0),
        package(u"oem2.inf", u"c:/store/A/X.INF", 0)},
       "duplicate_original_package_identity"},
      {{package(u"usb.inf", u"C:\\Store\\u1\\usb.inf", 1),
        package(u"usb.inf", u"C:\\Store\\u2\\usb.inf", 1)},
       nullptr},
      {{package(u"oem3.inf", u"C:\\Store\\a\\x.inf", 1),
        package(u"OEM3.INF", u"C:\\Store\\b\\x.inf", 1)},
       "duplicate_published_package_identity"},
      {{package(u"oem3.inf", u"C:\\Store\\a\\x.inf", 0),
        package(u"OEM3.INF", u"C:\\Store\\b\\x.inf", 0)},
       "duplicate_published_package_identity"},
      {{package(u"usb.inf", u"C:\\Store\\u1\\usb.inf", 1),
        package(u"usb.inf", u"C:\\Store\\u2\\usb.inf", 0)},
       "duplicate_published_package_identity"},
  };
  for (auto& c : cases) {
    // The cases share one test, so the releases of the case before must be cleared by hand for the
    // count of 1 below to hold.
    SetUp();
    fake.packages = c.packages;
    DismBinding b = binding();
    ASSERT_TRUE(open_online_dism_session(b, "/s", "/s/l").ok());
    auto listed = enumerate_driver_store_packages(b);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(listed.ok()) << listed.error().operation;
      EXPECT_EQ(listed.value().size(), 2u);
    } else {
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().operation, c.refusal);
    }
    // The array is released once on every path.
    EXPECT_EQ(fake.deleted.count(fake.packages.data()), 1u);
  }
}

// The missing session is reported before anything is listed. An empty list is refused although the
// native call itself succeeded, so a caller cannot mistake it for a complete inventory.
TEST_F(DismBindingTest, EnumerationNeedsASessionAndAtLeastOnePackage) {
  DismBinding b = binding();
  auto closed = enumerate_driver_store_packages(b);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().operation, "dism_session_required");
  ASSERT_TRUE(open_online_dism_session(b, "/s", "/s/l").ok());
  auto empty = enumerate_driver_store_packages(b);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().operation, "complete_nonempty_driver_inventory_required");
}

TEST_F(DismBindingTest, PackageFieldsAreBoundedAndChecked) {
  // The limit of 32,768 units includes the terminator: 32,767 letters and a NUL just fit, while
  // 32,768 letters push the NUL one unit too far.
  std::u16string longest(32767, u'a');
  std::u16string unterminated(32768, u'a');  // no NUL within the first 32,768 units
  unterminated.push_back(u'\0');
  const char16_t lone_surrogate[] = {u'a', 0xD800, u'\0'};

  dism::DriverPackage good = package(u"oem1.inf", u"C:\\x.inf", 0);
  good.ProviderName = longest.c_str();
  good.MajorVersion = 2;
  good.Date.year = 2026;
  auto parsed = parse_dism_driver_package(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error().operation;
  EXPECT_EQ(parsed.value().provider_name.size(), 32767u);
  EXPECT_EQ(parsed.value().class_guid, "");  // absent
  EXPECT_EQ(parsed.value().version[0], 2u);
  EXPECT_EQ(parsed.value().date[0], 2026u);
  // A package parsed alone has no driver count, which is different from 0; the detail call at the
  // end of the aliasing test gives 0.
  EXPECT_FALSE(parsed.value().driver_count);

  struct Case {
    dism::DriverPackage native;
    const char* refusal;
  };
  // Starts from an acceptable record and changes what the case names, so the refusal can be traced
  // to that change.
  auto with = [&](auto change) {
    dism::DriverPackage p = package(u"oem1.inf", u"C:\\x.inf", 0);
    change(p);
    return p;
  };
  // Null and empty text are separate refusals: a null original file name is missing text, while an
  // empty published name is an empty identity. 2 is the first value past a 0 or 1 flag.
  const Case cases[] = {
      {with([&](auto& p) { p.ClassName = unterminated.c_str(); }), "package_text_limit"},
      // The flags are judged before any text is read.
      {with([&](auto& p) { p.InBox = 2, p.PublishedName = nullptr; }), "package_boolean_or_enum"},
      {with([&](auto& p) { p.BootCritical = 2; }), "package_boolean_or_enum"},
      {with([&](auto& p) { p.DriverSignature = 3; }), "package_boolean_or_enum"},
      {with([&](auto& p) { p.OriginalFileName = nullptr; }), "missing_package_text"},
      {with([&](auto& p) { p.CatalogFile = lone_surrogate; }), "package_text_utf16"},
      {with([&](auto& p) { p.PublishedName = u""; }), "package_identity_empty"},
  };
  for (const auto& c : cases) {
    auto refused = parse_dism_driver_package(c.native);
    ASSERT_FALSE(refused.ok()) << c.refusal;
    EXPECT_EQ(refused.error().operation, c.refusal);
  }
}

TEST_F(DismBindingTest, AnAliasedDetailBufferIsRefusedAndReleasedOnce) {
  fake.packages = {package(u"oem1.inf", u"C:\\x.inf", 0)};
  fake.aliased_info = true;
  DismBinding b = binding();
  ASSERT_TRUE(open_online_dism_session(b, "/s", "/s/l").ok());
  auto read = read_published_package_detail(b, "oem1.inf");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().operation, "aliased_driver_and_package_allocations");
  // Two releases of the shared address would leave two entries here.
  EXPECT_EQ(fake.deleted.size(), 1u);

  // The refusal leaves the session usable, so the same binding reads the package once the two
  // buffers are distinct.
  fake.aliased_info = false;
  auto detail = read_published_package_detail(b, "oem1.inf");
  ASSERT_TRUE(detail.ok());
  EXPECT_EQ(detail.value().driver_count, 0u);
}

TEST(DismNativeText, IsBoundedAndNonEmpty) {
  // The middle text is built with an explicit length, because a plain literal would end at its NUL
  // and pass as "a".
  for (std::string bad : {std::string(), std::string("a\0b", 3), std::string(32768, 'x')}) {
    auto refused = to_bounded_native_text(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().operation, "bounded_native_text");
  }
  auto good = to_bounded_native_text(std::string(32767, 'x'));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value().size(), 32767u);
  EXPECT_EQ(good.value().c_str()[32767], u'\0');
}

// Absent values keep their key and are written as null. 0x80070020 appears as the signed
// -2147024864, the path's backslash is doubled as JSON requires, and cleanup failures stay in a
// list even when there are none.
TEST(DismFailureJson, HasEveryKeyInOrder) {
  EXPECT_EQ(dism_failure_json(DismFailure::rule("dism_session_required")),
            R"({"operation":"dism_session_required","hresult":null,"windows_error":null,)"
            R"("log_path":null,"cleanup":[]})");
  DismFailure full{"DismGetDrivers(all)", static_cast<std::int32_t>(0x80070020), 5u, "C:\\l.log",
                   {{"DismDelete", -1}}};
  EXPECT_EQ(dism_failure_json(full),
            R"j({"operation":"DismGetDrivers(all)","hresult":-2147024864,"windows_error":5,)j"
            R"j("log_path":"C:\\l.log","cleanup":[{"operation":"DismDelete","hresult":-1}]})j");
}

}  // namespace
}  // namespace quorvan::migration
