#pragma once

// A test publisher made at test time: its own root certificate and a signing certificate issued
// by it, able to produce detached signatures over file contents.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::testing {

class TestPublisher {
 public:
  // A fresh root and a signing certificate whose common name is `common_name`, both valid from
  // an hour ago for `lifetime`.
  explicit TestPublisher(std::string_view common_name,
                         std::chrono::seconds lifetime = std::chrono::hours(24));
  // The publisher `to_pem` wrote, so that a build signs every release with one publisher.
  static base::Result<TestPublisher> from_pem(std::string_view pem);
  ~TestPublisher();
  TestPublisher(TestPublisher&&) noexcept;
  TestPublisher& operator=(TestPublisher&&) noexcept;

  // The root certificate in PEM form, for a roots file.
  std::string root_pem() const;

  // A detached CMS signature over `content` in DER form.
  std::string sign_detached(std::string_view content) const;
  // The same with a timestamp token over the signature, issued by this publisher's signer.
  std::string sign_detached_timestamped(std::string_view content) const;

  // A catalog: an attached signature over the member list (one upper-case hexadecimal SHA-256
  // tag a line).
  std::string sign_catalog(std::string_view members, bool timestamped) const;

  // The signing certificate in PEM form.
  std::string leaf_pem() const;

  // The root and the signing certificate, each followed by its private key, in PEM form: for a
  // file only the tests' builds read.
  std::string to_pem() const;

 private:
  std::string sign_timestamped(std::string_view content, bool detached,
                               bool timestamped = true) const;
  struct State;
  explicit TestPublisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvan::testing
