#pragma once

// How a protected file, folder or store of this machine fails: a trust or binding fault, not only
// an I/O one, so it stands beside `IoError`. The kind's name is the reason text callers report;
// the install library maps each kind to its own error.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan::platform {

class FileError {
 public:
  enum class Kind : std::uint8_t {
    Untrusted,           // not a plain file or folder owned as required
    UnsupportedWindows,  // the machine lacks a facility the folder needs
    PendingOperation,    // a removal or rename the machine has not finished
    Binding,             // the folder or a file changed underneath the holder
    Evidence,            // a size or length that is not what it must be
    Journal,             // a file too large to be the record it claims to be
    Persistence,         // an I/O failure, or a store left unusable
  };

  static const FileError Untrusted;
  static const FileError UnsupportedWindows;
  static const FileError PendingOperation;
  static const FileError Binding;
  static const FileError Evidence;
  static const FileError Journal;
  static const FileError Persistence;

  constexpr explicit FileError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // The kind's name, as `file_error_text` gives it.
  std::string display() const;
  std::string debug() const { return display(); }

  friend bool operator==(const FileError&, const FileError&) = default;

 private:
  Kind kind_;
};

inline const FileError FileError::Untrusted{Kind::Untrusted};
inline const FileError FileError::UnsupportedWindows{Kind::UnsupportedWindows};
inline const FileError FileError::PendingOperation{Kind::PendingOperation};
inline const FileError FileError::Binding{Kind::Binding};
inline const FileError FileError::Evidence{Kind::Evidence};
inline const FileError FileError::Journal{Kind::Journal};
inline const FileError FileError::Persistence{Kind::Persistence};

// The kind's name: "Untrusted", "Persistence", ...
std::string_view file_error_text(const FileError& error);

}  // namespace quorvan::platform
