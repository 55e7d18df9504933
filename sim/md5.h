// The switch platform's checksum of the neighbour table is an MD5. The
// simulated platform computes it itself: the status thread asks for one at
// every pass, and the first call through the crypto library's digest
// interface made that library build its algorithm tables and read its
// configuration in the status thread's own malloc arena (about 170 KiB that
// stay resident for the life of an agent that otherwise never needs them).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

constexpr size_t MD5_DIGEST_SIZE = 16;
std::array<uint8_t, MD5_DIGEST_SIZE> md5Digest(const void* data, size_t size);

}  // namespace sim
