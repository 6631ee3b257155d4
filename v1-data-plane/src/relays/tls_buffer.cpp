#include "v1_data_plane/relays/tls_buffer.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvan::v1_data_plane {

std::span<std::uint8_t> TlsBuffer::room(std::size_t most) {
  if (begin == end) clear();
  if (bytes.size() - end < most && begin > 0) {
    std::memmove(bytes.data(), bytes.data() + begin, held());
    end -= begin;
    begin = 0;
  }
  if (bytes.size() - end < most) bytes.resize(std::max(bytes.size() * 2, end + most));
  return {bytes.data() + end, bytes.size() - end};
}

void TlsBuffer::append(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::memcpy(room(data.size()).data(), data.data(), data.size());
  commit(data.size());
}

namespace {

TlsBuffer* buffer_of(BIO* bio) { return static_cast<TlsBuffer*>(BIO_get_data(bio)); }

int buffer_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  buffer_of(bio)->append(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                    static_cast<std::size_t>(size)));
  return size;
}

int buffer_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* buffer = buffer_of(bio);
  if (size <= 0) return 0;
  if (buffer->held() == 0) {
    // Nothing yet: the TLS layer asks again once more has come.
    BIO_set_retry_read(bio);
    return -1;
  }
  const auto n = std::min(buffer->held(), static_cast<std::size_t>(size));
  std::memcpy(data, buffer->bytes.data() + buffer->begin, n);
  buffer->begin += n;
  return static_cast<int>(n);
}

long buffer_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_PENDING: {
      const auto held = buffer_of(bio)->held();
      return static_cast<long>(
          std::min<std::size_t>(held, static_cast<std::size_t>(std::numeric_limits<long>::max())));
    }
    case BIO_CTRL_WPENDING: return 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int buffer_create(BIO* bio) {
  BIO_set_data(bio, new TlsBuffer);
  BIO_set_init(bio, 1);
  return 1;
}

int buffer_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  delete buffer_of(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

// One method for every buffer, made on first use and kept for the process's life.
const BIO_METHOD* buffer_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls buffer");
    if (made != nullptr &&
        (BIO_meth_set_write(made, buffer_write) != 1 || BIO_meth_set_read(made, buffer_read) != 1 ||
         BIO_meth_set_ctrl(made, buffer_ctrl) != 1 || BIO_meth_set_create(made, buffer_create) != 1 ||
         BIO_meth_set_destroy(made, buffer_destroy) != 1)) {
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

BIO* new_buffer_bio() {
  const BIO_METHOD* method = buffer_method();
  return method == nullptr ? nullptr : BIO_new(method);
}

}  // namespace

TlsBuffer* use_tls_output_buffer(SSL* ssl) {
  BIO* bio = new_buffer_bio();
  if (bio == nullptr) return nullptr;
  SSL_set0_wbio(ssl, bio);
  return buffer_of(bio);
}

TlsBuffer* use_tls_input_buffer(SSL* ssl) {
  BIO* bio = new_buffer_bio();
  if (bio == nullptr) return nullptr;
  SSL_set0_rbio(ssl, bio);
  return buffer_of(bio);
}

}  // namespace quorvan::v1_data_plane
