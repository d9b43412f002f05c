#include "platform/crypto.h"

// The one-shot digest routines below keep no state of the library's own (no providers, no
// locks), unlike the EVP interface; worker queues may still be hashing while the process
// exits, after the library has torn its shared state down at unload.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <sys/random.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/shared_library.h"

namespace platform::crypto {

namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library loaded below is that of these headers");
constexpr const char* kLibraryName = "libcrypto.so.3";

// The digest routines, from the library loaded the first time something is hashed: linked,
// the library would be loaded and relocated at every start, well before anything is hashed.
struct DigestRoutines {
  decltype(&::SHA1_Init) sha1Init;
  decltype(&::SHA1_Update) sha1Update;
  decltype(&::SHA1_Final) sha1Final;
  decltype(&::SHA256_Init) sha256Init;
  decltype(&::SHA256_Update) sha256Update;
  decltype(&::SHA256_Final) sha256Final;
  decltype(&::MD5_Init) md5Init;
  decltype(&::MD5_Update) md5Update;
  decltype(&::MD5_Final) md5Final;
};

const DigestRoutines& routines() {
  static const DigestRoutines* const loaded = []() -> const DigestRoutines* {
    static const SharedLibrary library(kLibraryName);
    static DigestRoutines found;
    const bool complete = library.resolve(found.sha1Init, "SHA1_Init") &&
                          library.resolve(found.sha1Update, "SHA1_Update") &&
                          library.resolve(found.sha1Final, "SHA1_Final") &&
                          library.resolve(found.sha256Init, "SHA256_Init") &&
                          library.resolve(found.sha256Update, "SHA256_Update") &&
                          library.resolve(found.sha256Final, "SHA256_Final") &&
                          library.resolve(found.md5Init, "MD5_Init") &&
                          library.resolve(found.md5Update, "MD5_Update") &&
                          library.resolve(found.md5Final, "MD5_Final");
    return complete ? &found : nullptr;
  }();
  // Only an installation without the library it was built against gets here.
  if (loaded == nullptr) throw Exception("CryptoFailure", "digest library could not be loaded");
  return *loaded;
}

// One digest through the routine family of its algorithm (context, init, update, final).
template <typename Context, std::size_t Length>
Data digest(const Data& input, int (*init)(Context*),
            int (*update)(Context*, const void*, std::size_t),
            int (*final)(unsigned char*, Context*)) {
  unsigned char out[Length];
  Context context;
  init(&context);
  update(&context, input.bytes(), input.length());
  final(out, &context);
  return Data(out, Length);
}

}  // namespace

Data sha1(const Data& input) {
  const DigestRoutines& r = routines();
  return digest<SHA_CTX, SHA_DIGEST_LENGTH>(input, r.sha1Init, r.sha1Update, r.sha1Final);
}

Data sha256(const Data& input) {
  const DigestRoutines& r = routines();
  return digest<SHA256_CTX, SHA256_DIGEST_LENGTH>(input, r.sha256Init, r.sha256Update,
                                                  r.sha256Final);
}

Data md5(const Data& input) {
  const DigestRoutines& r = routines();
  return digest<MD5_CTX, MD5_DIGEST_LENGTH>(input, r.md5Init, r.md5Update, r.md5Final);
}

void fillWithRandomBytes(std::uint8_t* bytes, std::size_t count) {
  // The kernel's source, read directly: it needs no library state, so it also serves while
  // the process exits.
  while (count > 0) {
    const ssize_t got = ::getrandom(bytes, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Exception("CryptoFailure", "secure random source failed");
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
}

Data randomBytes(std::size_t count) {
  Data out{std::vector<std::uint8_t>(count)};
  if (count > 0) fillWithRandomBytes(out.mutableBytes(), count);
  return out;
}

}  // namespace platform::crypto
