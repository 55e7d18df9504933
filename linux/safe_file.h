// Files the agent and the simulated switch create. The agent runs as root,
// so a symbolic link that a local process plants where it writes would aim
// those writes at any file on the system. Every open for writing here
// therefore refuses to follow a final symbolic link, and a temporary file is
// created afresh (exclusively, after removing whatever entry had its name) and
// renamed into place, which replaces a planted link instead of writing
// through it. Confinement of the folders is the caller's (the simulated
// switch checks its paths against its device root).
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

// open() with O_NOFOLLOW and O_CLOEXEC added: a final symbolic link fails
// with ELOOP. Returns the descriptor or -1 (errno set).
int openNoFollow(const char* path, int flags, mode_t mode = 0644);

// Removes whatever entry is at path (a stale file, a planted link; never what
// a link points to) and creates a new, empty file there exclusively, for
// writing. The descriptor, or -1 (errno set).
int createFresh(const std::string& path);

// Writes all of text to fd; false on any failure.
bool writeAllTo(int fd, std::string_view text);

// The temporary file beside path that replaceFile writes first.
std::string partPath(const std::string& path);

// Replaces path with what fill writes into a fresh partPath(path), renamed
// over path only when fill returned true and the file was closed cleanly.
// Nothing is left behind on failure. errno tells why when false.
bool replaceFile(const std::string& path, const std::function<bool(int fd)>& fill);
bool replaceFile(const std::string& path, std::string_view text);
// The same with part = partPath(path) made beforehand, for a thread that
// must not allocate (the state writer: a thread's first malloc costs it an
// arena of its own).
bool replaceFile(const std::string& path, const std::string& part, std::string_view text);
