// Buffers that held a password are wiped before their memory is reused.
#pragma once
#include <openssl/crypto.h>

#include <cstddef>

// Wipes a buffer when the scope ends, on every return path. The wipe cannot
// be optimised away, unlike a memset of memory that is dead afterwards.
class WipeOnExit {
   public:
    WipeOnExit(void* buffer, size_t size) : buffer_(buffer), size_(size) {}
    ~WipeOnExit() { OPENSSL_cleanse(buffer_, size_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

   private:
    void* buffer_;
    size_t size_;
};
