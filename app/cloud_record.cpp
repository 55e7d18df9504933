#include "app/cloud_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "linux/safe_file.h"
#include "platform/device.h"
#include "platform/records.h"

int readCloudConfig(unsigned char (&record)[TARQ_CONFIG_SIZE])
{
    std::memset(record, 0, sizeof record);
    return sal_sys_tarq_config_get(record);
}

int storeCloudServer(const char* url, uint32_t port)
{
    unsigned char config[TARQ_CONFIG_SIZE];
    int ret = readCloudConfig(config);
    if (ret != 0) return ret;
    // Clearing the whole field removes the tail of a longer old URL and leaves the new one
    // terminated.
    std::memset(config + tarqcfg::URL, 0, tarqcfg::URL_SIZE);
    std::memcpy(config + tarqcfg::URL, url, std::strlen(url));
    recSet<uint32_t>(config, tarqcfg::PORT, port);
    return sal_sys_tarq_config_set(config);
}

bool readStoredServer(char* url, size_t size, uint32_t* port)
{
    unsigned char config[TARQ_CONFIG_SIZE] = {};
    const int ret = sal_sys_tarq_config_get(config);
    const size_t n = std::min(size, tarqcfg::URL_SIZE);
    if (n == 0) return false;
    std::memcpy(url, config + tarqcfg::URL, n);
    // A caller's buffer smaller than the field gets a cut but terminated URL.
    url[n - 1] = '\0';
    *port = recGet<uint32_t>(config, tarqcfg::PORT);
    return ret == 0;
}

bool writeStoredServer(const char* url, uint32_t port)
{
    // The length is tested first because storeCloudServer copies without checking it.
    return std::strlen(url) < tarqcfg::URL_SIZE && storeCloudServer(url, port) == 0;
}

namespace {

constexpr std::string_view kMemoryKeys[] = {"last-good ", "moved-to "};
// Two lines of at most a URL each, with room to spare.
constexpr size_t kMemoryFileMax = 1024;

struct Remembered {
    std::string url[2];
};

Remembered readMemory()
{
    Remembered out;
    const std::string path = devicePath(SERVER_MEMORY_PATH);
    const int fd = openNoFollow(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd == -1) return out;
    char text[kMemoryFileMax + 1];
    ssize_t got = 0;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = read(fd, text, kMemoryFileMax);
    close(fd);
    if (got <= 0) return out;
    std::string_view rest(text, size_t(got));
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // A line without its end was cut (a file longer than it may be): a
        // shorter URL would name another server.
        if (end == std::string_view::npos) break;
        const std::string_view line = rest.substr(0, end);
        rest = rest.substr(end + 1);
        for (size_t i = 0; i < 2; ++i)
            if (line.substr(0, kMemoryKeys[i].size()) == kMemoryKeys[i] &&
                line.size() - kMemoryKeys[i].size() < kStoredUrlSize)
                out.url[i] = line.substr(kMemoryKeys[i].size());
    }
    return out;
}

}  // namespace

std::string rememberedServer(ServerMemory what)
{
    return readMemory().url[size_t(what)];
}

bool readLastGoodServer(char* url, size_t size)
{
    const std::string good = rememberedServer(ServerMemory::LastGood);
    if (good.empty() || good.size() >= size) return false;
    std::memcpy(url, good.c_str(), good.size() + 1);
    return true;
}

bool rememberServer(ServerMemory what, const char* url)
{
    const size_t length = std::strlen(url);
    if (length >= kStoredUrlSize || std::memchr(url, '\n', length)) return false;
    Remembered memory = readMemory();
    if (memory.url[size_t(what)] == url) return true;
    memory.url[size_t(what)] = url;
    std::string text;
    for (size_t i = 0; i < 2; ++i)
        if (!memory.url[i].empty()) text.append(kMemoryKeys[i]).append(memory.url[i]).append("\n");
    return replaceFile(devicePath(SERVER_MEMORY_PATH), text);
}

std::string startServer(const char* url, std::string* why)
{
    char stored[kStoredUrlSize];
    uint32_t port = 0;
    WbsUrl server;
    if (readStoredServer(stored, sizeof stored, &port) && storedServerParts(stored, port, &server)) {
        char text[kWbsUrlTextSize];
        formatWebsocketUrl(server.isSecure, server.host, server.port, server.path, text, sizeof text);
        if (rememberedServer(ServerMemory::MovedTo) == text) {
            *why = std::string("the cloud moved the switch to ") + text + ", the stored server";
            return text;
        }
        *why = std::string("the stored server ") + text + " was not set by a move; starting on the setting's";
        return url;
    }
    *why = "no usable server is stored; starting on the setting's";
    return url;
}
