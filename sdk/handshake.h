// Handshake primitives of the WebSocket client: Base64, SHA-1 and a fast
// seedable 32-bit generator. None of them allocates memory.
//
// The generator is NOT cryptographic. It supplies the handshake key bytes, the
// frame masking keys and random external port numbers for port forwarding.
#pragma once
#include <cstdint>

// Encodes n bytes of in as Base64 (standard alphabet, "=" padding, no line
// breaks) into out, which has room for outSize bytes, and NUL-terminates it.
// Returns the number of characters written (4 per started group of three
// input bytes), or -1 when out is too small. out must hold 4*ceil(n/3) + 2
// bytes, one more than the text and its NUL: before each group of four
// characters the count written so far plus 4 must be below outSize, and after
// the last group the count plus 1 must be. On -1 the groups already written
// stay in out (unterminated). A negative n or null pointer gives -1.
int base64EncodeString(const unsigned char* in, int n, char* out, int outSize);

// SHA-1 working context: chaining words, message length in bits, the block
// being filled and the index of its next free byte.
struct Sha1Context {
    uint32_t h[5];
    uint64_t bits;
    uint8_t block[64];
    unsigned index;
};

// Incremental SHA-1: sha1_init, any number of sha1_loop, then sha1_result
// (which runs sha1_pad). A context is finished after sha1_result.
void sha1_init(Sha1Context* ctx);
void sha1_loop(Sha1Context* ctx, const unsigned char* in, int len);
// Appends the 0x80 byte, zero fill and the 64-bit big-endian bit count.
void sha1_pad(Sha1Context* ctx);
// Pads and copies the 20-byte big-endian digest to out.
void sha1_result(Sha1Context* ctx, unsigned char* out);
// One-shot digest of len bytes into out (20 bytes); returns out. Reentrant.
unsigned char* SHA1(const unsigned char* in, int len, unsigned char* out);

// m_z = m_w + this offset after seeding. Any positive constant keeps the two
// halves of the generator apart.
constexpr uint32_t kRandom32SeedOffset = 362436069u;
// The WebSocket client seeds the generator with the epoch time in seconds
// reduced modulo this six-digit constant before every opening handshake.
constexpr uint32_t kHandshakeSeedModulus = 999983u;

// Seeds the shared generator: m_w = seed (1 when seed is 0),
// m_z = m_w + kRandom32SeedOffset.
void random32Seed(uint32_t seed);
// Next value of the combined multiply-with-carry generator:
//   m_z = 36969 * (m_z & 0xFFFF) + (m_z >> 16)
//   m_w = 18000 * (m_w & 0xFFFF) + (m_w >> 16)
//   return (m_z << 16) + m_w
// Safe to call from several threads at once: m_w and m_z live in one 64-bit
// atomic word that each draw replaces with a compare-exchange, so no draw sees
// or leaves half an update and every draw takes its own step of the sequence.
uint32_t random32Simple();

// The current state words, for tests.
struct Random32State {
    uint32_t m_w;
    uint32_t m_z;
};
Random32State random32State();
