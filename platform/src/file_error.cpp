#include "platform/file_error.hpp"

namespace quorvan::platform {

std::string_view file_error_text(const FileError& error) {
  switch (error.kind()) {
    case FileError::Kind::Untrusted:
      return "Untrusted";
    case FileError::Kind::UnsupportedWindows:
      return "UnsupportedWindows";
    case FileError::Kind::PendingOperation:
      return "PendingOperation";
    case FileError::Kind::Binding:
      return "Binding";
    case FileError::Kind::Evidence:
      return "Evidence";
    case FileError::Kind::Journal:
      return "Journal";
    case FileError::Kind::Persistence:
      return "Persistence";
  }
  return {};
}

std::string FileError::display() const {
  return std::string(file_error_text(*this));
}

}  // namespace quorvan::platform
