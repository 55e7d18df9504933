#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/device.h"
#include "sdk/queue_manager.h"

namespace fuzz {

namespace {

std::string g_root;

void removeRoot()
{
    // With an error code these calls report failure without throwing; an exception leaving an exit
    // handler would end the process through std::terminate.
    std::error_code ec;
    std::filesystem::current_path("/tmp", ec);
    std::filesystem::remove_all(g_root, ec);
}

}  // namespace

const std::string& deviceRoot(const char* faults)
{
    // Only the first call builds the root, so faults given to a later call have no effect.
    if (g_root.empty()) {
        // In memory where the system offers it: every input rewrites files
        // under the root, and a disk's file system writes back a file that
        // a rename replaces, which made those targets wait on the disk.
        char shm[] = "/dev/shm/tarq-fuzz-XXXXXX";
        char tmp[] = "/tmp/tarq-fuzz-XXXXXX";
        const char* made = mkdtemp(shm);
        if (!made) made = mkdtemp(tmp);
        if (!made) std::abort();
        g_root = made;
        setenv("TARQ_ROOT", g_root.c_str(), 1);
        setenv("TARQ_SIM_JOURNAL", "0", 1);
        // Every change the harness makes goes through the simulator itself,
        // so its files need no re-reading between calls.
        setenv("TARQ_SIM_RECHECK_MS", "1000000", 1);
        std::atexit(removeRoot);
        if (faults) {
            std::filesystem::create_directories(g_root + "/sim");
            std::ofstream(g_root + "/sim/faults.json") << faults;
        }
        deviceInit();
    }
    return g_root;
}

void ensureQueues()
{
    static bool done = false;
    if (done) return;
    done = true;
    constexpr int32_t kLarge = 1 << 16;
    Tarq_writerQueueSize = kLarge;
    initQueue(&writerQueue, kLarge);
    for (int i = 0; i < 3; ++i) {
        Tarq_readerQueueSize[i] = kLarge;
        initQueue(&readerQueue[i], kLarge);
    }
}

void drainQueues()
{
    ObjectQueue* queues[] = {&writerQueue, &readerQueue[0], &readerQueue[1], &readerQueue[2]};
    for (ObjectQueue* q : queues) {
        while (trywaitSemaphore(&q->filled)) {
            // The probe has taken one count; it goes back so that consumeObject finds the entry
            // still announced.
            postSemaphore(&q->filled);
            cJSON* tree = nullptr;
            consumeObject(q, &tree);
            finishObject(q);
            cJSON_Delete(tree);
        }
    }
}

// Plain system calls: a stream's buffer and locale cost more under the
// sanitizers than the write itself, and the event target writes twice an input.
void writeDeviceFile(const char* relative, const uint8_t* data, size_t size)
{
    const std::string path = deviceRoot() + "/" + relative;
    const std::string temporary = path + ".fuzz";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) std::abort();
}

bool makeFedPair(const uint8_t* data, size_t size, SocketPair* out)
{
    if (size > kMaxSocketInput) return false;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    out->agent = fds[0];
    out->peer = fds[1];
    size_t sent = 0;
    while (sent < size) {
        // Nobody reads yet, so a blocking send could wait forever; MSG_DONTWAIT makes a full
        // buffer a failure instead.
        const ssize_t n = send(out->peer, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            close(out->agent);
            closePeer(out);
            return false;
        }
        sent += size_t(n);
    }
    shutdown(out->peer, SHUT_WR);
    return true;
}

void closePeer(SocketPair* pair)
{
    if (pair->peer != -1) close(pair->peer);
    pair->peer = -1;
}

}  // namespace fuzz
