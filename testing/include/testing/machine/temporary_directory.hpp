#pragma once

#include <filesystem>
#include <string>

namespace quorvan::testing {

// A fresh directory for one test, removed with all it holds when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file at `name` below the directory, creating its folders.
  void put(const std::string& name, const std::string& bytes) const;
  // The bytes of the file at `name`, empty when it cannot be read.
  std::string get(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvan::testing
