#include "client_gui/tasks/catalogue_fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "client_core/games/game_catalog_cache.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
namespace fs = std::filesystem;
using api_types::GameCatalogEntry;
using api_types::GameCatalogResponse;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

// The result depends on the arguments alone, so a test builds its expected value with a second
// call. For example, catalogue(1, {"alpha"}) has updated_at 1700000001 and one game with id
// "id-alpha" and executables {"alpha.exe"}.
GameCatalogResponse catalogue(std::uint64_t version, std::vector<std::string> slugs) {
  GameCatalogResponse out;
  out.version = version;
  out.updated_at = 1700000000 + version;
  for (const std::string& slug : slugs) {
    GameCatalogEntry entry;
    entry.id = "id-" + slug;
    entry.slug = slug;
    entry.display_name = "Game " + slug;
    entry.executables = {slug + ".exe"};
    out.games.push_back(entry);
  }
  return out;
}

// Members are built in the order they are declared and destroyed in reverse. account takes backend
// in its constructor, so backend has to stand above it.
class CatalogueFetch : public ::testing::Test {
 protected:
  CatalogueFetch() : account(backend) {
    env.set("LOCALAPPDATA", (files.path() / "local").string());
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    auto made = cc::new_client_context({base, base, backend.ca_pem(), {}}, true);
    EXPECT_TRUE(made) << made.error().message;
    context = std::move(*made);
    // The token is put in by hand, so these tests need no sign-in request; the fetch sends it as
    // "Bearer access-1".
    context.access_token = "access-1";
  }

  // Prepares a new handle from the context on each call. Tests that must change something between
  // preparing and fetching, such as the client or the sign-in, do the two steps themselves.
  ApiResult<GameCatalogResponse> fetch() {
    auto handle = prepare_api_request(context);
    EXPECT_TRUE(handle);
    return run_coroutine(fetch_game_catalogue(std::move(*handle)));
  }
  // Gives nullopt both when no request was recorded and when the last one had no such header, so
  // tests that expect no tag also check that a request arrived.
  std::optional<std::string> sent_tag() {
    auto request = account.last_request(FixtureAccountBackend::kGames);
    if (!request) return std::nullopt;
    auto tag = request->headers.find("if-none-match");
    if (tag == request->headers.end()) return std::nullopt;
    return tag->second;
  }
  // Returns the whole file as text, so comparing two reads shows a change in the tag as well as in
  // the games. The path starts at the directory that LOCALAPPDATA points to.
  std::string cache_file() { return files.get("local/Quorvan/games-v1.json"); }

  test::TemporaryMachine machine;
  testing::TemporaryDirectory files;
  testing::ScopedEnvironment env;
  FixtureBackend backend;
  FixtureAccountBackend account;
  cc::ClientContext context;
};

TEST_F(CatalogueFetch, ATaggedCatalogueIsCachedAndAnUnchangedOneCostsA304) {
  account.set_games(catalogue(1, {"alpha"}), "\"v1\"");
  auto first = fetch();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, catalogue(1, {"alpha"}));
  // Nothing is cached yet, so the first request carries no condition.
  EXPECT_FALSE(sent_tag());
  EXPECT_EQ(account.last_request(FixtureAccountBackend::kGames)->headers.at("authorization"),
            "Bearer access-1");
  EXPECT_EQ(cc::load_cached_game_catalog(),
            (cc::CachedGameCatalog{"\"v1\"", catalogue(1, {"alpha"})}));

  // The tag goes back with its quotes; the 304 delivers the cached games.
  const std::string file = cache_file();
  auto second = fetch();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(sent_tag(), "\"v1\"");
  EXPECT_EQ(*second, catalogue(1, {"alpha"}));
  EXPECT_EQ(cache_file(), file);
}

TEST_F(CatalogueFetch, AReplyWithoutATagIsCachedWithoutOneAndTheNextFetchSendsNone) {
  account.set_games(catalogue(2, {"beta"}), std::nullopt);
  ASSERT_TRUE(fetch());
  // The start of the file is compared as raw text: a missing tag is stored as null, not as an
  // empty string.
  EXPECT_TRUE(cache_file().starts_with(R"({"etag":null,)"));
  ASSERT_TRUE(fetch());
  EXPECT_FALSE(sent_tag());
  // The second request did go out, which gives the missing tag above its meaning.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kGames), 2u);
}

TEST_F(CatalogueFetch, A304WithoutACacheIsAFailure) {
  // A server that answers 304 whatever is asked.
  account.set_knobs(FixtureAccountBackend::kGames, FixtureRouteKnobs::refuse(304, {}, ""));
  auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().display(), "server returned 304 without a cached game catalogue");
}

TEST_F(CatalogueFetch, ABrokenCatalogueIsRefusedAndTheOldCacheStays) {
  account.set_games(catalogue(1, {"abc"}), "\"v1\"");
  ASSERT_TRUE(fetch());
  const std::string file = cache_file();
  // The slugs differ only in case and still count as duplicates.
  auto twice = catalogue(2, {"Abc", "abc"});
  // The helper would give "id-Abc" and "id-abc"; an unrelated id leaves the slugs as the only
  // clash.
  twice.games[1].id = "id-other";
  account.set_games(twice, "\"v2\"");
  auto duplicate = fetch();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().display(), "game catalogue contains duplicate slugs");
  auto bat = catalogue(3, {"abc"});
  bat.games[0].executables = {"run.bat"};
  account.set_games(bat, "\"v3\"");
  auto invalid = fetch();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "game catalogue contains an invalid executable basename");
  // The file still holds the bytes written for "v1", so neither refused reply changed the tag or
  // the games.
  EXPECT_EQ(cache_file(), file);
}

// Which failures the cache stands in for: no reply, a busy service and failures on the service's
// side do; a 401 and other client errors do not.
TEST_F(CatalogueFetch, TheCacheAnswersOnlyForUnreachableBusyAndServerFailures) {
  // One reply of the games route, whether a cache exists beforehand, and a piece of the expected
  // failure text. Only a piece is compared because the full text goes on with details such as the
  // URL, which contains the fixture's port.
  struct Case {
    FixtureRouteKnobs knobs;
    bool with_cache;
    std::string failure;  // empty: the cached catalogue
  };
  // All cases share one context, so a 503 without a wait must leave the busy gate open: the third
  // case expects the HTTP error itself and the fourth a 404, and both need a request to reach the
  // fixture.
  const std::vector<Case> cases = {
      {FixtureRouteKnobs::refuse(503), true, ""},
      {FixtureRouteKnobs::refuse(500), true, ""},
      {FixtureRouteKnobs::refuse(503), false,
       "HTTP status server error (503 Service Unavailable) for url"},
      {FixtureRouteKnobs::refuse(404), true, "HTTP status client error (404 Not Found) for url"},
      {FixtureRouteKnobs::refuse(401), true, "Quorvan routing access needs renewing ("},
  };
  for (const Case& c : cases) {
    // Clears what the case before saved; otherwise the case without a cache would find the "old"
    // catalogue. Saving works again afterwards although the directory is gone.
    fs::remove_all(files.path() / "local");
    if (c.with_cache) {
      ASSERT_TRUE(cc::save_cached_game_catalog({"\"old\"", catalogue(1, {"old"})}));
    }
    account.set_knobs(FixtureAccountBackend::kGames, c.knobs);
    auto fetched = fetch();
    if (c.failure.empty()) {
      ASSERT_TRUE(fetched) << fetched.error().display();
      EXPECT_EQ(*fetched, catalogue(1, {"old"}));
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_NE(fetched.error().display().find(c.failure), std::string::npos)
          << c.failure << " / " << fetched.error().display();
    }
  }
}

TEST_F(CatalogueFetch, ABusyServiceClosesTheRoutingGateAndTheCacheAnswersWithoutAsking) {
  ASSERT_TRUE(cc::save_cached_game_catalog({"\"old\"", catalogue(1, {"old"})}));
  // Unlike the plain 503 in the test above, this one carries "120", and it closes the gate for
  // later fetches.
  account.set_knobs(FixtureAccountBackend::kGames, FixtureRouteKnobs::refuse(503, "120"));
  auto busy = fetch();
  ASSERT_TRUE(busy) << busy.error().display();
  EXPECT_EQ(account.requests(FixtureAccountBackend::kGames), 1u);
  auto again = fetch();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, catalogue(1, {"old"}));
  // The count is still 1, so the second answer came from the cache alone. Each fetch() prepares
  // its own handle, so the closed gate is not tied to one handle.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kGames), 1u);

  // Without a cache the gate's wait is the failure.
  fs::remove_all(files.path() / "local");
  auto refused = fetch();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<cc::RateLimited>(*refused.error().kind()));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kGames), 1u);
}

TEST_F(CatalogueFetch, AnUnreachableServiceGivesTheCacheOrTheUnreachableFailure) {
  auto handle = prepare_api_request(context);
  ASSERT_TRUE(handle);
  // Only the client is swapped, for one aimed at port 1 of the loopback address; the rest of the
  // handle stays as prepared. Passing *handle below without moving it lets the same handle serve
  // both fetches.
  handle->client = std::make_shared<backend_client::Client>(
      backend_client::Endpoint{"127.0.0.1", 1, ""});
  auto without = run_coroutine(fetch_game_catalogue(*handle));
  ASSERT_FALSE(without);
  EXPECT_TRUE(std::holds_alternative<cc::ApiUnreachable>(*without.error().kind()));
  // The saved cache is the only difference between the two fetches, so it alone turns the failure
  // into an answer.
  ASSERT_TRUE(cc::save_cached_game_catalog({std::nullopt, catalogue(1, {"old"})}));
  auto with = run_coroutine(fetch_game_catalogue(*handle));
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ(*with, catalogue(1, {"old"}));
}

TEST_F(CatalogueFetch, AnEndedSignInIsRefusedEvenWithACache) {
  ASSERT_TRUE(cc::save_cached_game_catalog({std::nullopt, catalogue(1, {"old"})}));
  auto handle = prepare_api_request(context);
  ASSERT_TRUE(handle);
  // The handle must be prepared before signing out, so that it belongs to a sign-in that has ended
  // by the time it is used. The zero requests below show that the refusal comes before anything is
  // sent.
  ASSERT_TRUE(cc::sign_out(context));
  auto fetched = run_coroutine(fetch_game_catalogue(*handle));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(std::holds_alternative<cc::CredentialRetired>(*fetched.error().kind()));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kGames), 0u);
}

TEST_F(CatalogueFetch, AValidCatalogueWithoutLocalAppDataIsNotDelivered) {
  // Undoes what the constructor set. Without a place for the cache the fetch fails instead of
  // delivering the games uncached.
  env.unset("LOCALAPPDATA");
  account.set_games(catalogue(1, {"alpha"}), "\"v1\"");
  auto fetched = fetch();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().display(), "LOCALAPPDATA is missing");
}

}  // namespace
}  // namespace quorvan::client_gui
