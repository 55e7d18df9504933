// Password storage as the switch keeps it: a reversible encryption under a
// per-device key, never the clear text. The stored text is
// base64(nonce[8] | AES-256-CTR(clear) | HMAC-SHA-256(nonce | cipher)[0..8)),
// at most 64 characters for the longest accepted password (32), so it also
// fits the 67-byte password field of a local user record.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/sim.h"

namespace sim {
namespace {

constexpr size_t kNonce = 8, kTag = 8, kMaxClear = 64;

using Key = std::array<unsigned char, 32>;

// Two independent keys from the one setting: one to encrypt, one to authenticate.
Key deriveKey(const std::string& secret, const char* purpose)
{
    Key key{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(purpose),
         std::strlen(purpose), key.data(), &len);
    return key;
}

bool ctr(const Key& key, const unsigned char* nonce, const unsigned char* in, size_t n, unsigned char* out)
{
    unsigned char iv[16] = {};
    std::memcpy(iv, nonce, kNonce);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int len = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv) == 1 &&
              EVP_EncryptUpdate(ctx, out, &len, in, int(n)) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

std::array<unsigned char, kTag> tag(const Key& key, const unsigned char* data, size_t n)
{
    unsigned char full[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data, n, full, &len);
    std::array<unsigned char, kTag> out{};
    std::memcpy(out.data(), full, kTag);
    return out;
}

// The kernel's generator rather than OpenSSL's: the key and first passwords of
// a new state then cost no library code or heap until a password is used.
void randomBytes(unsigned char* out, size_t n)
{
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) std::abort();  // no entropy: nothing safe to store
        out += got;
        n -= size_t(got);
    }
}

}  // namespace

std::string passwordKey(const State& s)
{
    const char* env = std::getenv("TARQ_SIM_PASSWORD_KEY");
    return env && *env ? std::string(env) : s.passwordKey;
}

std::string randomText(size_t length)
{
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::vector<unsigned char> bytes(length);
    randomBytes(bytes.data(), length);
    std::string out;
    for (unsigned char b : bytes)
        out += alphabet[b % (sizeof alphabet - 1)];
    return out;
}

std::string encryptPassword(const std::string& key, const std::string& clear)
{
    if (clear.size() > kMaxClear) return "";
    std::vector<unsigned char> blob(kNonce + clear.size() + kTag);
    randomBytes(blob.data(), kNonce);
    if (!ctr(deriveKey(key, "enc"), blob.data(), reinterpret_cast<const unsigned char*>(clear.data()),
             clear.size(), blob.data() + kNonce))
        return "";
    auto t = tag(deriveKey(key, "mac"), blob.data(), kNonce + clear.size());
    std::memcpy(blob.data() + kNonce + clear.size(), t.data(), kTag);
    std::string out(4 * ((blob.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), blob.data(), int(blob.size()));
    out.resize(size_t(n));
    return out;
}

bool decryptPassword(const std::string& key, const std::string& crypt, std::string* clear)
{
    if (crypt.empty() || crypt.size() % 4 != 0 || crypt.size() > 128) return false;
    std::vector<unsigned char> blob(crypt.size());
    int n =
        EVP_DecodeBlock(blob.data(), reinterpret_cast<const unsigned char*>(crypt.data()), int(crypt.size()));
    if (n < 0) return false;
    size_t size = size_t(n) - (crypt.end()[-1] == '=') - (crypt.end()[-2] == '=');
    if (size < kNonce + kTag || size - kNonce - kTag > kMaxClear) return false;
    size_t len = size - kNonce - kTag;
    auto expected = tag(deriveKey(key, "mac"), blob.data(), kNonce + len);
    if (CRYPTO_memcmp(expected.data(), blob.data() + kNonce + len, kTag) != 0) return false;
    std::string out(len, '\0');
    if (!ctr(deriveKey(key, "enc"), blob.data(), blob.data() + kNonce, len,
             reinterpret_cast<unsigned char*>(out.data())))
        return false;
    *clear = std::move(out);
    return true;
}

}  // namespace sim
