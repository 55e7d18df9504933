/*
 * Replaces files by way of a temporary one. createFreshAt makes it, a fill function writes it, and
 * rename puts it over the target in one step, so a reader sees the old content or the new. The
 * replaceFile overloads all end in replaceThrough, which leaves the target alone when an earlier
 * step fails.
 */
#include "linux/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int createFreshAt(const char* path)
{
    // unlink removes a link itself; were another process to put a new entry
    // there in between, O_EXCL fails instead of following it.
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    return openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL);
}

template <typename Fill>
bool replaceThrough(const char* path, const char* part, const Fill& fill)
{
    const int fd = createFreshAt(part);
    if (fd < 0) return false;
    bool ok = fill(fd);
    // Kept now, because close and unlink below may overwrite errno.
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(part, path) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(part);
        // A fill can fail with errno 0, as after a write that returned 0; EIO then keeps the
        // failure from reading as success.
        errno = error ? error : EIO;
    }
    return ok;
}

}  // namespace

int openNoFollow(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int createFresh(const std::string& path)
{
    return createFreshAt(path.c_str());
}

bool writeAllTo(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After a short write the rest goes next: 10 bytes with 4 taken leave 6.
        text.remove_prefix(size_t(n));
    }
    return true;
}

std::string partPath(const std::string& path)
{
    return path + ".part";
}

bool replaceFile(const std::string& path, const std::function<bool(int fd)>& fill)
{
    return replaceThrough(path.c_str(), partPath(path).c_str(), fill);
}

bool replaceFile(const std::string& path, std::string_view text)
{
    return replaceFile(path, partPath(path), text);
}

bool replaceFile(const std::string& path, const std::string& part, std::string_view text)
{
    return replaceThrough(path.c_str(), part.c_str(), [text](int fd) { return writeAllTo(fd, text); });
}
