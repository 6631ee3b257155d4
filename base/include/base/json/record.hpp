#pragma once

// Typed readers and writers declared as tables, and the entry points that read and write them.
// Including this header brings every codec: scalars, containers, records and enums.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/json/container_codecs.hpp"
#include "base/json/enum_codecs.hpp"
#include "base/json/record_codecs.hpp"
#include "base/json/scalar_codecs.hpp"
#include "base/result.hpp"
#include "base/try.hpp"

namespace quorvan::base::json {


enum class ErrorPaths : std::uint8_t { omit, keep };

// Reads one JSON text holding exactly one T (white space around it, nothing after it).
template <class T>
Result<T, ReadError> read_json(std::string_view text, ErrorPaths paths = ErrorPaths::omit,
                               ReadRules rules = ReadRules::service) {
  ValuePath path;
  TextReader reader(text, paths == ErrorPaths::keep ? &path : nullptr);
  reader.set_rules(rules);
  T out{};
  ReadStatus st = Codec<T>::read(reader, out);
  if (st) st = reader.finish();
  if (!st) {
    reader.note_path(st.error());
    return fail(std::move(st.error()));
  }
  return out;
}

// Writes a T as compact JSON.
template <class T>
std::string write_json(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// The length of T's compact JSON, counted without writing it.
template <class T>
std::size_t json_size(const T& value) {
  Writer w = Writer::counter();
  Codec<T>::write(w, value);
  return w.size();
}

// Appends a T as compact JSON to `out`.
template <class T>
void append_json(std::string& out, const T& value) {
  Writer w(std::move(out));
  Codec<T>::write(w, value);
  out = w.take();
}

// Reads a T from a buffered value; errors carry no position.
template <class T>
Result<T, ReadError> read_buffered(const Value& value) {
  QUORVAN_TRY_ASSIGN(Tape tape, tape_of(value));
  T out{};
  ReadStatus st = Codec<T>::read(tape.root(), out);
  if (!st) return fail(std::move(st.error()));
  return out;
}

}  // namespace quorvan::base::json
