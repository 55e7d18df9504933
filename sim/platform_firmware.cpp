// Firmware image calls. Downloads are real (libcurl: TFTP, HTTP, HTTPS with
// certificate and host verification) and run without the model lock, so the
// other threads' platform calls go on meanwhile. A write checks the image as a
// switch does before it flashes one (layout, CRC32, signature; format in
// docs/simulator.md) and records it in the partition. Each step goes to the
// system log, so the cloud follows an update through its events.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "linux/platform_api.h"
#include "linux/safe_file.h"
#include "linux/url_mask.h"
#include "sim/sim.h"

using namespace sim;

namespace {

// libcurl is loaded on the first download, not linked: linked, it and the
// libraries it needs (GnuTLS, whose constructor runs at load, LDAP, Kerberos)
// cost every simulated agent about 4 MiB of private memory that the agent on
// a switch, which has no libcurl, never pays.
struct CurlApi {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    void (*easyCleanup)(CURL*);
    const char* (*easyStrerror)(CURLcode);
    char* (*easyEscape)(CURL*, const char*, int);
    void (*free)(void*);
};

template <typename F>
bool bind(void* lib, const char* name, F* out)
{
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

// Null when libcurl cannot be loaded (then every download fails).
const CurlApi* curlApi()
{
    static const CurlApi* api = []() -> const CurlApi* {
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        static CurlApi a{};
        if (!lib || !bind(lib, "curl_global_init", &a.globalInit) ||
            !bind(lib, "curl_easy_init", &a.easyInit) || !bind(lib, "curl_easy_setopt", &a.easySetopt) ||
            !bind(lib, "curl_easy_perform", &a.easyPerform) ||
            !bind(lib, "curl_easy_cleanup", &a.easyCleanup) ||
            !bind(lib, "curl_easy_strerror", &a.easyStrerror) ||
            !bind(lib, "curl_easy_escape", &a.easyEscape) || !bind(lib, "curl_free", &a.free)) {
            logLine(LogLevel::Error, "sim: libcurl cannot be loaded: %s",
                    lib ? "a function is missing" : dlerror());
            return nullptr;
        }
        a.globalInit(CURL_GLOBAL_DEFAULT);
        return &a;
    }();
    return api;
}

constexpr curl_off_t kMaxImage = 64 * 1024 * 1024;
// The download runs on the agent's command thread, which answers nothing
// meanwhile: a server that trickles is given up on after 10 seconds under the
// floor, so requests are soon answered again. The overall deadline bounds a
// slow but steady server, and is long enough for a whole 64 MiB image over a
// link of about 250 KB/s: a shorter one would fail honest updates over slow
// management links.
constexpr long kDownloadDeadlineSeconds = 300;
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 10;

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
int fetch(const std::string& url, const std::string& target, const char* protocols, curl_off_t* size,
          std::string* reason)
{
    const CurlApi* api = curlApi();
    if (!api) {
        *reason = "libcurl cannot be loaded";
        return E_DOWNLOAD;
    }
    // Created afresh: a link planted at the temporary name must not carry the
    // image (which the download server chooses) to a file outside the root.
    const std::string part = partPath(target);
    const int fd = createFresh(part);
    Sink sink{fd >= 0 ? fdopen(fd, "wb") : nullptr};
    if (!sink.file) {
        if (fd >= 0) close(fd);
        *reason = "cannot create the download file";
        return E_FILE;
    }
    CURL* curl = api->easyInit();
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl) {
        api->easySetopt(curl, CURLOPT_URL, url.c_str());
        api->easySetopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
        api->easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        api->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        api->easySetopt(curl, CURLOPT_MAXREDIRS, 5L);
        api->easySetopt(curl, CURLOPT_FAILONERROR, 1L);
        api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
        api->easySetopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        api->easySetopt(curl, CURLOPT_TIMEOUT, kDownloadDeadlineSeconds);
        api->easySetopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
        api->easySetopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        api->easySetopt(curl, CURLOPT_MAXFILESIZE_LARGE, kMaxImage);
        api->easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        api->easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        const char* ca = std::getenv("SSL_CERT_FILE");
        if (ca && *ca) api->easySetopt(curl, CURLOPT_CAINFO, ca);
        api->easySetopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
        api->easySetopt(curl, CURLOPT_WRITEDATA, &sink);
        rc = api->easyPerform(curl);
        api->easyCleanup(curl);
    }
    bool written = std::fclose(sink.file) == 0;
    int result = sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED ? E_IMAGE_SIZE
                 : rc != CURLE_OK || !written || sink.size == 0 ? E_DOWNLOAD
                                                                : 0;
    if (result == 0 && std::rename(part.c_str(), target.c_str()) != 0) result = E_FILE;
    if (result != 0) std::remove(part.c_str());
    *size = sink.size;
    *reason = sink.tooLarge    ? "image larger than 64 MiB"
              : rc != CURLE_OK ? api->easyStrerror(rc)
              : !written       ? "cannot write the download file"
              : sink.size == 0 ? "empty image"
              : result != 0    ? "cannot store the image"
                               : "";
    if (rc != CURLE_OK)
        logLine(LogLevel::Warn, "sim: download of %s failed: %s", maskUrlPasswords(url).c_str(),
                api->easyStrerror(rc));
    return result;
}

// The URL as the log shows it: without user information or query, which may
// carry credentials or a signed link's token.
std::string urlForLog(const std::string& url)
{
    std::string out = url.substr(0, url.find_first_of("?#"));
    size_t authority = out.find("://");
    authority = authority == std::string::npos ? 0 : authority + 3;
    size_t at = out.find('@', authority);
    if (at != std::string::npos && at < out.find('/', authority)) out.erase(authority, at + 1 - authority);
    if (out.size() < url.size() && url[out.size()] == '?') out += "?...";
    return out;
}

void logStep(int severity, const char* tag, const std::string& message)
{
    readModel([&](const State& s) { appendSystemLog(s, wallNow(s), severity, tag, message); });
}

// The fault check and the fetch happen before the call is journaled, so the
// journal line carries the download's result.
int download(const char* call, const char* target, const std::string& url, const char* protocols)
{
    int result = commandFault(call);
    std::string path = confinedTarget(target);
    std::string reason = result ? "fault " + std::to_string(result) : "";
    curl_off_t size = 0;
    logStep(5, "%FW-5-DOWNLOAD", "Firmware download started from " + urlForLog(url));
    if (result == 0) {
        if (path.empty()) {
            result = target ? E_PATH : E_NULL;
            reason = "target outside the device root";
        } else {
            result = fetch(url, path, protocols, &size, &reason);
        }
    }
    if (result == 0)
        logStep(5, "%FW-5-DOWNLOAD", "Firmware download finished, " + std::to_string(size) + " bytes");
    else
        logStep(3, "%FW-3-DOWNLOAD", "Firmware download failed: " + reason);
    SimCall c(call);
    c.arg("target", target).arg("url", maskUrlPasswords(url).c_str());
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

// CRC-32 (IEEE 802.3, reflected, as zlib and Python's zlib.crc32 compute it).
uint32_t crc32Of(const unsigned char* data, size_t size)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint32_t bigEndian32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

bool hexBytes(const std::string& hex, std::string* out)
{
    if (hex.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char two[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(two, &end, 16);
        if (end != two + 2) return false;
        out->push_back(char(v));
    }
    return true;
}

// The simulated image: a 112-byte header, then the payload (docs/simulator.md).
constexpr size_t kHeader = 112, kSigned = 48, kSignature = 64;

struct ImageCheck {
    int result = 0;
    std::string version;
    uint32_t crc = 0;
    std::string reason;
};

bool ed25519Verifies(const std::string& publicKey, const unsigned char* signature, const unsigned char* data,
                     size_t size)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()),
                                                publicKey.size());
    if (!key) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature, kSignature, data, size) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

ImageCheck checkImage(const std::string& image, const std::string& trustedKeyHex)
{
    ImageCheck out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    if (image.size() < kHeader || image.compare(0, 4, "TQFW") != 0 || bigEndian32(bytes + 4) != 1 ||
        bigEndian32(bytes + 8) != image.size() - kHeader) {
        out.result = E_IMAGE;
        out.reason = "not a firmware image";
        return out;
    }
    const char* version = reinterpret_cast<const char*>(bytes + 16);
    out.version.assign(version, strnlen(version, 32));
    // The version goes into the log and the state: letters, digits, '.', '-', '_'.
    bool plain = !out.version.empty();
    for (char ch : out.version)
        plain =
            plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_');
    if (!plain) {
        out.result = E_IMAGE;
        out.reason = "malformed version text";
        return out;
    }
    out.crc = crc32Of(bytes + kHeader, image.size() - kHeader);
    if (out.crc != bigEndian32(bytes + 12)) {
        out.result = E_IMAGE_CRC32;
        out.reason = "CRC32 error";
        return out;
    }
    std::string key;
    std::string signedPart = image.substr(0, kSigned) + image.substr(kHeader);
    if (!hexBytes(trustedKeyHex, &key) || key.size() != 32 ||
        !ed25519Verifies(key, bytes + kSigned, reinterpret_cast<const unsigned char*>(signedPart.data()),
                         signedPart.size())) {
        out.result = E_IMAGE_SIGNATURE;
        out.reason = key.size() == 32 ? "signature error" : "signature error (no trusted key installed)";
    }
    return out;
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
    const CurlApi* api = curlApi();
    char* escaped = api ? api->easyEscape(nullptr, file, 0) : nullptr;
    bool v6 = std::strchr(host, ':') != nullptr;
    std::string url = std::string("tftp://") + (v6 ? "[" : "") + host + (v6 ? "]" : "") + ":" +
                      std::to_string(port) + "/" + (escaped ? escaped : "");
    if (escaped) api->free(escaped);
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

// Checks the image, then records it (version, size, digests, time) in the
// partition; a rejected image leaves the partition as it was.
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
    if (size > uint64_t(kMaxImage)) return c.finish(E_IMAGE_SIZE);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != size) return c.finish(E_FILE);
    const State& now = c.st();
    ImageCheck check = checkImage(bytes, now.trustedKey);
    if (check.result != 0) {
        appendSystemLog(
            now, wallNow(now), 3, "%FW-3-IMAGE",
            "Firmware image rejected for partition " + std::to_string(partition) + ": " + check.reason);
        return c.finish(check.result);
    }
    appendSystemLog(now, wallNow(now), 5, "%FW-5-IMAGE",
                    "Firmware image " + check.version + " checked: CRC32 and signature valid");
    State& s = c.mut();
    Partition& part = s.partitions[partition];
    part.version = check.version;
    part.size = size;
    part.sha256 = digest;
    part.crc32 = check.crc;
    part.writtenAt = wallNow(s);
    appendSystemLog(s, wallNow(s), 5, "%FW-5-WRITE",
                    "Firmware image " + check.version + " written to partition " + std::to_string(partition));
    c.arg("size", int64_t(size)).arg("sha256", digest.c_str()).arg("version", check.version.c_str());
    return c.finish(0);
}

}  // extern "C"
