// Firmware image calls. Downloads are real (libcurl: TFTP, HTTP, HTTPS with
// certificate and host verification) and run without the model lock, so the
// other threads' platform calls go on meanwhile; a write records the image's
// size and SHA-256 in the partition.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "linux/platform_api.h"
#include "sim/sim.h"

using namespace sim;

namespace {

constexpr curl_off_t kMaxImage = 64 * 1024 * 1024;

struct Sink {
    std::FILE* file;
    curl_off_t size = 0;
    bool tooLarge = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    sink->size += curl_off_t(n);
    if (sink->size > kMaxImage) {
        sink->tooLarge = true;
        return 0;
    }
    return std::fwrite(data, 1, n, sink->file);
}

// Fetches url into target (a resolved path) through a temporary file, so a
// failed download leaves no partial image behind.
int fetch(const std::string& url, const std::string& target, const char* protocols)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string part = target + ".part";
    Sink sink{std::fopen(part.c_str(), "wb")};
    if (!sink.file) return E_FILE;
    CURL* curl = curl_easy_init();
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 900L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, kMaxImage);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        const char* ca = std::getenv("SSL_CERT_FILE");
        if (ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    bool written = std::fclose(sink.file) == 0;
    int result = sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED ? E_IMAGE_SIZE
                 : rc != CURLE_OK || !written || sink.size == 0 ? E_DOWNLOAD
                                                                : 0;
    if (result == 0 && std::rename(part.c_str(), target.c_str()) != 0) result = E_FILE;
    if (result != 0) std::remove(part.c_str());
    if (rc != CURLE_OK) printLine("sim: download of %s failed: %s\n", url.c_str(), curl_easy_strerror(rc));
    return result;
}

// The fault check and the fetch happen before the call is journaled, so the
// journal line carries the download's result.
int download(const char* call, const char* target, const std::string& url, const char* protocols)
{
    int result = commandFault(call);
    std::string path = confinedPath(target);
    if (result == 0) result = path.empty() ? (target ? E_PATH : E_NULL) : fetch(url, path, protocols);
    SimCall c(call);
    c.arg("target", target).arg("url", url.c_str());
    return c.finish(result);
}

bool sha256File(const std::string& path, uint64_t* size, std::string* hex)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    char buf[65536];
    *size = 0;
    while (in) {
        in.read(buf, sizeof buf);
        EVP_DigestUpdate(ctx, buf, size_t(in.gcount()));
        *size += uint64_t(in.gcount());
    }
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    hex->clear();
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        *hex += two;
    }
    return true;
}

}  // namespace

extern "C" {

// The server is reached on the TFTP port of the state ("firmware.tftpPort",
// 69 unless a test serves elsewhere).
int sal_tftp_fwImage_download(const char* target, const char* file, const char* host)
{
    if (!file || !host) {
        SimCall c("sal_tftp_fwImage_download");
        c.arg("target", target).arg("file", file).arg("host", host);
        return c.finish(E_NULL);
    }
    uint32_t port = 0;
    readModel([&](const State& s) { port = s.tftpPort; });
    char* escaped = curl_easy_escape(nullptr, file, 0);
    bool v6 = std::strchr(host, ':') != nullptr;
    std::string url = std::string("tftp://") + (v6 ? "[" : "") + host + (v6 ? "]" : "") + ":" +
                      std::to_string(port) + "/" + (escaped ? escaped : "");
    curl_free(escaped);
    return download("sal_tftp_fwImage_download", target, url, "tftp");
}

int sal_wget_fwImage_download(const char* target, const char* url)
{
    bool web = url && (strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0);
    if (!web) {
        SimCall c("sal_wget_fwImage_download");
        c.arg("target", target).arg("url", url);
        return c.finish(url ? E_INVALID : E_NULL);
    }
    return download("sal_wget_fwImage_download", target, url, "http,https");
}

int sal_sys_fwImageSaveMem_gen(const char* target)
{
    SimCall c("sal_sys_fwImageSaveMem_gen");
    c.arg("target", target);
    if (c.fault()) return c.finish(c.fault());
    return c.finish(0);
}

int sal_sys_fwImageLock_give(void)
{
    SimCall c("sal_sys_fwImageLock_give");
    if (c.fault()) return c.finish(c.fault());
    return c.finish(0);
}

int sal_sys_dualImageCurrSel_get(uint32_t* partition)
{
    SimCall c("sal_sys_dualImageCurrSel_get");
    if (c.fault()) return c.finish(c.fault());
    if (!partition) return c.finish(E_NULL);
    *partition = c.st().currentPartition;
    c.arg("partition", *partition);
    return c.finish(0);
}

// Records the image in the partition; its version stays what the partition
// reported before (the simulator does not parse images).
int sal_sys_fwImage_write(const char* image, uint32_t partition)
{
    SimCall c("sal_sys_fwImage_write");
    c.arg("image", image).arg("partition", partition);
    if (c.fault()) return c.finish(c.fault());
    if (!image) return c.finish(E_NULL);
    if (partition > 1) return c.finish(E_PARTITION);
    std::string path = confinedPath(image);
    if (path.empty()) return c.finish(E_PATH);
    uint64_t size = 0;
    std::string digest;
    if (!sha256File(path, &size, &digest)) return c.finish(E_FILE);
    if (size == 0) return c.finish(E_IMAGE);
    if (size > uint64_t(kMaxImage)) return c.finish(E_IMAGE_SIZE);
    State& s = c.mut();
    Partition& part = s.partitions[partition];
    part.size = size;
    part.sha256 = digest;
    part.writtenAt = wallNow(s);
    c.arg("size", int64_t(size)).arg("sha256", digest.c_str());
    return c.finish(0);
}

}  // extern "C"
