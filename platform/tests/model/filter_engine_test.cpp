/*
 * Drives a filter engine through its public calls and checks what it stores, refuses, reports and
 * decides. Sessions add providers, sublayers, callouts, filters and provider contexts; a dynamic
 * session takes its objects with it when it closes, while a persistent one leaves them to the
 * engine and its store. The fixture lays down a provider, then a sublayer and a callout that name
 * it, because a filter naming an absent object is refused. Classification then turns a flow into a
 * permit, a block or a redirect from the filters of its layer. Where a callout is registered, its
 * callbacks write into locals of the test, and the assertions read the order and content of those
 * calls.
 */
#include "platform/model/filter_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform::filtering {
namespace {

// The later fields are non-zero here, so these keys cannot equal the short literals such as {0xb1}
// or {0xf1} used in the tests, whose remaining fields are zero.
const Guid kProvider{0xa1, 1, 1, {}};
const Guid kSublayer{0xa2, 1, 1, {}};
const Guid kCallout{0xc1, 1, 1, {}};

// Builds a filter that can be added only once install has run, since it names that provider,
// sublayer and callout. Tests change single fields of the result, so a refusal or a verdict can be
// traced to the field they changed.
Filter filter_with(Guid key, std::uint64_t context = 0) {
  Filter f;
  f.key = key;
  f.provider = kProvider;
  f.sublayer = kSublayer;
  f.layer = Layer::auth_connect_v4;
  f.weight = 0x10000;
  f.action = ActionType::callout_unknown;
  f.callout = kCallout;
  f.raw_context = context;
  // Tests that classify without setting a protocol rely on the default of ClassifyValues meeting
  // this condition. Those that send another protocol, or replace the match entirely, must clear or
  // overwrite the list first.
  f.conditions = {{ConditionField::ip_protocol, Match::equal, {ValueType::uint8, 6, {}}}};
  return f;
}

// Gives every test its own engine with no store attached, so keys and session ids can repeat from
// test to test without meeting.
class Engine : public ::testing::Test {
 protected:
  // The session passed in decides how long the three objects live. The provider goes first because
  // the sublayer and the callout name it. An ASSERT in here leaves only this helper, so a test
  // goes on after a failed install.
  void install(SessionId session) {
    ASSERT_EQ(engine_.add_provider(session, {kProvider, "p", 0, {}, {}}), error::kSuccess);
    // The weight 7 is relied on elsewhere: the arbitration tests add a second sublayer of weight 1
    // to have a lighter one, and the store test reads the 7 back after a restart.
    ASSERT_EQ(engine_.add_sublayer(session, {kSublayer, "s", kProvider, 0, {}, 7}),
              error::kSuccess);
    ASSERT_EQ(engine_.add_callout(session, {kCallout, "c", kProvider, Layer::auth_connect_v4, 0, {}, 0}),
              error::kSuccess);
  }
  FilterEngine engine_;
};

// Two sessions work on one engine, and closing the dynamic one must take exactly what it added,
// however the objects refer to one another.
TEST_F(Engine, DynamicSessionObjectsVanishWhenItCloses) {
  const SessionId persistent = engine_.open_session(false);
  const SessionId dynamic = engine_.open_session(true);
  install(dynamic);
  std::uint64_t id = 0;
  ASSERT_EQ(engine_.add_filter(dynamic, filter_with({0xf1}), &id), error::kSuccess);
  // A filter of a persistent session on the same callout would block the callout's removal;
  // here it uses its own sublayer and a permit action, and stays.
  ASSERT_EQ(engine_.add_provider(persistent, {{0xb1}, "q", 0, {}, {}}), error::kSuccess);
  ASSERT_EQ(engine_.add_sublayer(persistent, {{0xb2}, "t", Guid{0xb1}, 0, {}, 1}),
            error::kSuccess);
  Filter kept = filter_with({0xf2});
  kept.provider = Guid{0xb1};
  kept.sublayer = Guid{0xb2};
  // The copy still has kCallout in its callout field. With a permit action that field does not
  // hold the callout in use, which is why the callout can vanish below while this filter stays.
  kept.action = ActionType::permit;
  std::uint64_t kept_id = 0;
  ASSERT_EQ(engine_.add_filter(persistent, kept, &kept_id), error::kSuccess);
  ASSERT_TRUE(engine_.filter_by_id(id).has_value());
  // Deleting a provider that is named by another object is refused with kInUse, as other tests
  // show. Closing the session succeeds all the same, because the filter that depends on the
  // provider and callout goes in the same step.
  EXPECT_EQ(engine_.close_session(dynamic), error::kSuccess);
  EXPECT_FALSE(engine_.filter_by_id(id).has_value());
  EXPECT_FALSE(engine_.callout(kCallout).has_value());
  EXPECT_FALSE(engine_.provider(kProvider).has_value());
  EXPECT_TRUE(engine_.filter_by_id(kept_id).has_value());
  EXPECT_TRUE(engine_.provider(Guid{0xb1}).has_value());
}

// Covers the three ways out of a write transaction: abort, commit and a commit that fails. The
// last must end like an abort.
TEST_F(Engine, TransactionAppliesAllOrNothing) {
  const SessionId a = engine_.open_session(true);
  const SessionId b = engine_.open_session(true);
  install(a);
  ASSERT_EQ(engine_.begin(a), error::kSuccess);
  std::uint64_t first = 0;
  ASSERT_EQ(engine_.add_filter(a, filter_with({0xf1}), &first), error::kSuccess);
  // The other session is turned away at once rather than queued, for a plain write as well as for
  // a begin. Its filter has a key of its own, so the open transaction is the sole reason.
  EXPECT_EQ(engine_.add_filter(b, filter_with({0xf9}), nullptr), error::kTransactionInProgress);
  EXPECT_EQ(engine_.begin(b), error::kTransactionInProgress);
  ASSERT_EQ(engine_.abort(a), error::kSuccess);
  // The id was handed out before the abort, so a caller can hold an id that no longer leads to a
  // filter.
  EXPECT_FALSE(engine_.filter_by_id(first).has_value());

  ASSERT_EQ(engine_.begin(a), error::kSuccess);
  std::uint64_t second = 0;
  ASSERT_EQ(engine_.add_filter(a, filter_with({0xf2}), &second), error::kSuccess);
  ASSERT_EQ(engine_.commit(a), error::kSuccess);
  EXPECT_TRUE(engine_.filter_by_key({0xf2}).has_value());
  // The commit above closed the transaction, so a second one has nothing to act on and says so
  // instead of succeeding quietly.
  EXPECT_EQ(engine_.commit(a), error::kNoTransaction);
  // A failing commit leaves nothing of the transaction behind.
  ASSERT_EQ(engine_.begin(a), error::kSuccess);
  ASSERT_EQ(engine_.add_filter(a, filter_with({0xf3}), nullptr), error::kSuccess);
  // Makes the next engine call return this code. It has to be armed after add_filter, or that call
  // would take the failure and the commit would go through.
  engine_.fail_call(1, 0x80320011);
  EXPECT_EQ(engine_.commit(a), 0x80320011u);
  EXPECT_FALSE(engine_.filter_by_key({0xf3}).has_value());
  // The rollback reaches back to the begin and no further: 0xf2 came in with the earlier,
  // successful commit.
  EXPECT_TRUE(engine_.filter_by_key({0xf2}).has_value());
}

// The error tells the caller which case it is in: the session that holds the read-only transaction
// gets kIncompatibleTransaction for a write, any other session gets kTransactionInProgress.
TEST_F(Engine, AReadOnlyTransactionKeepsEveryWriterOutItsOwnSessionToo) {
  const SessionId a = engine_.open_session(true);
  const SessionId b = engine_.open_session(true);
  install(a);
  ASSERT_EQ(engine_.begin(a, kTransactionReadOnly), error::kSuccess);
  EXPECT_EQ(engine_.add_filter(a, filter_with({0xf1}), nullptr), error::kIncompatibleTransaction);
  EXPECT_EQ(engine_.add_filter(b, filter_with({0xf2}), nullptr), error::kTransactionInProgress);
  // Transactions do not nest, so even the owner's second begin is refused while the first is open.
  EXPECT_EQ(engine_.begin(a), error::kTransactionInProgress);
  EXPECT_TRUE(engine_.provider(kProvider).has_value()) << "reads go on";
  // Another session's objects that go with it while the transaction is open stay gone.
  ASSERT_EQ(engine_.close_session(b), error::kSuccess);
  // A failed abort still ends the transaction.
  engine_.fail_call(1, 0x8032000F);
  EXPECT_EQ(engine_.abort(a), 0x8032000Fu);
  // The injected code was returned by the call above, yet the transaction is already gone. A
  // caller that retries a failed abort must therefore expect kNoTransaction.
  EXPECT_EQ(engine_.abort(a), error::kNoTransaction);
  // The same filter was refused at the start of the test. That it goes in now shows the read-only
  // lock was lifted by the abort that reported an error.
  EXPECT_EQ(engine_.add_filter(a, filter_with({0xf1}), nullptr), error::kSuccess);
}

// The notify callback has a veto over new filters, and the filters it accepted keep the callout
// registered.
TEST_F(Engine, RegisteredCalloutJudgesItsFilters) {
  const SessionId session = engine_.open_session(true);
  install(session);
  std::vector<std::pair<NotifyType, std::uint64_t>> seen;
  std::uint32_t runtime_id = 0;
  ASSERT_EQ(engine_.register_callout(
                kCallout,
                [&](NotifyType type, const Filter& f) {
                  seen.emplace_back(type, f.raw_context);
                  // The context 99 marks the filter to refuse. Whatever non-success code the
                  // callback returns comes back unchanged from add_filter, and the filter is not
                  // stored.
                  return f.raw_context == 99 ? 0xC0000022u : error::kSuccess;
                },
                &runtime_id),
            error::kSuccess);
  auto read = engine_.callout(kCallout);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->flags & kCalloutFlagRegistered, kCalloutFlagRegistered);
  // The runtime id given out at registration is the one stored on the callout object, so a driver
  // can find its callout by either route.
  EXPECT_EQ(read->callout_id, runtime_id);

  EXPECT_EQ(engine_.add_filter(session, filter_with({0xf1}, 99), nullptr), 0xC0000022u);
  EXPECT_FALSE(engine_.filter_by_key({0xf1}).has_value());
  std::uint64_t id = 0;
  ASSERT_EQ(engine_.add_filter(session, filter_with({0xf2}, 5), &id), error::kSuccess);
  // A registered callout with a filter on it cannot be taken away. The filter has to be deleted
  // first, which also gives the callback its delete notice.
  EXPECT_EQ(engine_.unregister_callout(kCallout), error::kInUse);
  ASSERT_EQ(engine_.delete_filter_by_id(session, id), error::kSuccess);
  // The refused filter appears once, as an add, and has no matching delete because it never
  // entered the engine. A callback that counts its filters must not count the ones it turned down.
  EXPECT_EQ(seen, (std::vector<std::pair<NotifyType, std::uint64_t>>{
                      {NotifyType::add_filter, 99},
                      {NotifyType::add_filter, 5},
                      {NotifyType::delete_filter, 5}}));
  EXPECT_EQ(engine_.unregister_callout(kCallout), error::kSuccess);
  // Unregistering clears the flag but keeps the callout object, which belongs to the session that
  // added it.
  EXPECT_EQ(engine_.callout(kCallout)->flags & kCalloutFlagRegistered, 0u);
}

TEST_F(Engine, ReferencesMustExistAndKeysAreUnique) {
  const SessionId session = engine_.open_session(true);
  // Nothing is installed yet, so provider, sublayer and callout are all absent. The provider is
  // the one reported, which fixes the order of the checks.
  EXPECT_EQ(engine_.add_filter(session, filter_with({0xf1}), nullptr), error::kProviderNotFound);
  install(session);
  // Identity is the key alone: the different name does not make this a new provider.
  EXPECT_EQ(engine_.add_provider(session, {kProvider, "again", 0, {}, {}}),
            error::kAlreadyExists);
  Filter no_callout = filter_with({0xf1});
  no_callout.callout = Guid{0xcc};
  EXPECT_EQ(engine_.add_filter(session, no_callout, nullptr), error::kCalloutNotFound);
  ASSERT_EQ(engine_.add_filter(session, filter_with({0xf1}), nullptr), error::kSuccess);
  EXPECT_EQ(engine_.add_filter(session, filter_with({0xf1}), nullptr), error::kAlreadyExists);
  // The sublayer, the callout and the stored filter still name this provider, so removing it would
  // leave them pointing at nothing.
  EXPECT_EQ(engine_.delete_provider(session, kProvider), error::kInUse);
  // One filter after several attempts: the refused adds left no partial entry in the layer's list.
  EXPECT_EQ(engine_.filters(Layer::auth_connect_v4).size(), 1u);
  EXPECT_TRUE(engine_.filters(Layer::auth_connect_v6).empty());
  // No session has the id 999. The key is unused and the references exist, so the session is the
  // only thing left to refuse.
  EXPECT_EQ(engine_.add_filter(999, filter_with({0xf5}), nullptr), error::kSessionNotFound);
}

// Runs a second engine against the file of a first that is still alive, so each change must have
// reached the file when its call returned and not when the engine was destroyed.
TEST_F(Engine, PersistentObjectsOutliveTheEngine) {
  namespace fs = std::filesystem;
  const testing::TemporaryDirectory dir;
  const fs::path file = dir.path() / "engine.bin";
  // Attached before anything is added. The other store test attaches last, and between them both
  // orders are covered.
  ASSERT_EQ(engine_.attach_store(file), error::kSuccess);
  const SessionId persistent = engine_.open_session(false);
  install(persistent);
  std::uint64_t kept = 0;
  Filter with_blob = filter_with({0xf1}, 42);
  // A value of variable length is added next to the fixed one, so the comparison after the restart
  // also covers blob bytes and the number of conditions.
  with_blob.conditions.push_back(
      {ConditionField::app_id, Match::equal, {ValueType::byte_blob, 0, {1, 2, 3}}});
  ASSERT_EQ(engine_.add_filter(persistent, with_blob, &kept), error::kSuccess);
  const SessionId dynamic = engine_.open_session(true);
  // This filter hangs on persistent objects but belongs to a dynamic session. Ownership decides,
  // so it must be missing from the file while its session is still open.
  ASSERT_EQ(engine_.add_filter(dynamic, filter_with({0xf2}), nullptr), error::kSuccess);
  // An aborted transaction leaves the file as it was.
  ASSERT_EQ(engine_.begin(persistent), error::kSuccess);
  ASSERT_EQ(engine_.add_filter(persistent, filter_with({0xf3}), nullptr), error::kSuccess);
  ASSERT_EQ(engine_.abort(persistent), error::kSuccess);

  FilterEngine restarted;
  ASSERT_EQ(restarted.attach_store(file), error::kSuccess);
  auto filter = restarted.filter_by_id(kept);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(filter->key, (Guid{0xf1}));
  EXPECT_EQ(filter->raw_context, 42u);
  EXPECT_EQ(filter->conditions, with_blob.conditions);
  EXPECT_FALSE(restarted.filter_by_key({0xf2}).has_value());
  EXPECT_FALSE(restarted.filter_by_key({0xf3}).has_value());
  // The runtime id of a callout is kept too, so something that remembered the id before the
  // restart still finds the same callout.
  EXPECT_EQ(restarted.callout(kCallout)->callout_id, engine_.callout(kCallout)->callout_id);
  EXPECT_EQ(restarted.sublayer(kSublayer)->weight, 7u);
  // New ids never reuse a persisted one.
  const SessionId again = restarted.open_session(false);
  std::uint64_t fresh = 0;
  ASSERT_EQ(restarted.add_filter(again, filter_with({0xf4}), &fresh), error::kSuccess);
  // The counter continues above the highest stored id. If it began anew, an id remembered from
  // before the restart could name a different filter.
  EXPECT_GT(fresh, kept);

  // A damaged store loads nothing.
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Losing one byte at the very end is the smallest truncation there is, and everything before it
  // is still well formed. A reader that loaded as it went would already have taken the provider by
  // then.
  bytes.pop_back();
  // The temporary stream closes at the end of this statement, so the shortened bytes are on disk
  // before the next engine opens the file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  FilterEngine damaged;
  EXPECT_EQ(damaged.attach_store(file), error::kStoreDamaged);
  // Loading is all or nothing: after kStoreDamaged the engine is as empty as a new one.
  EXPECT_FALSE(damaged.provider(kProvider).has_value());
}

// A provider's contexts and the descriptors set on its objects: added, read by key and by
// type, rolled back with their transaction, gone with a dynamic session, keeping the provider in
// use, and kept across a restart by the store file and by the machine-wide engine alike.
TEST_F(Engine, ProviderContextsAndDescriptorsAreObjectsOfTheEngine) {
  const SessionId persistent = engine_.open_session(false);
  install(persistent);
  // The final 0 is the id before the engine assigns one. The add leaves this object unchanged and
  // returns the new id through the pointer, so the same object can be offered again below.
  ProviderContext kept{{0xc7}, "kept",          kProvider, kProviderContextFlagPersistent,
                       {},     kGeneralContext, {1, 2, 3}, 0};
  std::uint64_t id = 0;
  ASSERT_EQ(engine_.add_provider_context(persistent, kept, &id), error::kSuccess);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(engine_.add_provider_context(persistent, kept), error::kAlreadyExists);
  ProviderContext orphan = kept;
  // The key is changed as well as the provider. With the old key the call could fail as a
  // duplicate and would say nothing about the provider check.
  orphan.key = {0xc8};
  orphan.provider = Guid{0x99};
  EXPECT_EQ(engine_.add_provider_context(persistent, orphan), error::kProviderNotFound);
  // A descriptor only for an object that exists; the default one until set.
  const std::vector<std::uint8_t> descriptor = {1, 0, 4, 0x80, 9, 9};
  // An object without a descriptor of its own still yields one, while an unknown key yields no
  // value. Callers can tell the two apart, as the lookup of 0x77 below shows.
  const auto fallback = engine_.security_info({0xc7});
  ASSERT_TRUE(fallback.has_value());
  EXPECT_NE(*fallback, descriptor);
  EXPECT_EQ(engine_.set_security(persistent, {0x77}, descriptor), error::kInvalidParameter);
  ASSERT_EQ(engine_.set_security(persistent, {0xc7}, descriptor), error::kSuccess);
  EXPECT_EQ(engine_.security_info({0xc7}), descriptor);
  EXPECT_FALSE(engine_.security_info({0x77}).has_value());
  // Rolled back with their transaction.
  ASSERT_EQ(engine_.begin(persistent), error::kSuccess);
  // The transaction both deletes an existing context and adds a new one, so the abort has to undo
  // in both directions. The descriptor set on 0xc7 must come back along with the context.
  ASSERT_EQ(engine_.delete_provider_context(persistent, {0xc7}), error::kSuccess);
  ProviderContext other = kept;
  other.key = {0xc9};
  other.type = 3;
  ASSERT_EQ(engine_.add_provider_context(persistent, other), error::kSuccess);
  ASSERT_EQ(engine_.abort(persistent), error::kSuccess);
  ASSERT_TRUE(engine_.provider_context({0xc7}).has_value());
  EXPECT_FALSE(engine_.provider_context({0xc9}).has_value());
  EXPECT_EQ(engine_.security_info({0xc7}), descriptor);
  // By type and provider; a dynamic session's go with it.
  const SessionId dynamic = engine_.open_session(true);
  // The key 0xc9 was used in the aborted transaction. Adding it again succeeds only because the
  // abort released the key.
  ASSERT_EQ(engine_.add_provider_context(dynamic, other), error::kSuccess);
  EXPECT_EQ(engine_.provider_contexts(kProvider, kGeneralContext).size(), 1u);
  // No provider means any provider. The type alone selects here, and of the two contexts just the
  // one of type 3 answers.
  EXPECT_EQ(engine_.provider_contexts(std::nullopt, 3).size(), 1u);
  EXPECT_TRUE(engine_.provider_contexts(Guid{0x99}, kGeneralContext).empty());
  ASSERT_EQ(engine_.close_session(dynamic), error::kSuccess);
  EXPECT_FALSE(engine_.provider_context({0xc9}).has_value());
  EXPECT_EQ(engine_.delete_provider_context(persistent, {0xc9}), error::kProviderContextNotFound);

  // Kept by a store file...
  namespace fs = std::filesystem;
  test::TemporaryMachine machine;
  const fs::path file = machine.root() / "engine.bin";
  // The engine already holds its objects when the store is attached, and nothing is written by a
  // later call. The restarted engine finds them, so attaching to a new file must save the present
  // state.
  ASSERT_EQ(engine_.attach_store(file), error::kSuccess);
  FilterEngine restarted;
  ASSERT_EQ(restarted.attach_store(file), error::kSuccess);
  ASSERT_TRUE(restarted.provider_context({0xc7}).has_value());
  EXPECT_EQ(restarted.provider_context({0xc7})->data, kept.data);
  EXPECT_EQ(restarted.security_info({0xc7}), descriptor);
  // ...and by the machine's engine, which the next engine of the machine loads.
  {
    // This engine lives in its own scope so that it is destroyed before the next one loads the
    // shared store. It starts without the fixture's objects, which is why the same provider key
    // can be added again.
    FilterEngine shared;
    ASSERT_EQ(shared.share_machine_store(), error::kSuccess);
    const SessionId s = shared.open_session(false);
    ASSERT_EQ(shared.add_provider(s, {kProvider, "p", 0, {}, {}}), error::kSuccess);
    ASSERT_EQ(shared.add_provider_context(s, kept), error::kSuccess);
    ASSERT_EQ(shared.set_security(s, {0xc7}, descriptor), error::kSuccess);
    // This session is never closed explicitly. Its context must be missing from the next engine
    // nonetheless, as after a process that ended without cleaning up.
    const SessionId gone = shared.open_session(true);
    ASSERT_EQ(shared.add_provider_context(gone, other), error::kSuccess);
    EXPECT_EQ(shared.delete_provider(s, kProvider), error::kInUse) << "a context names it";
  }
  FilterEngine next;
  ASSERT_EQ(next.share_machine_store(), error::kSuccess);
  ASSERT_TRUE(next.provider_context({0xc7}).has_value());
  EXPECT_EQ(next.provider_context({0xc7})->data, kept.data);
  EXPECT_EQ(next.security_info({0xc7}), descriptor);
  EXPECT_FALSE(next.provider_context({0xc9}).has_value()) << "a dynamic session's went with it";
}

// The first three fields are padded to 8, 4 and 4 lower-case hex digits, so 2 becomes 0002. The
// eight trailing bytes are split two and six: 1 and 0 give 0100, and the other six give the twelve
// zeros.
TEST(EngineGuid, TextForm) {
  const Guid key{0xa7e2f002, 2, 1, {1, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(key.text(), "{a7e2f002-0002-0001-0100-000000000000}");
}

// One flow classified against a table of filters in two sublayers: the highest-weight matching
// filter of each sublayer decides it, a block anywhere wins, and a filter whose callout is gone
// blocks unless it permits when unregistered.
TEST_F(Engine, ClassifyArbitratesByWeightAndSublayer) {
  const SessionId session = engine_.open_session(true);
  install(session);
  // Weight 1 is below the 7 of the installed sublayer, so this one is the lighter of the two.
  const Guid low_sublayer{0xa3, 1, 1, {}};
  ASSERT_EQ(engine_.add_sublayer(session, {low_sublayer, "low", kProvider, 0, {}, 1}),
            error::kSuccess);
  // The classify callback reads this by reference, so a single registration serves the whole table
  // and each row just changes the answer. Left empty, it stands for a default decision, which has
  // no say and passes the flow on.
  std::optional<CalloutDecision> answer;  // the callout's say, when registered
  ASSERT_EQ(engine_.register_callout(
                kCallout, [](NotifyType, const Filter&) { return 0u; }, nullptr,
                [&](const ClassifyValues&, const Filter&) { return answer.value_or(CalloutDecision{}); }),
            error::kSuccess);
  struct Rule {
    Guid sublayer;
    std::uint64_t weight;
    ActionType action;
    std::uint16_t remote_port;  // 0: any
    std::uint32_t flags;
  };
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::optional<CalloutDecision> callout;
    // False makes the loop point the row's filters at a callout nobody registered. The real
    // callout stays registered throughout.
    bool registered;
    bool permitted;
    bool redirected;
  };
  const Redirect to{{127, 0, 0, 1}, 9000, {7}};
  CalloutDecision redirecting{CalloutDecision::Kind::permit, to};
  CalloutDecision blocking{CalloutDecision::Kind::block, std::nullopt};
  // Two rows traced: with remote port 81 against a flow to port 80 the block does not match, no
  // filter is left and the flow is permitted. Where the callout passes, the filter of weight 20
  // gives no verdict, so the block of weight 10 in the same sublayer decides.
  const Case cases[] = {
      {"no filter permits", {}, {}, true, true, false},
      {"heavier permit over lighter block",
       {{kSublayer, 20, ActionType::permit, 0, 0}, {kSublayer, 10, ActionType::block, 0, 0}},
       {}, true, true, false},
      {"heavier block over lighter permit",
       {{kSublayer, 10, ActionType::permit, 0, 0}, {kSublayer, 20, ActionType::block, 0, 0}},
       {}, true, false, false},
      {"a block in another sublayer wins",
       {{kSublayer, 20, ActionType::permit, 0, 0}, {low_sublayer, 1, ActionType::block, 0, 0}},
       {}, true, false, false},
      {"a filter that does not match has no say",
       {{kSublayer, 20, ActionType::block, 81, 0}}, {}, true, true, false},
      {"callout redirects",
       {{kSublayer, 20, ActionType::callout_terminating, 0, 0}}, redirecting, true, true, true},
      {"callout blocks", {{kSublayer, 20, ActionType::callout_terminating, 0, 0}}, blocking, true,
       false, false},
      {"callout passes to the next filter",
       {{kSublayer, 20, ActionType::callout_terminating, 0, 0},
        {kSublayer, 10, ActionType::block, 0, 0}},
       CalloutDecision{}, true, false, false},
      {"inspection never decides",
       {{kSublayer, 20, ActionType::callout_inspection, 0, 0}}, blocking, true, true, false},
      {"unregistered callout blocks",
       {{kSublayer, 20, ActionType::callout_terminating, 0, 0}}, {}, false, false, false},
      {"unregistered callout permits when flagged",
       {{kSublayer, 20, ActionType::callout_terminating, 0, kFilterFlagPermitIfCalloutUnregistered}},
       {}, false, true, false},
  };
  std::uint32_t next_key = 0x100;
  for (const auto& c : cases) {
    std::vector<std::uint64_t> ids;
    for (const auto& r : c.rules) {
      Filter f = filter_with({next_key++});
      f.sublayer = r.sublayer;
      f.weight = r.weight;
      f.action = r.action;
      f.flags = r.flags;
      // The port joins the protocol condition that filter_with set. Conditions on different fields
      // must all hold, so a rule with a port matches less than one without.
      if (r.remote_port != 0) {
        f.conditions.push_back(
            {ConditionField::remote_port, Match::equal, {ValueType::uint16, r.remote_port, {}}});
      }
      std::uint64_t id = 0;
      ASSERT_EQ(engine_.add_filter(session, f, &id), error::kSuccess) << c.name;
      ids.push_back(id);
    }
    // Set before classify, since the callback looks the answer up at the moment it is asked.
    answer = c.callout;
    ClassifyValues flow;
    flow.remote = {10, 0, 0, 1};
    flow.remote_port = 80;
    // An unregistered callout: the filters name one that no driver registered.
    if (!c.registered) {
      // add_filter refuses an unknown callout with kCalloutNotFound, so this state cannot be
      // reached by adding. The filter goes in with a valid callout and is altered in place
      // afterwards.
      for (auto id : ids) engine_.tamper_filter(id, [](Filter& f) { f.callout = Guid{0xdead}; });
    }
    const ClassifyResult got = engine_.classify(flow);
    EXPECT_EQ(got.permitted, c.permitted) << c.name;
    EXPECT_EQ(got.redirect.has_value(), c.redirected) << c.name;
    if (c.redirected && got.redirect) {
      EXPECT_EQ(got.redirect->port, 9000u) << c.name;
      EXPECT_EQ(got.redirect->context, std::vector<std::uint8_t>{7}) << c.name;
    }
    // The rows share one engine and one session. A filter left over would take part in the next
    // row's arbitration.
    for (auto id : ids) ASSERT_EQ(engine_.delete_filter_by_id(session, id), error::kSuccess);
  }
}

// A block, or a permit that took the write right, is final, yet the callouts of the sublayers
// after it are still asked: handed the action so far without the write right, they can veto a
// permit but cannot permit or redirect.
TEST_F(Engine, ALaterSublayersCalloutIsAskedWithoutTheWriteRightOnceAnEarlierOneDecidedHard) {
  const SessionId session = engine_.open_session(true);
  install(session);
  const Guid low_sublayer{0xa3, 1, 1, {}};
  ASSERT_EQ(engine_.add_sublayer(session, {low_sublayer, "low", kProvider, 0, {}, 1}),
            error::kSuccess);
  // The callout answers for the heavier sublayer's filter and the lighter one's, and notes what
  // the lighter one was handed.
  CalloutDecision high_answer;
  CalloutDecision low_answer;
  // Empty means the callout was not asked, which a pair of zeros could not express, as 0 is a
  // legitimate value for the rights.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> low_handed;
  ASSERT_EQ(engine_.register_callout(
                kCallout, [](NotifyType, const Filter&) { return 0u; }, nullptr,
                [&](const ClassifyValues& v, const Filter& f) {
                  // One callout serves both sublayers and tells them apart by the filter it is
                  // handed. Just the lighter side records the action and rights.
                  if (f.sublayer != low_sublayer) return high_answer;
                  low_handed.emplace(v.action, v.rights);
                  return low_answer;
                }),
            error::kSuccess);
  using Kind = CalloutDecision::Kind;
  const Redirect to{{127, 0, 0, 1}, 9000, {7}};
  const CalloutDecision redirect{Kind::permit, to};
  const CalloutDecision block{Kind::block, std::nullopt};
  // A permit that also takes the write right. Later sublayers may still block it but can no longer
  // change it into a redirect.
  CalloutDecision hard_permit{Kind::permit, std::nullopt};
  hard_permit.clear_write_right = true;
  // The default kind gives no verdict, yet the right is taken. A later callout then sees an
  // undecided flow that it cannot permit or redirect.
  CalloutDecision hard_continue;
  hard_continue.clear_write_right = true;
  struct Case {
    const char* name;
    // The heavier sublayer's filter: its action and flags (none: no filter there).
    std::optional<ActionType> high;
    std::uint32_t high_flags;
    CalloutDecision high_says;
    CalloutDecision low_says;
    // What the lighter callout should see on entry, as opposed to the outcome in the last two
    // fields. Checking both shows whether a wrong verdict comes from the state handed over or from
    // the way the answer was applied.
    std::uint32_t handed_action;
    std::uint32_t handed_rights;
    bool permitted;
    bool redirected;
  };
  // The two rows with a hard static permit differ only in the lighter answer. Both are handed
  // kActionPermit with rights 0; the redirect is ignored and the flow stays permitted, while the
  // block overrides the permit. In the row where a continue took the right, nothing has decided
  // and the redirect is dropped, so the flow ends with the default permit and no redirect.
  const Case cases[] = {
      {"nothing before it", std::nullopt, 0, {}, redirect, kActionContinue, kRightActionWrite,
       true, true},
      {"a soft permit before it", ActionType::permit, 0, {}, redirect, kActionPermit,
       kRightActionWrite, true, true},
      {"a static block before it", ActionType::block, 0, {}, redirect, kActionBlock, 0, false,
       false},
      {"a callout's block before it", ActionType::callout_terminating, 0, block, redirect,
       kActionBlock, 0, false, false},
      {"a hard static permit: no redirect", ActionType::permit, kFilterFlagClearActionRight, {},
       redirect, kActionPermit, 0, true, false},
      {"a hard static permit: a veto blocks", ActionType::permit, kFilterFlagClearActionRight,
       {}, block, kActionPermit, 0, false, false},
      {"a callout's hard permit", ActionType::callout_terminating, 0, hard_permit, redirect,
       kActionPermit, 0, true, false},
      {"a callout's continue that took the right", ActionType::callout_terminating, 0,
       hard_continue, redirect, kActionContinue, 0, true, false},
      {"an unregistered-callout permit that clears", ActionType::callout_terminating,
       kFilterFlagPermitIfCalloutUnregistered | kFilterFlagClearActionRight, {}, redirect,
       kActionPermit, 0, true, false},
  };
  std::uint32_t next_key = 0x200;
  for (const auto& c : cases) {
    std::vector<std::uint64_t> ids;
    if (c.high) {
      // Keeps the sublayer from filter_with, which is the heavier one, so this filter is judged
      // before the lighter sublayer is asked.
      Filter f = filter_with({next_key++});
      f.action = *c.high;
      f.flags = c.high_flags;
      std::uint64_t id = 0;
      ASSERT_EQ(engine_.add_filter(session, f, &id), error::kSuccess) << c.name;
      // The flag doubles as the sign that the row wants an unregistered callout, so a new row that
      // sets it will have its filter redirected to the unknown key as well.
      if ((c.high_flags & kFilterFlagPermitIfCalloutUnregistered) != 0) {
        engine_.tamper_filter(id, [](Filter& changed) { changed.callout = Guid{0xdead}; });
      }
      ids.push_back(id);
    }
    Filter low = filter_with({next_key++});
    low.sublayer = low_sublayer;
    low.action = ActionType::callout_terminating;
    std::uint64_t low_id = 0;
    ASSERT_EQ(engine_.add_filter(session, low, &low_id), error::kSuccess) << c.name;
    ids.push_back(low_id);
    high_answer = c.high_says;
    low_answer = c.low_says;
    // Without this reset the values of the previous row would satisfy the check that the lighter
    // sublayer was asked.
    low_handed.reset();
    ClassifyValues flow;
    flow.remote = {10, 0, 0, 1};
    flow.remote_port = 80;
    const ClassifyResult got = engine_.classify(flow);
    ASSERT_TRUE(low_handed.has_value()) << c.name << ": the lighter sublayer was not asked";
    EXPECT_EQ(low_handed->first, c.handed_action) << c.name;
    EXPECT_EQ(low_handed->second, c.handed_rights) << c.name;
    EXPECT_EQ(got.permitted, c.permitted) << c.name;
    EXPECT_EQ(got.redirect.has_value(), c.redirected) << c.name;
    for (auto id : ids) ASSERT_EQ(engine_.delete_filter_by_id(session, id), error::kSuccess);
  }
}

// The single filter blocks, and a flow no filter matches is permitted, so a permitted verdict here
// means that one of the two conditions failed.
TEST_F(Engine, ClassifyMatchesApplicationAndPrincipal) {
  const SessionId session = engine_.open_session(true);
  install(session);
  const std::vector<std::uint8_t> app{'g', 0, 0, 0};
  const std::vector<std::uint8_t> sid{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // A 68-byte-style descriptor: one allow entry whose SID starts at 36.
  std::vector<std::uint8_t> sd(36, 0);
  sd[0] = 1;
  sd[16] = 20;
  // The twelve SID bytes follow the 36 bytes prepared above, so they occupy offsets 36 to 47 and
  // the descriptor ends with them.
  sd.insert(sd.end(), sid.begin(), sid.end());
  Filter f = filter_with({0x200});
  f.action = ActionType::block;
  // Replaces the whole list, so the protocol condition from filter_with is gone and program and
  // principal are all that is compared.
  f.conditions = {{ConditionField::app_id, Match::equal, {ValueType::byte_blob, 0, app}},
                  {ConditionField::user_id, Match::equal, {ValueType::security_descriptor, 0, sd}}};
  std::uint64_t id = 0;
  ASSERT_EQ(engine_.add_filter(session, f, &id), error::kSuccess);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> app;
    // A flow may carry several principals, and one match among them is enough: the first row has
    // the wanted one in second place.
    std::vector<std::vector<std::uint8_t>> sids;
    bool permitted;
  };
  // Differs from sid in one byte, 19 instead of 18, so a comparison that stopped early would be
  // caught.
  const std::vector<std::uint8_t> other_sid{1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0};
  const Case cases[] = {
      {"named program and principal", app, {other_sid, sid}, false},
      {"other program", {'h', 0, 0, 0}, {sid}, true},
      {"other principal", app, {other_sid}, true},
  };
  for (const auto& c : cases) {
    ClassifyValues flow;
    flow.app_id = c.app;
    flow.sids = c.sids;
    EXPECT_EQ(engine_.classify(flow).permitted, c.permitted) << c.name;
  }
}

// Places a few bytes into an otherwise zero address, starting at the given offset. The offset plus
// the number of bytes must fit the array, as nothing checks it. With {0xFF, 0xFF, 10} at 10 the
// bytes land at 10, 11 and 12, which is the IPv4-mapped form of 10.0.0.0.
IpAddress address_of(std::initializer_list<std::uint8_t> head, std::size_t at = 0) {
  IpAddress a{};
  std::copy(head.begin(), head.end(), a.begin() + static_cast<std::ptrdiff_t>(at));
  return a;
}

// The prefix length travels in the number of the value and the network in its blob. The blob has 4
// or 16 bytes according to the family, although an IpAddress is always large enough for IPv6.
Condition masked(bool v6, IpAddress network, std::uint64_t prefix) {
  return {ConditionField::remote_address,
          Match::equal,
          {v6 ? ValueType::v6_addr_mask : ValueType::v4_addr_mask, prefix,
           std::vector<std::uint8_t>(network.begin(), network.begin() + (v6 ? 16 : 4))}};
}

// Remote-address masks of one filter are alternatives, the other fields still apply, a mask
// never matches the other family, and a datagram's direction is a field of its own.
TEST_F(Engine, ClassifyMatchesAddressRangesAsAlternativesWithinTheirFamily) {
  const SessionId session = engine_.open_session(true);
  install(session);
  const Condition tcp{ConditionField::ip_protocol, Match::equal, {ValueType::uint8, 6, {}}};
  IpAddress mapped_ten = address_of({0xFF, 0xFF, 10}, 10);
  const std::vector<std::vector<Condition>> blocks = {
      {tcp, masked(false, address_of({10}), 8), masked(false, address_of({192, 168}), 16),
       masked(false, address_of({127}), 8)},
      {tcp, masked(true, mapped_ten, 104), masked(true, address_of({0xFC}), 7)},
      // An IPv4 mask on the IPv6 layer: it would take every destination if it matched.
      {tcp, masked(false, address_of({}), 0)},
      {{ConditionField::direction, Match::equal, {ValueType::uint32, 0, {}}}},
  };
  // Paired with blocks by index, so a list added there needs its layer here. The second and third
  // filters share the IPv6 layer on purpose: the third would block the rows expected to pass if
  // its IPv4 mask counted there.
  const Layer layers[] = {Layer::connect_redirect_v4, Layer::connect_redirect_v6,
                          Layer::connect_redirect_v6, Layer::datagram_data_v4};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    Filter f = filter_with({static_cast<std::uint32_t>(0x300 + i)});
    f.layer = layers[i];
    f.action = ActionType::block;
    f.conditions = blocks[i];
    std::uint64_t id = 0;
    ASSERT_EQ(engine_.add_filter(session, f, &id), error::kSuccess);
  }
  struct Case {
    const char* name;
    Layer layer;
    IpAddress remote;
    std::uint8_t protocol;
    std::uint32_t direction;
    bool permitted;
  };
  const Case cases[] = {
      {"first range", Layer::connect_redirect_v4, address_of({10, 1, 2, 3}), 6, 0, false},
      {"second range", Layer::connect_redirect_v4, address_of({192, 168, 9, 9}), 6, 0, false},
      {"just outside the second", Layer::connect_redirect_v4, address_of({192, 169, 0, 1}), 6, 0,
       true},
      {"no range", Layer::connect_redirect_v4, address_of({8, 8, 8, 8}), 6, 0, true},
      {"range but another protocol", Layer::connect_redirect_v4, address_of({10, 1, 2, 3}), 17, 0,
       true},
      {"mapped range", Layer::connect_redirect_v6, address_of({0xFF, 0xFF, 10, 9, 9, 9}, 10), 6, 0,
       false},
      {"mapped public", Layer::connect_redirect_v6, address_of({0xFF, 0xFF, 8, 8, 8, 8}, 10), 6, 0,
       true},
      {"IPv6 range", Layer::connect_redirect_v6, address_of({0xFD, 0, 0, 1}), 6, 0, false},
      {"IPv6 public", Layer::connect_redirect_v6, address_of({0x20, 0x01, 0x48, 0x60}), 6, 0, true},
      {"IPv4 bytes on the IPv6 layer", Layer::connect_redirect_v6, address_of({10, 1, 2, 3}), 6, 0,
       true},
      {"outbound datagram", Layer::datagram_data_v4, address_of({8, 8, 8, 8}), 17, 0, false},
      {"inbound datagram", Layer::datagram_data_v4, address_of({8, 8, 8, 8}), 17, 1, true},
  };
  for (const auto& c : cases) {
    ClassifyValues flow;
    flow.layer = c.layer;
    flow.remote = c.remote;
    flow.protocol = c.protocol;
    // Direction 0 is outbound and 1 is inbound. The datagram filter tests nothing else, so its two
    // rows differ in this value alone.
    flow.direction = c.direction;
    EXPECT_EQ(engine_.classify(flow).permitted, c.permitted) << c.name;
  }
  // A demo road takes loopback out of every range, while it says so.
  ClassifyValues loopback;
  loopback.layer = Layer::connect_redirect_v4;
  loopback.remote = address_of({127, 0, 0, 1});
  EXPECT_FALSE(engine_.classify(loopback).permitted);
  bool demo = true;
  // The engine keeps the function and asks it at classify time. Changing the flag below therefore
  // takes effect without a further call.
  engine_.take_loopback_as_public([&] { return demo; });
  EXPECT_TRUE(engine_.classify(loopback).permitted);
  loopback.remote = address_of({10, 0, 0, 1});
  // The exemption covers loopback and nothing more: the other ranges of the same filter still
  // block while it is on.
  EXPECT_FALSE(engine_.classify(loopback).permitted);
  demo = false;
  loopback.remote = address_of({127, 0, 0, 1});
  EXPECT_FALSE(engine_.classify(loopback).permitted);
}

// A stop ends every session, persistent ones included, but removes just the objects of dynamic
// sessions.
TEST_F(Engine, StoppingTheEngineEndsItsSessionsAndTellsSubscribers) {
  const SessionId persistent = engine_.open_session(false);
  ASSERT_EQ(engine_.add_provider(persistent, {{0xb1}, "kept", 0, {}, {}}), error::kSuccess);
  const SessionId dynamic = engine_.open_session(true);
  install(dynamic);
  std::vector<bool> told;
  const auto subscription = engine_.subscribe_state([&](bool running) { told.push_back(running); });
  engine_.set_running(false);
  EXPECT_FALSE(engine_.provider(kProvider).has_value());  // the dynamic session's
  EXPECT_TRUE(engine_.provider(Guid{0xb1}).has_value());   // a persistent object stays
  // A session id of 0 means that no session was opened, which is all a caller gets to see while
  // the engine is stopped.
  EXPECT_EQ(engine_.open_session(true), 0u);
  // The provider this session added is still there, but the session itself ended with the stop.
  // The caller has to open a new one, even after a restart of the engine.
  EXPECT_EQ(engine_.add_provider(persistent, {{0xb3}, "late", 0, {}, {}}), error::kSessionNotFound);
  engine_.set_running(true);
  EXPECT_NE(engine_.open_session(true), 0u);
  engine_.unsubscribe_state(subscription);
  engine_.set_running(false);
  // Two entries for three changes: the last stop came after unsubscribing. Subscribing does not
  // report the current state either, or the list would begin with true.
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
}

// Checks the built header against fixed offsets of the IP formats, then that lengths and versions
// which cannot be expressed yield no header at all.
TEST(EngineIpHeader, CarriesTheAddressesLengthAndAHeaderChecksumThatVerifies) {
  const IpAddress source{1, 1, 1, 1}, destination{10, 0, 0, 5};
  const auto v4 = construct_ip_header(4, source, destination, 17, 12);
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->size(), 20u);
  // Version 4 in the upper half and a header length of 5 words of 4 bytes in the lower, which
  // makes the 20 bytes checked above.
  EXPECT_EQ((*v4)[0], 0x45);
  EXPECT_EQ((*v4)[3], 32);  // total length 20 + 12
  EXPECT_EQ((*v4)[9], 17);
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 4, v4->begin() + 12));
  EXPECT_TRUE(std::equal(destination.begin(), destination.begin() + 4, v4->begin() + 16));
  // Adds the header up as ten 16-bit big-endian words and folds the carries back in, which is the
  // ones' complement sum a receiver computes. With a correct checksum field in it the result is
  // 0xFFFF.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2)
    sum += static_cast<std::uint32_t>((*v4)[i] << 8 | (*v4)[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu) << "the header sums to all ones with its checksum";
  const auto v6 = construct_ip_header(6, source, destination, 17, 12);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->size(), 40u);
  // The IPv6 length field counts what follows the header, so it holds 12 where IPv4 held 20 + 12.
  EXPECT_EQ((*v6)[5], 12);
  // 20 + 65535 is 65555, which does not fit the 16-bit total length, so the call returns nothing
  // instead of a wrapped value.
  EXPECT_FALSE(construct_ip_header(4, source, destination, 17, 0xFFFF).has_value());
  EXPECT_FALSE(construct_ip_header(5, source, destination, 17, 12).has_value());
}

// An injected datagram re-enters inbound classify as its flow's, with the injector's handle and
// context, and reaches the socket only when classify lets it through.
TEST_F(Engine, AnInjectedDatagramIsClassifiedInboundAsItsFlowsAndDeliveredWhenPermitted) {
  const SessionId session = engine_.open_session(true);
  install(session);
  const Guid datagram{0xc3, 1, 1, {}};
  ASSERT_EQ(
      engine_.add_callout(session, {datagram, "d", kProvider, Layer::datagram_data_v4, 0, {}, 0}),
      error::kSuccess);
  std::vector<ClassifyValues> seen;
  // Switches the callout from letting datagrams through to absorbing them between the two
  // injections, with no need to register it again.
  bool take = false;
  std::uint32_t id = 0;
  ASSERT_EQ(engine_.register_callout(
                datagram, [](NotifyType, const Filter&) { return 0u; }, &id,
                [&](const ClassifyValues& v, const Filter&) {
                  seen.push_back(v);
                  CalloutDecision d;
                  if (take) {
                    d.kind = CalloutDecision::Kind::block;
                    d.absorb = true;
                  }
                  return d;
                }),
            error::kSuccess);
  Filter f = filter_with(Guid{0xf8, 1, 1, {}});
  f.layer = Layer::datagram_data_v4;
  f.callout = datagram;
  // The condition from filter_with asks for protocol 6 while the datagram carries 17, so the
  // callout would never be asked if it stayed.
  f.conditions.clear();
  std::uint64_t filter_id = 0;
  ASSERT_EQ(engine_.add_filter(session, f, &filter_id), error::kSuccess);
  engine_.add_datagram_flow({40, 41, 4, {10, 0, 0, 5}, 50001, {1, 1, 1, 1}, 27015, 1});
  ASSERT_EQ(engine_.flow_associate_context(40, Layer::datagram_data_v4, id, 9), error::kSuccess);
  std::vector<ClassifyValues> delivered;
  engine_.set_datagram_sink([&](const ClassifyValues& v) { delivered.push_back(v); });
  // The ports are in network byte order, remote one first because the datagram arrives from there:
  // 0x69 0x87 is 27015 and 0xC3 0x51 is 50001. The length 10 is the 8-byte header plus two bytes
  // of text.
  const std::vector<std::uint8_t> udp{0x69, 0x87, 0xC3, 0x51, 0, 10, 0, 0, 'h', 'i'};
  auto packet = construct_ip_header(4, {1, 1, 1, 1}, {10, 0, 0, 5}, 17, udp.size()).value();
  packet.insert(packet.end(), udp.begin(), udp.end());
  const std::uint64_t handle = engine_.create_injection_handle();
  std::vector<std::uint32_t> completions;
  const auto completed = [&](std::uint32_t status) { completions.push_back(status); };
  // Handle 0 stands for no injector and is refused. The completion callback is not run for a
  // refused call, which is why the list at the end has two entries for three calls.
  EXPECT_EQ(engine_.inject_receive(0, 5, 4, packet, 1, 0, 0, completed), error::kInvalidParameter);
  ASSERT_EQ(engine_.inject_receive(handle, 5, 4, packet, 1, 3, 0, completed), error::kSuccess);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].direction, 1u);
  // The call names no flow. The engine found it from the addresses and ports of the packet, and
  // with it the endpoint and the context 9 associated above.
  EXPECT_EQ(seen[0].flow_handle, 40u);
  EXPECT_EQ(seen[0].endpoint_id, 41u);
  EXPECT_EQ(seen[0].flow_context, 9u);
  EXPECT_EQ(seen[0].injection_handle, handle);
  EXPECT_EQ(seen[0].injection_context, 5u);
  EXPECT_EQ(seen[0].local_port, 50001);
  EXPECT_EQ(seen[0].remote_port, 27015);
  EXPECT_EQ(seen[0].interface_index, 3u);
  ASSERT_EQ(delivered.size(), 1u);
  // The socket side receives the datagram from its UDP header on; the IP header that was put in
  // front for the injection has been removed.
  EXPECT_EQ(delivered[0].packet, udp);
  take = true;
  ASSERT_EQ(engine_.inject_receive(handle, 6, 4, packet, 1, 3, 0, completed), error::kSuccess);
  EXPECT_EQ(delivered.size(), 1u) << "an absorbed datagram reaches no socket";
  // The absorbed datagram completes with success as well, so the completion tells the injector
  // that the packet was dealt with and not that a socket got it.
  EXPECT_EQ(completions, (std::vector<std::uint32_t>{error::kSuccess, error::kSuccess}));
  ASSERT_EQ(engine_.delete_filter_by_id(session, filter_id), error::kSuccess);
  ASSERT_EQ(engine_.unregister_callout(datagram), error::kSuccess);
}

}  // namespace
}  // namespace quorvan::platform::filtering

namespace quorvan::platform::filtering {
namespace {

// A stream callout sees only the flows it holds a context of; a context is told once when it is
// removed, whether by its callout, by the flow's end or by the callout's unregistration.
TEST_F(Engine, FlowContextsReachTheirCalloutAndAreToldOnceWhenRemoved) {
  // Contexts are keyed by flow, layer and callout id, and the numbers used as contexts are
  // distinct so that the deleted list shows which one was told and when.
  const SessionId session = engine_.open_session(true);
  install(session);
  const Guid stream{0xc2, 1, 1, {}};
  ASSERT_EQ(engine_.add_callout(session, {stream, "s", kProvider, Layer::stream_v4, 0, {}, 0}),
            error::kSuccess);
  std::vector<std::uint64_t> seen;
  std::vector<std::uint64_t> deleted;
  std::uint32_t id = 0;
  ASSERT_EQ(engine_.register_callout(
                stream, [](NotifyType, const Filter&) { return 0u; }, &id,
                [&](const ClassifyValues& v, const Filter&) {
                  seen.push_back(v.flow_context);
                  // Blocks whenever it is asked, so the verdict alone shows whether the callout
                  // was consulted.
                  return CalloutDecision{CalloutDecision::Kind::block, std::nullopt};
                },
                [&](Layer, std::uint32_t, std::uint64_t context) { deleted.push_back(context); }),
            error::kSuccess);
  Filter f = filter_with(Guid{0xf7, 1, 1, {}});
  f.layer = Layer::stream_v4;
  f.callout = stream;
  f.conditions.clear();
  std::uint64_t filter_id = 0;
  ASSERT_EQ(engine_.add_filter(session, f, &filter_id), error::kSuccess);
  // A flow handle of 0 is invalid. The next call has a usable handle but an id no callout holds,
  // and gets a different error.
  EXPECT_EQ(engine_.flow_associate_context(0, Layer::stream_v4, id, 5), error::kInvalidParameter);
  EXPECT_EQ(engine_.flow_associate_context(70, Layer::stream_v4, id + 100, 5),
            error::kCalloutNotFound);
  ASSERT_EQ(engine_.flow_associate_context(70, Layer::stream_v4, id, 5), error::kSuccess);
  // The second association is refused rather than replacing the first. The classify below still
  // sees 5, and 6 never shows up among the deleted contexts.
  EXPECT_EQ(engine_.flow_associate_context(70, Layer::stream_v4, id, 6), error::kAlreadyExists);
  ASSERT_EQ(engine_.flow_associate_context(71, Layer::stream_v4, id, 7), error::kSuccess);
  ClassifyValues segment;
  segment.layer = Layer::stream_v4;
  segment.flow_handle = 70;
  EXPECT_FALSE(engine_.classify(segment).permitted);
  segment.flow_handle = 72;  // no context: the callout is not asked
  EXPECT_TRUE(engine_.classify(segment).permitted);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(engine_.flow_remove_context(70, Layer::stream_v4, id), error::kSuccess);
  // The first removal already told the callout. This one finds nothing and must not tell it again,
  // just as the second end_flow below changes nothing.
  EXPECT_EQ(engine_.flow_remove_context(70, Layer::stream_v4, id), kFlowContextNotFound);
  engine_.end_flow(71);
  engine_.end_flow(71);
  EXPECT_EQ(deleted, (std::vector<std::uint64_t>{5, 7}));
  // A delete kept back: the context goes at once, its callback only when the engine lets go.
  ASSERT_EQ(engine_.flow_associate_context(74, Layer::stream_v4, id, 9), error::kSuccess);
  engine_.hold_flow_deletes(true);
  // The pending result tells the caller that the delete callback is still to come, so whatever the
  // context refers to must be kept until then.
  EXPECT_EQ(engine_.flow_remove_context(74, Layer::stream_v4, id), kFlowDeletePending);
  EXPECT_FALSE(engine_.flow_held(74, Layer::stream_v4));
  EXPECT_EQ(deleted, (std::vector<std::uint64_t>{5, 7}));
  engine_.hold_flow_deletes(false);
  EXPECT_EQ(deleted, (std::vector<std::uint64_t>{5, 7, 9}));
  ASSERT_EQ(engine_.flow_associate_context(73, Layer::stream_v4, id, 8), error::kSuccess);
  ASSERT_EQ(engine_.delete_filter_by_id(session, filter_id), error::kSuccess);
  ASSERT_EQ(engine_.unregister_callout(stream), error::kSuccess);
  // A remaining context does not hold the callout in use the way a filter does: unregistering
  // succeeds and gives back 8. The list follows the order of removal, so 9 comes before 8.
  EXPECT_EQ(deleted, (std::vector<std::uint64_t>{5, 7, 9, 8}));
}

}  // namespace
}  // namespace quorvan::platform::filtering
