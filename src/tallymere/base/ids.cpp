#include "tallymere/base/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "tallymere/base/errors.h"

namespace tallymere::base {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Counts the forks this process went through: each child moves it on.
std::atomic<unsigned> forks{0};
void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

// Random bytes drawn from OpenSSL a block at a time: one generator call serves 256 UUIDs
// instead of one. A forked child draws its own block, so it never repeats its parent's ids.
class RandomPool {
 public:
  void take(unsigned char* out, std::size_t size) {
    static const bool counting = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    const unsigned lineage = counting ? forks.load(std::memory_order_relaxed) : 0;
    const pid_t owner = counting ? 0 : getpid();
    if (lineage != lineage_ || owner != owner_ || used_ + size > block_.size()) {
      if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1)
        throw RuntimeError("The random number generator failed");
      used_ = 0;
      lineage_ = lineage;
      owner_ = owner;
    }
    std::memcpy(out, block_.data() + used_, size);
    used_ += size;
  }

 private:
  std::array<unsigned char, 4096> block_{};
  std::size_t used_ = block_.size();
  unsigned lineage_ = 0;
  pid_t owner_ = 0;
};

// SHA-256 looked up once: a lookup by name on every digest costs as much as the digest.
const EVP_MD* sha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw RuntimeError("SHA-256 is not available");
  return md;
}

}  // namespace

std::string new_uuid4() {
  static thread_local RandomPool pool;
  std::array<unsigned char, 16> bytes{};
  pool.take(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 8-4-4-4-12 hex digits, written in place.
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    text[at++] = kDigits[bytes[i] >> 4];
    text[at++] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 digest failed");
  return to_hex(digest.data(), size);
}

struct Sha256Digest::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Digest::Sha256Digest() : context_(std::make_unique<Context>()) {
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 digest failed");
}

Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::write(std::string_view piece) {
  if (EVP_DigestUpdate(context_->md, piece.data(), piece.size()) != 1)
    throw RuntimeError("SHA-256 digest failed");
}

std::string Sha256Digest::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &size) != 1)
    throw RuntimeError("SHA-256 digest failed");
  return to_hex(digest.data(), size);
}

}  // namespace tallymere::base
