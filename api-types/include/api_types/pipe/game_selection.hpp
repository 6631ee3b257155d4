#pragma once

// Games as local clients describe them: the game to route now, the games to watch for, and the
// process matcher rules that recognise a game's processes. Keys the records do not know are
// skipped.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.hpp"

namespace quorvan::api_types {

// The one matcher type of the whole system: which processes belong to a game.
struct ProcessMatcher {
  std::string executable;
  std::vector<std::string> command_line_contains;
  std::vector<std::string> command_line_excludes;
  std::optional<std::string> path_contains;
  std::optional<std::string> publisher;
  std::optional<std::string> parent_executable;

  friend bool operator==(const ProcessMatcher&, const ProcessMatcher&) = default;
};

struct V1GameSelection {
  std::string slug;
  std::string display_name;
  std::vector<ProcessMatcher> process_matchers;

  friend bool operator==(const V1GameSelection&, const V1GameSelection&) = default;
};

struct V1WatchedGame {
  std::string slug;
  std::vector<ProcessMatcher> process_matchers;
  std::vector<std::string> verified_paths;
  bool hold = false;

  friend bool operator==(const V1WatchedGame&, const V1WatchedGame&) = default;
};

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::ProcessMatcher> {
  using T = api_types::ProcessMatcher;
  static constexpr std::string_view name = "ProcessMatcher";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("executable", &T::executable),
      omitted_when_empty("command_line_contains", &T::command_line_contains),
      omitted_when_empty("command_line_excludes", &T::command_line_excludes),
      absent_by_default("path_contains", &T::path_contains),
      absent_by_default("publisher", &T::publisher),
      absent_by_default("parent_executable", &T::parent_executable),
  };
};

template <>
struct RecordTraits<api_types::V1GameSelection> {
  using T = api_types::V1GameSelection;
  static constexpr std::string_view name = "V1GameSelection";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("display_name", &T::display_name),
      required("process_matchers", &T::process_matchers),
  };
};

template <>
struct RecordTraits<api_types::V1WatchedGame> {
  using T = api_types::V1WatchedGame;
  static constexpr std::string_view name = "V1WatchedGame";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("process_matchers", &T::process_matchers),
      defaulted("verified_paths", &T::verified_paths),
      defaulted("hold", &T::hold),
  };
};

}  // namespace quorvan::base::json
