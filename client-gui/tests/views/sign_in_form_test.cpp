/*
 * Drives the sign-in form through a whole client window against a local HTTPS backend. Each test
 * first sets how the backend's routes answer, then opens the window, finds inputs and buttons by
 * their drawn text, and types and clicks as a user would. Answers reach the app state only while
 * frames run, so the tests step frames until `busy` or `has_saved_sign_in` clears. They then draw
 * one more frame before checking what is on screen.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "client_core/settings/credentials.hpp"
#include "client_core/redaction.hpp"
#include "support/client_window.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/fixtures/fixture_backend.hpp"

namespace quorvan::client_gui {
namespace {

using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;

class SignInFormTest : public ::testing::Test {
 protected:
  ClientAppConfig config() {
    ClientAppConfig c = test::ClientWindow::backend_config();
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    c.backend->api_base = base;
    c.backend->routing_api_base = base;
    c.backend->trusted_roots_pem = backend.ca_pem();
    return c;
  }
  // Types both inputs and presses the button, through the window's input.
  void submit(test::ClientWindow& client, std::string_view email, std::string_view password) {
    // The inputs are looked up by what is drawn, so the form needs a frame before the first
    // lookup.
    client.frame();
    auto email_input = client.drawn("you@example.com");
    auto password_input = client.drawn("Password", 1);
    // A failed ASSERT returns from this helper only, which is why it has to stay void; the calling
    // test then carries on with its own checks.
    ASSERT_TRUE(email_input && password_input);
    client.click(*email_input);
    client.type(email);
    client.click(*password_input);
    client.type(password);
    // Looked up after the typing, because the button is enabled only with a password in the input.
    auto button = client.drawn("Sign in", 1);
    ASSERT_TRUE(button && button->enabled);
    client.click(*button);
  }

  FixtureBackend backend;
  // Built from `backend`, so it must stay declared after it: members are made in this order and
  // destroyed in reverse.
  FixtureAccountBackend account{backend};
};

TEST_F(SignInFormTest, ASignInThroughTheFormTakesTheAccountAndEmptiesBothInputs) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  submit(client, " a@b.c ", "pw");
  // Submitted in the click's frame; the result is applied only by a later frame.
  EXPECT_TRUE(client.app().busy);
  // The password leaves the form with the submit itself, while the address stays as typed until
  // the sign-in has succeeded.
  EXPECT_TRUE(client.app().sign_in_password.empty());
  EXPECT_EQ(client.app().sign_in_email, " a@b.c ");
  ASSERT_TRUE(client.frames_until([&] { return !client.app().busy; }));
  ASSERT_TRUE(client.app().account) << client.app().error_text.value_or("");
  EXPECT_EQ(client.app().account->email, "a@b.c");
  auto login = account.last_request(FixtureAccountBackend::kClientLogin);
  ASSERT_TRUE(login);
  EXPECT_NE(login->body.find(R"("email":"a@b.c","password":"pw")"), std::string::npos);
  client.frame();
  EXPECT_TRUE(client.app().sign_in_email.empty());
  EXPECT_FALSE(client.drawn("Email"));
}

TEST_F(SignInFormTest, ARefusedSignInShowsItsRedactedErrorAndKeepsTheAddress) {
  account.set_knobs(FixtureAccountBackend::kClientLogin, FixtureRouteKnobs::refuse(401));
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  submit(client, "a@b.test", "pw");
  ASSERT_TRUE(client.frames_until([&] { return !client.app().busy; }));
  EXPECT_FALSE(client.app().account);
  ASSERT_TRUE(client.app().error_text);
  // `rfind` with position 0 can match only at the start, so this checks a prefix and leaves the
  // rest of the reason free.
  EXPECT_EQ(client.app().error_text->rfind("HTTP status client error (401", 0), 0U)
      << *client.app().error_text;
  client.frame();
  // `error_text` holds the text before redaction, so the lookup has to put it through the same
  // function to find what was drawn.
  EXPECT_TRUE(client.drawn(client_core::redact_private_text(*client.app().error_text)));
  EXPECT_EQ(client.app().sign_in_email, "a@b.test");
  EXPECT_TRUE(client.app().sign_in_password.empty());
  auto button = client.drawn("Sign in", 1);
  ASSERT_TRUE(button);
  EXPECT_FALSE(button->enabled);  // the password must be typed again
}

// Each way a sign-in fails shows, once the answer is in, what it means and what to do above
// the reason itself; the screenshots are kept for a person to judge.
TEST_F(SignInFormTest, AFailedSignInSaysWhatHappenedAndWhatToDo) {
  // `arrange` runs after the fixture is reset and before the window is made, so it may change the
  // backend's answers, the config, or both.
  struct Case {
    std::string name;
    std::function<void(ClientAppConfig&)> arrange;
    std::string advice_start;
  };
  const std::vector<Case> cases = {
      {"sign-in-wrong-password", [&](ClientAppConfig&) { account.set_password("right"); },
       std::string(kWrongSignInAdvice)},
      {"sign-in-backend-down",
       [&](ClientAppConfig& c) {
         // A port that was just free: nothing listens on it.
         boost::asio::io_context io;
         boost::asio::ip::tcp::acceptor free(
             io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
         // Read before the close, since a closed acceptor has no local endpoint to give.
         const auto port = free.local_endpoint().port();
         free.close();
         const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
         c.backend->api_base = base;
         c.backend->routing_api_base = base;
       },
       "Quorvan API unreachable: "},
      {"sign-in-backend-error",
       [&](ClientAppConfig&) {
         account.set_knobs(FixtureAccountBackend::kClientLogin, FixtureRouteKnobs::refuse(502));
       },
       std::string(kSignInServersAdvice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the password and the login answer are put back first.
    // Otherwise the "right" of the first case would still be set in the later ones.
    account.set_password(std::nullopt);
    account.set_knobs(FixtureAccountBackend::kClientLogin, {});
    ClientAppConfig made = config();
    c.arrange(made);
    // A new window for each case, so no advice or error text is carried over from the one before.
    test::ClientWindow client(made);
    ASSERT_TRUE(client.ready()) << client.failure();
    submit(client, "a@b.test", "wrong");
    ASSERT_TRUE(client.frames_until([&] { return !client.app().busy; }));
    client.frame();
    ASSERT_TRUE(client.app().sign_in_advice) << client.app().error_text.value_or("");
    // Only the start is compared, since advice such as "Quorvan API unreachable: " goes on with
    // details that vary.
    EXPECT_EQ(client.app().sign_in_advice->rfind(c.advice_start, 0), 0U)
        << *client.app().sign_in_advice;
    EXPECT_TRUE(client.drawn(*client.app().sign_in_advice));
    ASSERT_TRUE(client.app().error_text);
    EXPECT_TRUE(client.drawn(client_core::redact_private_text(*client.app().error_text)));
    test::keep_screenshot(client.capture(), c.name);
  }
}

// A slow backend: the form shows that it is signing in from the click's own frame, and the
// answer still signs in when it comes.
TEST_F(SignInFormTest, WhileTheBackendIsSlowTheFormSaysItIsSigningIn) {
  // The delay has to outlast the click's frame and the one after it, or the answer could be in
  // before the form is checked.
  account.set_knobs(FixtureAccountBackend::kClientLogin,
                    FixtureRouteKnobs::delayed(std::chrono::milliseconds(1500)));
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  submit(client, "a@b.test", "pw");
  client.frame();
  const auto button = client.drawn("Signing in...");
  ASSERT_TRUE(button);
  // Disabled while the request is out, so another click cannot send a second one.
  EXPECT_FALSE(button->enabled);
  test::keep_screenshot(client.capture(), "sign-in-backend-slow");
  ASSERT_TRUE(client.frames_until([&] { return !client.app().busy; }));
  EXPECT_TRUE(client.app().account) << client.app().error_text.value_or("");
}

// Enter in the password field submits the form as the button does.
TEST_F(SignInFormTest, EnterInThePasswordFieldSignsIn) {
  test::ClientWindow client(config());
  ASSERT_TRUE(client.ready()) << client.failure();
  client.frame();
  auto email_input = client.drawn("you@example.com");
  ASSERT_TRUE(email_input);
  client.click(*email_input);
  client.type("a@b.c");
  auto password_input = client.drawn("Password", 1);
  ASSERT_TRUE(password_input);
  client.click(*password_input);
  client.type("pw");
  // One frame that carries nothing but the key. It reaches the password input because the click
  // before the typing left the focus there.
  client.frame(client_gui::SynthesisedInput{std::nullopt, false, "", false, 0, {ImGuiKey_Enter}});
  EXPECT_TRUE(client.app().busy);
  ASSERT_TRUE(client.frames_until([&] { return !client.app().busy; }));
  EXPECT_TRUE(client.app().account) << client.app().error_text.value_or("");
}

TEST_F(SignInFormTest, ASavedSignInIsRestoredWithoutTheForm) {
  // The credential is in place before the client looks for one: `has_saved_sign_in` is already
  // true once the window is ready.
  test::ClientWindow client(config(), [](const std::filesystem::path&) {
    ASSERT_TRUE(client_core::write_credential(client_core::kRefreshEntry, "refresh-0"));
  });
  ASSERT_TRUE(client.ready()) << client.failure();
  EXPECT_TRUE(client.app().has_saved_sign_in);
  // A restore is waited for on this flag, not on `busy`; it clears whether the saved sign-in is
  // accepted or refused.
  ASSERT_TRUE(client.frames_until([&] { return !client.app().has_saved_sign_in; }));
  ASSERT_TRUE(client.app().account) << client.app().error_text.value_or("");
  EXPECT_EQ(client.app().account->email, "a@b.c");
  // One refresh is enough: the restore neither repeats it nor needs a login.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kClientRefresh), 1U);
  client.frame();
  EXPECT_FALSE(client.drawn("Email"));
  EXPECT_FALSE(client.drawn("Signing you in..."));
}

// The same 401 that sets `error_text` after a typed sign-in is silent here, as the user has not
// submitted anything yet; they simply get the form.
TEST_F(SignInFormTest, ARefusedSavedSignInShowsTheFormWithoutAnError) {
  account.set_knobs(FixtureAccountBackend::kClientRefresh, FixtureRouteKnobs::refuse(401));
  test::ClientWindow client(config(), [](const std::filesystem::path&) {
    ASSERT_TRUE(client_core::write_credential(client_core::kRefreshEntry, "refresh-0"));
  });
  ASSERT_TRUE(client.ready()) << client.failure();
  ASSERT_TRUE(client.frames_until([&] { return !client.app().has_saved_sign_in; }));
  EXPECT_FALSE(client.app().account);
  EXPECT_FALSE(client.app().error_text);
  client.frame();
  EXPECT_TRUE(client.drawn("Email"));
}

}  // namespace
}  // namespace quorvan::client_gui
