/*
 * Turns bytes into Base64 text, computes SHA-1 digests and draws pseudo-random 32-bit numbers. A
 * digest sends message and padding bytes alike through one helper, which compresses the block the
 * moment it fills, so how the caller splits the input does not change the result. Base64 and SHA-1
 * work only on the caller's buffers, while the generator's state is one process-wide atomic word.
 */
#include "sdk/handshake.h"

#include <atomic>
#include <cstring>

// ---------------------------------------------------------------- Base64

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the four characters of one group of 1 to 3 input bytes.
void encodeGroup(const unsigned char* in, int count, char* out)
{
    const uint32_t b0 = in[0];
    // Bytes past count are taken as zero and not read. The single byte 0x4D gives the indexes 19
    // and 16, hence "TQ==".
    const uint32_t b1 = count > 1 ? in[1] : 0;
    const uint32_t b2 = count > 2 ? in[2] : 0;
    const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    out[0] = kBase64Alphabet[(triple >> 18) & 0x3F];
    out[1] = kBase64Alphabet[(triple >> 12) & 0x3F];
    out[2] = count > 1 ? kBase64Alphabet[(triple >> 6) & 0x3F] : '=';
    out[3] = count > 2 ? kBase64Alphabet[triple & 0x3F] : '=';
}

}  // namespace

int base64EncodeString(const unsigned char* in, int n, char* out, int outSize)
{
    if (n < 0 || out == nullptr || (in == nullptr && n > 0)) return -1;
    int written = 0;
    for (int pos = 0; pos < n; pos += 3) {
        if (written + 4 >= outSize) return -1;
        encodeGroup(in + pos, n - pos < 3 ? n - pos : 3, out + written);
        written += 4;
    }
    // For 20 input bytes, 28 characters are written and outSize must be at least 30.
    if (written + 1 >= outSize) return -1;
    out[written] = '\0';
    return written;
}

// ---------------------------------------------------------------- SHA-1

namespace {

// bits must be 1 to 31, as a shift by 32 is undefined; the callers here pass 1, 5 and 30.
constexpr uint32_t rotl(uint32_t v, int bits)
{
    return (v << bits) | (v >> (32 - bits));
}

// Compresses the full block in ctx->block into the chaining words.
void sha1Block(Sha1Context* ctx)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        const uint8_t* p = ctx->block + 4 * i;
        // Built byte by byte, most significant first, so the digest does not depend on the
        // machine's byte order.
        w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = ctx->h[0], b = ctx->h[1], c = ctx->h[2], d = ctx->h[3], e = ctx->h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    ctx->h[0] += a;
    ctx->h[1] += b;
    ctx->h[2] += c;
    ctx->h[3] += d;
    ctx->h[4] += e;
    ctx->index = 0;
}

// Adds one byte to the block without counting it as message data.
void sha1PutByte(Sha1Context* ctx, uint8_t byte)
{
    ctx->block[ctx->index++] = byte;
    // Compressing at once keeps index within 0 to 63 between calls.
    if (ctx->index == sizeof ctx->block) sha1Block(ctx);
}

}  // namespace

void sha1_init(Sha1Context* ctx)
{
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xEFCDAB89;
    ctx->h[2] = 0x98BADCFE;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xC3D2E1F0;
    ctx->bits = 0;
    ctx->index = 0;
}

void sha1_loop(Sha1Context* ctx, const unsigned char* in, int len)
{
    for (int i = 0; i < len; ++i)
        sha1PutByte(ctx, in[i]);
    // Counted here and not in sha1PutByte, so padding stays out of the length.
    if (len > 0) ctx->bits += uint64_t(len) * 8;
}

void sha1_pad(Sha1Context* ctx)
{
    const uint64_t bits = ctx->bits;
    sha1PutByte(ctx, 0x80);
    // Stops with eight bytes left for the length. If 0x80 lands past byte 55, the zeros run
    // through the block's end and index restarts at 0: a 60-byte message takes 3 zeros, then 56
    // more in a second block.
    while (ctx->index != 56)
        sha1PutByte(ctx, 0);
    // The eighth length byte fills the block and so triggers the last compression.
    for (int shift = 56; shift >= 0; shift -= 8)
        sha1PutByte(ctx, uint8_t(bits >> shift));
}

void sha1_result(Sha1Context* ctx, unsigned char* out)
{
    sha1_pad(ctx);
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = uint8_t(ctx->h[i] >> 24);
        out[4 * i + 1] = uint8_t(ctx->h[i] >> 16);
        out[4 * i + 2] = uint8_t(ctx->h[i] >> 8);
        out[4 * i + 3] = uint8_t(ctx->h[i]);
    }
}

unsigned char* SHA1(const unsigned char* in, int len, unsigned char* out)
{
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_loop(&ctx, in, len);
    sha1_result(&ctx, out);
    return out;
}

// ---------------------------------------------------------------- generator

namespace {

// m_z in the high half, m_w in the low half. Initial values are non-zero so the
// generator runs before anyone seeds it.
constexpr uint64_t packState(uint32_t w, uint32_t z)
{
    return (uint64_t(z) << 32) | w;
}
std::atomic<uint64_t> m_zw{packState(521288629u, 362436069u)};

}  // namespace

void random32Seed(uint32_t seed)
{
    // A zero m_w would stay zero through every draw.
    const uint32_t w = seed != 0 ? seed : 1;
    m_zw.store(packState(w, w + kRandom32SeedOffset));
}

uint32_t random32Simple()
{
    uint64_t old = m_zw.load();
    uint32_t w, z;
    do {
        z = uint32_t(old >> 32);
        w = uint32_t(old);
        z = 36969u * (z & 0xFFFF) + (z >> 16);
        w = 18000u * (w & 0xFFFF) + (w >> 16);
    } while (!m_zw.compare_exchange_weak(old, packState(w, z)));
    return (z << 16) + w;
}

Random32State random32State()
{
    // A single load, so both halves belong to the same draw.
    const uint64_t s = m_zw.load();
    return Random32State{uint32_t(s), uint32_t(s >> 32)};
}
