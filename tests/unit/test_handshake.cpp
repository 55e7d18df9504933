/*
 * Checks Base64 encoding, SHA-1 hashing and a 32-bit random generator against fixed expected
 * values. The Base64 tests mostly go through a helper that turns a failed call into a marker
 * string, so success and failure compare the same way, and the hash tests compare digests as hex
 * text. The generator keeps one state shared by all callers, so its tests seed it before drawing
 * and expected sequences are drawn from the generator itself after the same seed.
 */
#include "sdk/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/transport_test_support.h"

namespace {

// A failure comes back as "<-1>", which no encoding can equal because '<' is outside the Base64
// alphabet. The text is cut by the returned length, so a wrong count shows up even when the
// characters are right.
std::string encode(const std::string& in, int outSize)
{
    std::vector<char> out(size_t(outSize) + 1, '#');
    const int n = base64EncodeString(reinterpret_cast<const unsigned char*>(in.data()), int(in.size()),
                                     out.data(), outSize);
    return n < 0 ? "<-1>" : std::string(out.data(), size_t(n));
}

// Exact size needed: 4 per started group, plus one spare byte and the NUL.
int needed(size_t n)
{
    // One byte gives 4 * 1 + 2 = 6 and four bytes give 4 * 2 + 2 = 10. Empty input still needs 2.
    return int(4 * ((n + 2) / 3) + 2);
}

TEST(Base64, EncodesRfc4648VectorsAndNeedsOneSpareByte)
{
    // The last case passes its length explicitly because its third byte is zero and would
    // otherwise end the string early. It also reaches '/', the last character of the alphabet.
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(encode(c.in, needed(c.in.size())), c.out);
        // One byte less than needed must fail outright, even though the text and its NUL would
        // still fit.
        EXPECT_EQ(encode(c.in, needed(c.in.size()) - 1), "<-1>");
    }
}

TEST(Base64, HandshakeSizes)
{
    // Sixteen bytes make six groups, the last holding one byte, hence 24 characters ending in
    // "==". Twenty bytes make seven groups, the last holding two, hence 28 characters and a single
    // '='.
    const std::string key(16, '\x5a'), digest(20, '\xa5');
    const std::string k = encode(key, 26);
    EXPECT_EQ(k.size(), 24u);
    EXPECT_EQ(k.substr(22), "==");
    EXPECT_EQ(encode(key, 25), "<-1>");
    const std::string d = encode(digest, 30);
    EXPECT_EQ(d.size(), 28u);
    EXPECT_EQ(d.substr(27), "=");
    EXPECT_NE(d[26], '=');
}

TEST(Base64, TooSmallBufferKeepsWrittenGroupsAndRejectsBadArguments)
{
    char out[8];
    std::memset(out, '#', sizeof out);
    const unsigned char in[6] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(base64EncodeString(in, 6, out, 8), -1);  // second group does not fit
    // The fifth character is still '#', so a failed call leaves the first group without a
    // terminator. Callers must go by the return value and not read the buffer as a string.
    EXPECT_EQ(std::string(out, 5), "Zm9v#");
    EXPECT_EQ(base64EncodeString(in, -1, out, 8), -1);
    EXPECT_EQ(base64EncodeString(in, 3, nullptr, 8), -1);
}

// Reads exactly 20 bytes, so the caller's buffer must be at least that long. The high half of each
// byte comes first: 0xda becomes "da".
std::string hex(const unsigned char* digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 20; ++i) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 15];
    }
    return s;
}

TEST(Sha1, StandardVectors)
{
    const struct {
        std::string in, digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopq"
         "rstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        // 55, 56 and 64 bytes: the padding boundaries.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    for (const auto& c : cases) {
        unsigned char digest[20];
        // The returned pointer is compared with the buffer passed in: SHA1 hands back the caller's
        // own array.
        EXPECT_EQ(SHA1(reinterpret_cast<const unsigned char*>(c.in.data()), int(c.in.size()), digest),
                  digest);
        EXPECT_EQ(hex(digest), c.digest) << c.in.size() << " bytes";
    }
}

TEST(Sha1, IncrementalMillionA)
{
    // 1000 is not a multiple of the 64-byte block: each chunk is 15 blocks and 40 bytes, so the
    // context has to carry the remainder over from call to call.
    const std::string chunk(1000, 'a');
    Sha1Context ctx;
    sha1_init(&ctx);
    for (int i = 0; i < 1000; ++i)
        sha1_loop(&ctx, reinterpret_cast<const unsigned char*>(chunk.data()), 1000);
    unsigned char digest[20];
    sha1_result(&ctx, digest);
    EXPECT_EQ(hex(digest), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Moves the shared generator n steps on, so the result depends on the last seed and on every draw
// made since.
std::vector<uint32_t> draws(int n)
{
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i)
        v.push_back(random32Simple());
    return v;
}

TEST(Generator, KnownSequenceAfterSeedingAndZeroSeedsAsOne)
{
    random32Seed(1);
    EXPECT_EQ(random32State().m_w, 1u);
    EXPECT_EQ(random32State().m_z, 1u + kRandom32SeedOffset);
    // Seed 1 can be followed by hand in the low halves: m_w becomes 18000 * 1 + 0 = 18000, which
    // is 0x4650, and the first value ends in 4650 because the shifted m_z adds nothing there.
    const std::vector<uint32_t> one = draws(3);
    EXPECT_EQ(one, (std::vector<uint32_t>{0xb0f04650u, 0xd633d900u, 0xceece34fu}));
    random32Seed(0);
    EXPECT_EQ(draws(3), one);
}

TEST(Generator, SameSeedSameSequenceAndEachDrawStepsBothWords)
{
    random32Seed(123456);
    const std::vector<uint32_t> first = draws(50);
    random32Seed(123456);
    // The state is read on both sides of one draw, so nothing else may draw in between. Each word
    // is its low half times a constant plus its high half as carry, and the sums wrap at 32 bits.
    for (int i = 0; i < 50; ++i) {
        const Random32State before = random32State();
        const uint32_t value = random32Simple();
        const Random32State after = random32State();
        ASSERT_EQ(after.m_z, 36969u * (before.m_z & 0xFFFF) + (before.m_z >> 16));
        ASSERT_EQ(after.m_w, 18000u * (before.m_w & 0xFFFF) + (before.m_w >> 16));
        ASSERT_EQ(value, (after.m_z << 16) + after.m_w);
        ASSERT_EQ(value, first[size_t(i)]);
    }
}

// Every concurrent draw must take its own step of the one sequence: the values
// drawn by all threads together are exactly the first N values of it.
TEST(Generator, ConcurrentDrawsTakeDistinctStepsOfOneSequence)
{
    constexpr int kThreads = 4, kPerThread = 20000;
    random32Seed(777);
    std::vector<uint32_t> expected = draws(kThreads * kPerThread);
    random32Seed(777);
    // Sized before the threads start, because each lambda holds a reference to its own element and
    // growing the vector would leave those references dangling.
    std::vector<std::vector<uint32_t>> got(kThreads);
    {
        // The inner block destroys the threads before the results are read below, which relies on
        // TestThread waiting for its function when destroyed.
        std::vector<std::unique_ptr<transport_test::TestThread>> threads;
        for (auto& out : got) {
            threads.push_back(
                std::make_unique<transport_test::TestThread>([&out] { out = draws(kPerThread); }));
        }
    }
    std::vector<uint32_t> all;
    for (const auto& v : got)
        all.insert(all.end(), v.begin(), v.end());
    // Threads interleave in no fixed order, so both lists are sorted. A step taken twice or lost
    // still shows as a difference among the 80000 values.
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

}  // namespace
