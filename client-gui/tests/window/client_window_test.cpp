/*
 * Each test builds a client window, stops if it is not ready, and then checks the text it drew and
 * the state its app holds. Text is looked up after a frame has run, and the box that drawn()
 * returns serves as the target of a click. App state can also be set directly through app() before
 * the frame that should show it. Files the app is to find at its start are written by a callback
 * handed to the constructor.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/model/shell_open.hpp"
#include "support/client_window.hpp"

namespace quorvan::client_gui {
namespace {

using test::ClientWindow;

TEST(ClientWindowTest, SignedOutScreenShowsTheFormAndMatchesItsReference) {
  ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  client.frame();
  client.frame();
  for (std::string_view text : {"Quorvan", "Sign in", "Email", "Password", "Forgot your password?"}) {
    EXPECT_TRUE(client.drawn(text)) << text;
  }
  // The heading, then the button: disabled with both inputs empty.
  auto button = client.drawn("Sign in", 1);
  ASSERT_TRUE(button);
  EXPECT_FALSE(button->enabled);
  EXPECT_FALSE(client.drawn("Signing you in..."));
  // The capture may differ from the stored reference by up to 0.005; a larger difference fails.
  EXPECT_LE(test::reference_difference(client.capture(), "signed-out"), 0.005);
}

TEST(ClientWindowTest, SignInIsEnabledOnlyWithAnAddressBeyondBlanksAndAPassword) {
  ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  client.frame();
  // The inputs are found by their hints, while both are still empty. The boxes are kept and reused
  // for each case below, so they rely on the form not moving between cases.
  auto email = client.drawn("you@example.com");
  auto password = client.drawn("Password", 1);  // the label, then the input's hint
  ASSERT_TRUE(email && password);

  struct Case {
    std::string email;
    std::string password;
    bool enabled;
  };
  for (const Case& c : {Case{"   ", "secret", false}, Case{"a@b.test", "", false},
                        Case{" a@b.test ", "secret", true}}) {
    // A click on blank space leaves the inputs, so their edits let go of the old texts.
    client.click(client_gui::DrawnText{"", true, 4, 4, 6, 6});
    client.app().sign_in_email.clear();
    client.app().sign_in_password.clear();
    client.frame();
    // An empty text is neither clicked for nor typed, so that input stays as the clearing above
    // left it.
    if (!c.email.empty()) {
      client.click(*email);
      client.type(c.email);
    }
    if (!c.password.empty()) {
      client.click(*password);
      client.type(c.password);
    }
    EXPECT_EQ(client.app().sign_in_email, c.email);
    EXPECT_EQ(client.app().sign_in_password, c.password);
    auto button = client.drawn("Sign in", 1);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->enabled, c.enabled) << "'" << c.email << "' '" << c.password << "'";
  }
}

TEST(ClientWindowTest, TheForgottenPasswordLinkOpensTheAccountSiteAndKeepsTheInputs) {
  ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  client.app().sign_in_email = "a@b.test";
  client.frame();
  auto link = client.drawn("Forgot your password?");
  ASSERT_TRUE(link);
  client.click(*link);
  // The whole list is compared, so a second opening from the one click would fail too.
  EXPECT_EQ(platform::opened_urls(),
            std::vector<std::string>{"https://account.example.test/forgot-password"});
  EXPECT_EQ(client.app().sign_in_email, "a@b.test");
  EXPECT_FALSE(client.app().busy);
}

TEST(ClientWindowTest, TheLastQuitNoticeIsShownOnceAndItsMarkerIsGone) {
  std::filesystem::path marker;
  {
    ClientWindow client(ClientWindow::backend_config(), [&](const std::filesystem::path& local) {
      marker = local / "Quorvan" / "last-quit-unconfirmed.txt";
      // The marker is created empty, so its presence alone must bring up the notice. The stream
      // creates no folders: the one above the marker has to exist when the callback runs.
      std::ofstream(marker).flush();
    });
    ASSERT_TRUE(client.ready()) << client.failure();
    client.frame();
    EXPECT_TRUE(client.drawn(std::string(kLastQuitNotice)));
    // Checked while the window still lives, so the marker's removal cannot be put down to the
    // window's end.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  ClientWindow again;
  ASSERT_TRUE(again.ready()) << again.failure();
  again.frame();
  EXPECT_FALSE(again.app().last_quit_notice);
  EXPECT_FALSE(again.drawn(std::string(kLastQuitNotice)));
}

TEST(ClientWindowTest, TheSelectedGameComesFromTheEarlierFileElseTheDefault) {
  // The line end after "tolvar" must be dropped, and a file of blanks alone must count as no
  // choice, which gives "zilo".
  for (const auto& [text, game] : {std::pair{"tolvar\n", "tolvar"}, std::pair{"  ", "zilo"}}) {
    ClientWindow client(ClientWindow::backend_config(),
                        [&text = text](const std::filesystem::path& local) {
                          std::ofstream(local / "Quorvan" / "selected-game.txt") << text;
                        });
    ASSERT_TRUE(client.ready()) << client.failure();
    // No frame has run yet: the choice must already be made when the window is ready.
    EXPECT_EQ(client.app().selected_game, game);
    EXPECT_FALSE(client.app().migrated_legacy_game);
  }
}

TEST(ClientWindowTest, WithoutTheApiSettingTheWindowSaysSoAndCannotSubmit) {
  ClientAppConfig config;
  config.arguments = {"QuorvanClient"};
  ClientWindow client(config);
  ASSERT_TRUE(client.ready()) << client.failure();
  // Both inputs are filled, so the disabled button below is owed to the missing setting and not to
  // an empty form.
  client.app().sign_in_email = "a@b.test";
  client.app().sign_in_password = "secret";
  client.frame();
  EXPECT_TRUE(client.drawn(std::string(kApiUnconfigured)));
  auto button = client.drawn("Sign in", 1);
  ASSERT_TRUE(button);
  EXPECT_FALSE(button->enabled);
}

}  // namespace
}  // namespace quorvan::client_gui
