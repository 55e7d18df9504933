// Where the JSON trees' nodes and texts live. A request's tree, its reply's
// tree and the printed reply are small and die within one request on the
// thread that made them, so a malloc and a free per node (the tree's nodes
// freed all at once overflow the allocator's per-thread cache) cost more
// than parsing and printing them. Each thread instead carves its small
// blocks from a chunk of its own, counted live; a chunk whose blocks are all
// freed starts again from its beginning. Blocks may be freed on any thread.
//
// Installed as the JSON library's allocation hooks before main (from
// json_parser.cpp, while one thread runs: the hooks are global and must not
// change while the library allocates); not under AddressSanitizer, which
// must see every block to find a tree used after its free.
#pragma once
#include <cstddef>

// Allocation and free as the JSON library calls them. A block larger than a
// quarter of a chunk, or any block once every chunk is in use, comes from
// malloc; jsonFree tells the two apart by address.
void* jsonAllocate(size_t size);
void jsonFree(void* block);

// Reserves the chunks and installs the hooks; false when it did not (under
// AddressSanitizer, or without the address space), and the library then
// keeps malloc and free. A second call changes nothing.
bool installJsonArena();

// Chunks in use by some thread or holding live blocks, for tests and
// benchmarks.
int jsonArenaChunksInUse();
