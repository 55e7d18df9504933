#include "json/json_arena.h"

#include <cJSON.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

// One page holds a request's tree, or its reply's tree and the printed reply;
// the whole reserve is address space, and only the chunks in use, each
// thread's last one and a few free ones are memory.
constexpr size_t kChunkSize = 4096;
constexpr size_t kChunks = 256;
constexpr size_t kAlign = 16;  // what malloc guarantees, and the library may assume
constexpr size_t kLargest = kChunkSize / 4;
// Free chunks kept in memory for the next thread that needs one; the rest go
// back to the kernel, so that a large tree made once (a status object) leaves
// no memory behind.
constexpr size_t kKeptFree = 2;

// While a thread allocates from a chunk it holds the owner bit; the rest of
// the word counts the live blocks. The chunk goes back to the free list when
// the word reaches zero: the owner let go and every block is freed.
constexpr uint32_t kOwned = 1u << 31;

struct alignas(kAlign) Chunk {
    std::atomic<uint32_t> state;
    size_t top;  // offset of the next free byte; the owner's alone
};
constexpr size_t kFirst = (sizeof(Chunk) + kAlign - 1) & ~(kAlign - 1);

char* g_base = nullptr;  // kChunks * kChunkSize reserved bytes, or null
std::mutex g_freeLock;
// Indices of free chunks, last freed on top: those still in memory, and
// those given back to the kernel.
uint32_t g_kept[kKeptFree];
size_t g_keptCount = 0;
uint32_t g_free[kChunks];
size_t g_freeCount = 0;
std::atomic<int> g_inUse{0};

Chunk* chunkAt(size_t index)
{
    return reinterpret_cast<Chunk*>(g_base + index * kChunkSize);
}

void giveBack(Chunk* c)
{
    const auto index = uint32_t((reinterpret_cast<char*>(c) - g_base) / kChunkSize);
    g_inUse.fetch_sub(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(g_freeLock);
        if (g_keptCount < kKeptFree) {
            g_kept[g_keptCount++] = index;
            return;
        }
    }
    // No other thread can reach the chunk now: its pages go without the lock.
    madvise(c, kChunkSize, MADV_DONTNEED);
    std::lock_guard<std::mutex> hold(g_freeLock);
    g_free[g_freeCount++] = index;
}

Chunk* takeChunk()
{
    std::lock_guard<std::mutex> hold(g_freeLock);
    uint32_t index;
    if (g_keptCount != 0)
        index = g_kept[--g_keptCount];
    else if (g_freeCount != 0)
        index = g_free[--g_freeCount];
    else
        return nullptr;
    Chunk* c = chunkAt(index);
    c->state.store(kOwned, std::memory_order_relaxed);
    c->top = kFirst;
    g_inUse.fetch_add(1, std::memory_order_relaxed);
    return c;
}

void letGo(Chunk* c)
{
    if (c->state.fetch_sub(kOwned, std::memory_order_acq_rel) == kOwned) giveBack(c);
}

// The calling thread's chunk: a plain pointer, so that every allocation
// reads it without the guard a thread_local object with a destructor costs;
// the object below, touched once per thread, lets it go when the thread ends.
thread_local Chunk* t_chunk = nullptr;
struct ThreadChunkEnd {
    bool armed = false;
    ~ThreadChunkEnd()
    {
        if (t_chunk) letGo(t_chunk);
        t_chunk = nullptr;
    }
};
thread_local ThreadChunkEnd t_chunkEnd;

}  // namespace

void* jsonAllocate(size_t size)
{
    const size_t n = (size + kAlign - 1) & ~(kAlign - 1);
    if (!g_base || n > kLargest || n == 0) return std::malloc(size);
    Chunk* c = t_chunk;
    // Every block freed (on whichever thread, before this acquire): start over.
    if (c && c->state.load(std::memory_order_acquire) == kOwned) c->top = kFirst;
    if (!c || c->top + n > kChunkSize) {
        if (c)
            letGo(c);
        else
            t_chunkEnd.armed = true;  // the thread's first chunk: let go at its end
        t_chunk = c = takeChunk();
        if (!c) return std::malloc(size);
    }
    c->state.fetch_add(1, std::memory_order_relaxed);
    void* block = reinterpret_cast<char*>(c) + c->top;
    c->top += n;
    return block;
}

void jsonFree(void* block)
{
    const auto* p = static_cast<char*>(block);
    if (!g_base || p < g_base || p >= g_base + kChunks * kChunkSize) {
        std::free(block);
        return;
    }
    Chunk* c = chunkAt(size_t(p - g_base) / kChunkSize);
    if (c->state.fetch_sub(1, std::memory_order_acq_rel) == 1) giveBack(c);
}

int jsonArenaChunksInUse()
{
    return g_inUse.load(std::memory_order_relaxed);
}

// GCC says so with a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TARQ_JSON_ARENA_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARQ_JSON_ARENA_OFF 1
#endif
#endif

bool installJsonArena()
{
#if defined(TARQ_JSON_ARENA_OFF)
    return false;
#else
    if (g_base) return true;
    void* region = mmap(nullptr, kChunks * kChunkSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return false;
    for (size_t i = 0; i < kChunks; ++i)
        g_free[i] = uint32_t(kChunks - 1 - i);
    g_freeCount = kChunks;
    g_base = static_cast<char*>(region);
    cJSON_Hooks hooks{jsonAllocate, jsonFree};
    cJSON_InitHooks(&hooks);
    return true;
#endif
}
