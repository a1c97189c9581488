#include "core/hash.h"

#include <openssl/evp.h>

namespace kestrune {
namespace {

thread_local FileDigests* tCurrent = nullptr;

std::string Hex(const unsigned char* p, unsigned n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(size_t{n} * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

std::string Final(EVP_MD_CTX* ctx) {
  // A copy is finished, so that the running digest can go on after it is read.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  std::string s;
  if (copy && EVP_MD_CTX_copy_ex(copy, ctx) == 1 && EVP_DigestFinal_ex(copy, out, &n) == 1)
    s = Hex(out, n);
  EVP_MD_CTX_free(copy);
  return s;
}

}  // namespace

struct FileDigests::State {
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  ~State() {
    EVP_MD_CTX_free(sha256);
    EVP_MD_CTX_free(md5);
  }
  void init() {
    EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  }
};

FileDigests::FileDigests() : state_(std::make_unique<State>()) { state_->init(); }
FileDigests::~FileDigests() = default;
FileDigests::FileDigests(FileDigests&&) noexcept = default;
FileDigests& FileDigests::operator=(FileDigests&&) noexcept = default;

void FileDigests::update(const uint8_t* data, size_t len) {
  if (len == 0) return;
  EVP_DigestUpdate(state_->sha256, data, len);
  EVP_DigestUpdate(state_->md5, data, len);
  bytes_ += len;
}

void FileDigests::reset() {
  state_->init();
  bytes_ = 0;
}

std::string FileDigests::sha256Hex() const { return Final(state_->sha256); }
std::string FileDigests::md5Hex() const { return Final(state_->md5); }

WriteDigestScope::WriteDigestScope(FileDigests& digests) : previous_(tCurrent) {
  tCurrent = &digests;
}
WriteDigestScope::~WriteDigestScope() { tCurrent = previous_; }
FileDigests* WriteDigestScope::current() { return tCurrent; }

}  // namespace kestrune
