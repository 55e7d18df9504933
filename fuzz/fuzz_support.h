// Shared set-up of the fuzz targets: one simulated switch under a temporary
// device root per process, the agent's queues, and a socket pair that plays
// the cloud service's side of a connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Creates the device root (once per process; removed at exit; under
// /dev/shm when it can, else /tmp), points
// TARQ_ROOT at it and starts the simulated switch there, with faults (JSON
// text of sim/faults.json) when given. The journal is off: a fuzzing run
// makes millions of calls. Returns the root.
const std::string& deviceRoot(const char* faults = nullptr);

// Creates the agent's queues once, large enough that no input can fill one
// (a full reply or event queue makes its producer wait).
void ensureQueues();
// Frees every tree waiting on any of the queues.
void drainQueues();

// Writes data to a file under the device root, through a rename as the
// simulator's files ask.
void writeDeviceFile(const char* relative, const uint8_t* data, size_t size);

// A connected socket pair: the agent's end and the peer's end. The peer's
// input is written before the agent reads, then its sending direction is
// shut, so the agent meets end-of-file after the last byte instead of waiting.
struct SocketPair {
    int agent = -1;
    int peer = -1;
};
// Returns false when the pair cannot be made or the bytes do not fit the
// socket buffer (callers bound their input below that).
bool makeFedPair(const uint8_t* data, size_t size, SocketPair* out);
void closePeer(SocketPair* pair);

// Largest input the socket-fed targets accept; also their -max_len.
constexpr size_t kMaxSocketInput = 16384;

}  // namespace fuzz
