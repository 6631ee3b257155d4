#include "quorvan_migration/records/store_records.hpp"

#include "store_records_json.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
namespace json = base::json;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <class T>
base::Result<T, MigrationError> parse_as_journal_error(std::string_view text) {
  auto read = read_record<T>(text);
  if (!read) return fail(MigrationError::plain(MigrationError::Variant::Journal));
  return std::move(read).value();
}

}  // namespace

std::string_view journal_phase_name(JournalPhase phase) {
  return json::StringEnumTraits<JournalPhase>::names[static_cast<std::size_t>(phase)];
}
std::string_view retirement_stage_name(RetirementStage stage) {
  return json::StringEnumTraits<RetirementStage>::names[static_cast<std::size_t>(stage)];
}

#define QUORVAN_WRITE(Type)                 \
  std::string write_record(const Type& v) { \
    return json::write_json(v);             \
  }
QUORVAN_WRITE(Journal)
QUORVAN_WRITE(Restart)
QUORVAN_WRITE(RemovalIntent)
QUORVAN_WRITE(Binding)
QUORVAN_WRITE(NativeResult)
QUORVAN_WRITE(Expected)
QUORVAN_WRITE(Parent)
QUORVAN_WRITE(Meta)
QUORVAN_WRITE(Selector)
QUORVAN_WRITE(Ready)
QUORVAN_WRITE(Anchor)
QUORVAN_WRITE(NativeDrainData)
QUORVAN_WRITE(PreDriverData)
QUORVAN_WRITE(Retirement)
QUORVAN_WRITE(Package)
QUORVAN_WRITE(UnloadEvidence)
QUORVAN_WRITE(UninstallAttempt)
QUORVAN_WRITE(Envelope<Anchor>)
QUORVAN_WRITE(Envelope<Ready>)
QUORVAN_WRITE(Envelope<Meta>)
QUORVAN_WRITE(Envelope<Selector>)
QUORVAN_WRITE(JournalEntry)
#undef QUORVAN_WRITE

template <class T>
base::Result<T, json::ReadError> read_record(std::string_view text) {
  return json::read_json<T>(text);
}

template base::Result<Journal, json::ReadError> read_record<Journal>(std::string_view);
template base::Result<Restart, json::ReadError> read_record<Restart>(std::string_view);
template base::Result<RemovalIntent, json::ReadError> read_record<RemovalIntent>(std::string_view);
template base::Result<Binding, json::ReadError> read_record<Binding>(std::string_view);
template base::Result<NativeResult, json::ReadError> read_record<NativeResult>(std::string_view);
template base::Result<Selection, json::ReadError> read_record<Selection>(std::string_view);
template base::Result<Expected, json::ReadError> read_record<Expected>(std::string_view);
template base::Result<Parent, json::ReadError> read_record<Parent>(std::string_view);
template base::Result<Meta, json::ReadError> read_record<Meta>(std::string_view);
template base::Result<Selector, json::ReadError> read_record<Selector>(std::string_view);
template base::Result<Ready, json::ReadError> read_record<Ready>(std::string_view);
template base::Result<Anchor, json::ReadError> read_record<Anchor>(std::string_view);
template base::Result<NativeDrainData, json::ReadError> read_record<NativeDrainData>(
    std::string_view);
template base::Result<PreDriverData, json::ReadError> read_record<PreDriverData>(std::string_view);
template base::Result<Retirement, json::ReadError> read_record<Retirement>(std::string_view);
template base::Result<Package, json::ReadError> read_record<Package>(std::string_view);
template base::Result<UnloadEvidence, json::ReadError> read_record<UnloadEvidence>(
    std::string_view);
template base::Result<UninstallAttempt, json::ReadError> read_record<UninstallAttempt>(
    std::string_view);
template base::Result<Envelope<Anchor>, json::ReadError> read_record<Envelope<Anchor>>(
    std::string_view);
template base::Result<Envelope<Ready>, json::ReadError> read_record<Envelope<Ready>>(
    std::string_view);
template base::Result<Envelope<Meta>, json::ReadError> read_record<Envelope<Meta>>(
    std::string_view);
template base::Result<Envelope<Selector>, json::ReadError> read_record<Envelope<Selector>>(
    std::string_view);
template base::Result<JournalEntry, json::ReadError> read_record<JournalEntry>(std::string_view);

base::Result<std::string, MigrationError> write_selection(const Selection& v) {
  if (v.schema != 1 || is_zero(v.installation) || v.sequence == 0 || v.slot > 1 ||
      is_zero(v.request) || is_zero(v.leaf) || is_zero(v.record)) {
    return fail(MigrationError::Binding);
  }
  return json::write_json(v);
}

base::Result<Envelope<Anchor>, MigrationError> parse_anchor_envelope_json(std::string_view text) {
  return parse_as_journal_error<Envelope<Anchor>>(text);
}
base::Result<Envelope<Ready>, MigrationError> parse_ready_envelope_json(std::string_view text) {
  return parse_as_journal_error<Envelope<Ready>>(text);
}
base::Result<Envelope<Selector>, MigrationError> parse_envelope_json(std::string_view text) {
  return parse_as_journal_error<Envelope<Selector>>(text);
}
base::Result<Envelope<Meta>, MigrationError> parse_meta_envelope_json(std::string_view text) {
  return parse_as_journal_error<Envelope<Meta>>(text);
}
base::Result<Selection, MigrationError> parse_selection_json(std::string_view text) {
  auto read = read_record<Selection>(text);
  if (!read) return fail(MigrationError::Evidence);
  return std::move(read).value();
}

base::Result<void, MigrationError> check_driver_package_identity(const Package& package) {
  const std::string original = lower_ascii(package.original_inf);
  const std::string published = lower_ascii(package.published_inf);
  // A drive path with back slashes only, or a rooted path with forward slashes only, which is
  // how this machine's driver store names its files: absolute, of one separator, without dot
  // components, ending in the product's INF.
  const bool rooted = original.starts_with('/');
  const char separator = rooted ? '/' : '\\';
  const std::string suffix = std::string(1, separator) + "quorvanwfpv1gen2.inf";
  bool sound = original.size() < 32768 &&
               original.find(rooted ? '\\' : '/') == std::string::npos &&
               original.find('\0') == std::string::npos;
  sound = sound && original.size() > 20 && original.ends_with(suffix) &&
          (rooted || (original[1] == ':' && original[2] == '\\'));
  if (sound) {
    std::size_t start = 0;
    while (start <= original.size()) {
      std::size_t end = original.find(separator, start);
      if (end == std::string::npos) end = original.size();
      std::string_view part(original.data() + start, end - start);
      if (part == "." || part == "..") sound = false;
      start = end + 1;
    }
  }
  if (sound) {
    std::string_view name(published);
    sound = name.starts_with("oem") && name.ends_with(".inf");
    if (sound) {
      std::string_view digits = name.substr(3, name.size() >= 7 ? name.size() - 7 : 0);
      sound = name.size() >= 8 && !digits.empty() && digits.size() <= 10;
      for (char c : digits) sound = sound && c >= '0' && c <= '9';
    }
  }
  for (const auto& artifact : package.artifacts) sound = sound && !is_zero(artifact);
  if (!sound) return fail(MigrationError::Binding);
  return {};
}

}  // namespace quorvan::migration
