#include "quorvan_update/update_downloads.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestBlock = 65'536;

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "<64 hex>.exe" or "<64 hex>.partial": the digest part, else none.
std::optional<std::string> download_digest_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  const std::string_view stem = std::string_view(name).substr(0, dot);
  if ((extension != "exe" && extension != "partial") || stem.size() != 64 || !is_hex(stem)) {
    return std::nullopt;
  }
  return std::string(stem);
}

// A decimal number with an optional "+", at the start of `text`; none when there is none or it
// does not fit 64 bits.
std::optional<std::uint64_t> leading_number(std::string_view& text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

base::Result<std::string> sha256_file_hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::fail("cannot open " + file.filename().string() + " to hash it");
  platform::Sha256Stream hash;
  std::array<char, kDigestBlock> block{};
  while (in) {
    in.read(block.data(), block.size());
    if (in.bad()) return base::fail("cannot read " + file.filename().string() + " to hash it");
    hash.update({reinterpret_cast<const std::uint8_t*>(block.data()),
                 static_cast<std::size_t>(in.gcount())});
  }
  return base::hex_encode(hash.finish());
}

base::Result<void> prune_update_downloads(const fs::path& updates,
                                          const std::optional<std::string>& keep) {
  std::error_code error;
  fs::directory_iterator entries(updates, error);
  if (error) return base::fail("cannot list the updates directory: " + error.message());
  for (const auto& entry : entries) {
    const auto digest = download_digest_of(entry.path().filename().string());
    if (!digest || (keep && *digest == *keep)) continue;
    const auto status = entry.symlink_status(error);
    if (error) return base::fail("cannot read " + entry.path().filename().string() + ": " + error.message());
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    if (!fs::remove(entry.path(), error) && error) {
      if (error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy) {
        continue;  // still held open by another program
      }
      return base::fail("cannot delete " + entry.path().filename().string() + ": " + error.message());
    }
  }
  return {};
}

std::optional<std::uint64_t> parse_content_range_start(const std::optional<std::string>& value,
                                                       std::uint64_t total) {
  if (!value) return std::nullopt;
  if (!std::all_of(value->begin(), value->end(), [](char c) {
        return c == '\t' || (c >= 32 && c <= 126);
      })) {
    return std::nullopt;
  }
  std::string_view text = *value;
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view stated_total = text.substr(slash + 1);
  if (stated_total != "*") {
    const auto number = leading_number(stated_total);
    if (!number || !stated_total.empty() || *number != total) return std::nullopt;
  }
  std::string_view range = text.substr(0, slash);
  const auto start = leading_number(range);
  if (!start || !range.starts_with('-')) return std::nullopt;
  return start;
}

}  // namespace quorvan::quorvan_update

namespace quorvan::quorvan_update {
namespace {

// Digests travel in lower case only: an upper-case one could never match the file's.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Result<void> remove_file(const fs::path& path) {
  std::error_code error;
  if (!fs::remove(path, error) && error) {
    return base::fail("cannot delete " + path.filename().string() + ": " + error.message());
  }
  return {};
}

base::Result<void> cut_to_zero(const platform::FileHandle& file) {
  if (auto cut = platform::set_file_length(file, 0); !cut) return base::fail(cut.error().display());
  return {};
}

}  // namespace

boost::asio::awaitable<base::Result<fs::path>> download_installer(
    const UpdateClient& client, const InstallerTarget& target, const fs::path& updates,
    const DownloadProgress& progress) {
  if (auto pruned = prune_update_downloads(updates, target.sha256); !pruned.ok()) {
    co_return base::fail(pruned.error());
  }
  if (!is_lower_hex_digest(target.sha256)) co_return base::fail("invalid installer hash");
  const fs::path final_path = updates / (target.sha256 + ".exe");
  std::error_code error;
  if (fs::is_regular_file(fs::symlink_status(final_path, error))) {
    auto digest = sha256_file_hex(final_path);
    if (!digest.ok()) co_return base::fail(digest.error());
    if (digest.value() == target.sha256) co_return final_path;
    if (auto removed = remove_file(final_path); !removed.ok()) co_return base::fail(removed.error());
  }
  const fs::path partial_path = updates / (target.sha256 + ".partial");
  // The installer is a program the service starts: it is made executable from the start.
  auto opened = platform::open_or_create_file(partial_path, 0755);
  if (!opened) {
    co_return base::fail("cannot open the partial download: " + opened.error().display());
  }
  platform::FileHandle partial = std::move(opened).value();
  auto length = platform::file_length(partial);
  if (!length) co_return base::fail(length.error().display());
  std::uint64_t offset = length.value();
  if (offset > target.size) {
    if (auto cut = cut_to_zero(partial); !cut.ok()) co_return base::fail(cut.error());
    offset = 0;
  }
  if (offset != target.size) {
    std::vector<backend_client::Header> headers;
    if (offset > 0) headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    // What the sink met that ends the download, beyond the exchange's own outcome.
    std::optional<std::string> refusal;
    bool too_much = false;
    bool answered = false;
    const auto head = [&](const backend_client::Response& response) {
      answered = true;
      if (response.status == 200) {
        if (auto cut = cut_to_zero(partial); !cut.ok()) {
          refusal = cut.error().message;
          return false;
        }
        offset = 0;
      } else if (response.status == 206) {
        std::optional<std::string> range;
        if (auto value = response.header("Content-Range")) range = std::string(*value);
        const auto start = parse_content_range_start(range, target.size);
        if (offset == 0 || start != offset) {
          auto cut = cut_to_zero(partial);
          refusal = cut.ok() ? "download failed with HTTP " + status_text(206) : cut.error().message;
          return false;
        }
      } else if (response.status == 416) {
        auto cut = cut_to_zero(partial);
        refusal = cut.ok() ? "the server refused to resume the download; it restarts on the next "
                             "attempt"
                           : cut.error().message;
        return false;
      } else {
        refusal = "download failed with HTTP " + status_text(response.status);
        return false;
      }
      progress(offset, target.size);
      return true;
    };
    const auto piece = [&](std::string_view bytes) {
      if (offset + bytes.size() > target.size) {
        too_much = true;
        return false;
      }
      if (auto written = platform::write_file_at(partial, bytes, offset); !written) {
        refusal = written.error().display();
        return false;
      }
      offset += bytes.size();
      progress(offset, target.size);
      return true;
    };
    backend_client::BodySink sink{head, piece};
    auto exchange = update_get(client, target.url, std::move(headers),
                               static_cast<std::size_t>(target.size), std::move(sink));
    auto answer = co_await std::move(exchange);
    if (too_much) {
      partial = platform::FileHandle();
      if (auto removed = remove_file(partial_path); !removed.ok()) {
        co_return base::fail(removed.error());
      }
      co_return base::fail("the server sent more data than the signed manifest allows");
    }
    if (refusal) co_return base::fail(*refusal);
    if (!answer.ok()) {
      // Without a head the request never got an answer; with one, its body was cut.
      co_return base::fail(std::string(answered ? "download interrupted: "
                                                : "download request failed: ") +
                           answer.error().message);
    }
    if (auto flushed = platform::flush_file(partial); !flushed) {
      co_return base::fail(flushed.error().display());
    }
  }
  partial = platform::FileHandle();
  if (offset != target.size) {
    co_return base::fail("download incomplete (" + std::to_string(offset) + " of " +
                         std::to_string(target.size) + " bytes); it resumes on the next attempt");
  }
  auto digest = sha256_file_hex(partial_path);
  if (!digest.ok()) co_return base::fail(digest.error());
  if (digest.value() != target.sha256) {
    if (auto removed = remove_file(partial_path); !removed.ok()) {
      co_return base::fail(removed.error());
    }
    co_return base::fail("downloaded installer does not match the signed SHA-256");
  }
  if (auto renamed = platform::rename_file(partial_path, final_path); !renamed) {
    co_return base::fail(renamed.error().display());
  }
  co_return final_path;
}

}  // namespace quorvan::quorvan_update
