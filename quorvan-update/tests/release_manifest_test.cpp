// The manifest's channel, its addresses and the readers of its four records: every shape the
// download host may not publish is refused, and what it may publish reads alike in each form.

#include "quorvan_update/release_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/signed_manifests.hpp"
#include "testing/machine/temporary_directory.hpp"

namespace quorvan::quorvan_update {
namespace {

// The channel file's text wins over the compiled version, whichever channel that version names.
// White space around the word is dropped, but its case counts, so "Beta" is refused rather than
// replaced by the compiled choice. Without a file, 2.1.0 gives stable, and a prerelease of "beta"
// or "beta.1" gives beta. Other prereleases, such as "rc.1" and "betax", are errors and do not
// fall back to stable.
TEST(UpdateChannel, TheFileDecidesElseTheCompiledVersion) {
  const struct {
    // With nullopt no channel file is written, which leaves the choice to the compiled version.
    std::optional<std::string> file;
    std::string compiled;
    std::string expected;  // the channel word or the error
  } cases[] = {
      {"beta\r\n", "2.1.0", "beta"},
      {"  stable ", "2.1.0-beta.1", "stable"},
      {"Beta", "2.1.0", "unknown update channel Beta"},
      {"", "2.1.0", "unknown update channel "},
      {std::string("st\xff"), "2.1.0", "reading the update channel: stream did not contain valid UTF-8"},
      {std::nullopt, "2.1.0", "stable"},
      {std::nullopt, "2.1.0-beta.1", "beta"},
      {std::nullopt, "2.0.0-beta", "beta"},
      {std::nullopt, "2.1.0-rc.1", "compiled release version 2.1.0-rc.1 names no update channel"},
      {std::nullopt, "2.1.0-betax", "compiled release version 2.1.0-betax names no update channel"},
      {std::nullopt, "2.1", "invalid compiled release version: invalid semantic version \"2.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)") + " / " + c.compiled);
    // Each case gets a folder of its own, so a channel file from an earlier case cannot decide a
    // later one.
    testing::TemporaryDirectory updates;
    if (c.file) updates.put("channel", *c.file);
    auto channel = read_update_channel(updates.path(), c.compiled);
    // One string holds either outcome. A case that expects "stable" therefore also fails when the
    // reader returns an error, because the message is compared instead.
    EXPECT_EQ(channel.ok() ? std::string(channel_word(channel.value())) : channel.error().message,
              c.expected);
  }
}

TEST(UpdateChannel, AMissingFolderIsAMissingFile) {
  testing::TemporaryDirectory root;
  // Neither "absent" nor the folder below it is created, so the lookup fails at a parent folder
  // and not at the file itself. That must still count as no file, and 3.0.0-beta.2 then selects
  // beta.
  auto channel = read_update_channel(root.path() / "absent" / "Updates", "3.0.0-beta.2");
  ASSERT_TRUE(channel.ok()) << channel.error().message;
  EXPECT_EQ(channel.value(), Channel::beta);
}

// Two folder shapes pass: /download/updates/ and /download/validation/ followed by 32 lowercase
// hex digits and /updates/. Sixteen digits, uppercase digits or a lost final slash are path
// errors. Another scheme, host or port, a user name, a query and even a bare "#" are origin
// errors. The host's case and an explicit port 443 do not matter, since parsing normalizes both
// before the comparison.
TEST(ManifestBase, OnlyTheDownloadHostsUpdateFolders) {
  const struct {
    std::string base;
    std::string expected;  // the stable manifest's address or the error
  } cases[] = {
      {"https://download.quorvan.com/download/updates/",
       "https://download.quorvan.com/download/updates/windows-stable.json"},
      {"HTTPS://Download.Quorvan.COM:443/download/updates/",
       "https://download.quorvan.com/download/updates/windows-stable.json"},
      {"https://download.quorvan.com/download/validation/0123456789abcdef0123456789abcdef/updates/",
       "https://download.quorvan.com/download/validation/0123456789abcdef0123456789abcdef/updates/"
       "windows-stable.json"},
      {"https://download.quorvan.com/download/updates", "invalid compiled manifest path"},
      {"https://download.quorvan.com/download/validation/0123456789ABCDEF0123456789abcdef/updates/",
       "invalid compiled manifest path"},
      {"https://download.quorvan.com/download/validation/0123456789abcdef/updates/",
       "invalid compiled manifest path"},
      {"https://download.quorvan.com:8443/download/updates/", "invalid compiled manifest origin"},
      {"http://download.quorvan.com/download/updates/", "invalid compiled manifest origin"},
      {"https://cdn.quorvan.com/download/updates/", "invalid compiled manifest origin"},
      {"https://u@download.quorvan.com/download/updates/", "invalid compiled manifest origin"},
      {"https://download.quorvan.com/download/updates/?x", "invalid compiled manifest origin"},
      {"https://download.quorvan.com/download/updates/#", "invalid compiled manifest origin"},
      {"/download/updates/", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto base = parse_compiled_manifest_base(c.base);
    // The accepted base is checked through the address built from it, so the normalized host and
    // the appended file name are tested together.
    EXPECT_EQ(base.ok() ? format_update_url(manifest_url(base.value(), Channel::stable))
                        : base.error().message,
              c.expected);
  }
  // The table builds stable addresses only; this shows that the same base gives beta a file name
  // of its own.
  auto base = parse_compiled_manifest_base("https://download.quorvan.com/download/updates/");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(format_update_url(manifest_url(base.value(), Channel::beta)),
            "https://download.quorvan.com/download/updates/windows-beta.json");
}

TEST(UpdateUrl, ParsesAsBrowsersDo) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {" https://a.example/x/./y/../z?q#f\n", "https://a.example/x/z?q#f"},
      {"https:\\\\a.example\\x", "https://a.example/x"},
      {"https://a.example", "https://a.example/"},
      {"https://u:p@a.example:0443/", "https://u:p@a.example/"},
      {"https://a.example:65536/", "invalid port number"},
      {"https://a.example:4x/", "invalid port number"},
      {"https:///x", "https://x/"},
      {"https://:443/x", "empty host"},
      {"https://a b/", "invalid host"},
      {"a.example/x", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_update_url(c.text);
    EXPECT_EQ(url.ok() ? format_update_url(url.value()) : url.error().message, c.expected);
  }
}

// A record may be an object with named fields or an array that gives the fields by position. The
// object may leave out client_only and min_installed_version, but the array must hold all 13
// values with null in those places, so 12 or 14 values are refused. Only the shape is judged here:
// an installer address of "u" is accepted.
TEST(ManifestRecords, ReadStrictlyInEitherForm) {
  const std::string installer =
      R"({"url":"https://download.quorvan.com/i.exe","size":5,"sha256":"ab"})";
  // The arguments are spliced in as raw JSON, which lets a case supply text of the wrong type,
  // such as null for the installer or -1 for the sequence. The extra text follows the last field,
  // so it has to begin with a comma. When it repeats "version", the object has that key twice, and
  // it is refused although both values agree.
  const auto manifest = [&](std::string extra, std::string installer_text = "",
                            std::string sequence = "7") {
    return R"({"v":1,"product":"quorvan-windows","channel":"stable","version":"2.0.0",)"
           R"("source_commit":"c","sequence":)" + sequence +
           R"(,"published_at":1,"expires_at":2,"installer":)" +
           (installer_text.empty() ? installer : installer_text) +
           R"(,"authenticode_thumbprints":["T"],"notes_url":"n")" + extra + "}";
  };
  const struct {
    std::string text;
    // Says only whether the text is read. The abi value 4294967296 is 2^32, one more than 32 bits
    // can hold. White space after the record is allowed, but a second JSON value is not.
    bool accepted;
  } cases[] = {
      {manifest(""), true},
      {manifest(R"(,"client_only":null,"min_installed_version":null)"), true},
      {manifest(R"(,"client_only":{"abi":5,"baseline_sha256":"x"})"), true},
      {manifest(R"(,"notes":"x")"), false},
      {manifest("", R"({"url":"u","size":5,"sha256":"ab","mirror":"m"})"), false},
      {manifest(R"(,"client_only":{"abi":5,"baseline_sha256":"x","extra":1})"), false},
      {manifest("", "null"), false},
      {manifest("", "", "-1"), false},
      {manifest("", R"({"url":"u","size":1.5,"sha256":"ab"})"), false},
      {manifest(R"(,"client_only":{"abi":4294967296,"baseline_sha256":"x"})"), false},
      {manifest(R"(,"version":"2.0.0")"), false},
      {manifest(R"(,"notes_url":null)"), false},
      {manifest("") + "\n \t\r", true},
      {manifest("") + "{}", false},
      {R"({"v":1,"product":"quorvan-windows","channel":{"beta":null},"version":"2.0.0",)"
       R"("source_commit":"c","sequence":7,"published_at":1,"expires_at":2,"installer":)" +
           installer + R"(,"authenticode_thumbprints":["T"],"notes_url":"n"})",
       true},
      {R"({"v":1,"product":"quorvan-windows","channel":"Stable","version":"2.0.0",)"
       R"("source_commit":"c","sequence":7,"published_at":1,"expires_at":2,"installer":)" +
           installer + R"(,"authenticode_thumbprints":["T"],"notes_url":"n"})",
       false},
      {R"([1,"quorvan-windows","stable","2.0.0","c",7,1,2,["u",5,"ab"],null,["T"],null,"n"])",
       true},
      {R"([1,"quorvan-windows","stable","2.0.0","c",7,1,2,["u",5,"ab"],null,["T"],null])", false},
      {R"([1,"quorvan-windows","stable","2.0.0","c",7,1,2,["u",5,"ab"],null,["T"],null,"n",1])",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_manifest(c.text);
    EXPECT_EQ(read.ok(), c.accepted) << (read.ok() ? "" : read.error().message);
  }
  // An optional field given as null must yield the same manifest as one left out, so later code
  // need not tell the two apart.
  EXPECT_EQ(read_manifest(manifest(R"(,"client_only":null)")).value(),
            read_manifest(manifest("")).value());
}

// The envelope follows the manifest's rules: a missing, unknown or repeated key is refused, as is
// a second value after the record, while a final newline is allowed. Its array form takes kid,
// manifest and signature in that order.
TEST(ManifestRecords, TheEnvelopeAndTheClientOnlyEntry) {
  EXPECT_TRUE(read_envelope(R"({"kid":"k","manifest":"m","signature":"s"})" "\n").ok());
  EXPECT_TRUE(read_envelope(R"(["k","m","s"])").ok());
  EXPECT_FALSE(read_envelope(R"({"kid":"k","manifest":"m","signature":"s"}{})").ok());
  EXPECT_FALSE(read_envelope(R"({"kid":"k","manifest":"m"})").ok());
  EXPECT_FALSE(read_envelope(R"({"kid":"k","manifest":"m","signature":"s","alg":"x"})").ok());
  EXPECT_FALSE(read_envelope(R"({"kid":"k","kid":"k","manifest":"m","signature":"s"})").ok());

  const ClientOnly entry{5, std::string(64, 'c')};
  const std::string written = write_client_only(entry);
  // Comparing the exact text fixes the key order and the absence of spaces, which a round trip
  // alone would not notice.
  EXPECT_EQ(written, R"({"abi":5,"baseline_sha256":")" + std::string(64, 'c') + "\"}");
  auto back = read_client_only(written);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Reading back what was written must restore both fields, so the writer cannot produce an entry
  // its own reader refuses.
  EXPECT_EQ(back.value(), entry);
}

}  // namespace
}  // namespace quorvan::quorvan_update
