// Restart and firmware update. Both answer first and work afterwards: the
// work ends in a restart that cuts the connection, and nothing is reported
// after the answer. Firmware commands run as programs with separate
// arguments, so no text of a request ever reaches a shell.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/handlers.h"
#include "app/param_errors.h"
#include "app/replies.h"
#include "app/rpc_errors.h"
#include "linux/platform_api.h"
#include "linux/socket.h"
#include "linux/url_mask.h"
#include "platform/device.h"
#include "platform/platform.h"

namespace {

constexpr const char* DOWNLOAD_TARGET = "/tmp/tmp_vmlinux.bix";
// Where a download in progress keeps the image until it is complete.
constexpr const char* PARTIAL_DOWNLOAD = "/tmp/tmp_vmlinux.bix.part";
// Relative to the working directory, as the firmware's own tools expect it.
constexpr const char* SECOND_COPY = "tmp/test.bix";
constexpr size_t HOST_SIZE = 256;  // host text, terminator included

enum class Scheme { Tftp, Web };

struct FirmwareSource {
    Scheme scheme;
    std::string host;  // TFTP only
    std::string file;  // TFTP only
};

bool startsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// The host of an http(s) URL: the authority (up to the first '/', '?' or
// '#'), without user information and port. Checked like a server URL's host,
// so that no text that is no host reaches the download's resolver.
bool webHostUsable(const char* rest)
{
    std::string_view authority(rest, std::strcspn(rest, "/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
    const size_t close = authority.front() == '[' ? authority.find(']') : std::string_view::npos;
    const size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
    if (colon != std::string_view::npos) {
        if (parsePortText(authority.substr(colon + 1)) < 0) return false;
        authority = authority.substr(0, colon);
    }
    return urlHostKind(authority) != HostKind::Invalid;
}

// The scheme must open the URL: found anywhere in the text, "http://" inside
// another scheme's URL ("file:///x?http://") would send that URL to the
// download unchanged. false for a URL the switch cannot fetch.
bool classifyUrl(const char* url, FirmwareSource* out)
{
    if (startsWithNoCase(url, "tftp://")) {
        const char* rest = url + 7;
        const char* slash = std::strrchr(rest, '/');
        if (!slash || slash[1] == '\0') return false;
        size_t hostLength = size_t(slash - rest);
        if (hostLength == 0 || hostLength >= HOST_SIZE) return false;
        out->scheme = Scheme::Tftp;
        out->host.assign(rest, hostLength);
        out->file = slash + 1;
        // An IPv6 literal may come in brackets, as in any URL; the download
        // takes it bare.
        if (urlHostKind(out->host) == HostKind::Ipv6) out->host = out->host.substr(1, out->host.size() - 2);
        // A path with directories leaves a '/' in the host, which no address passes.
        return sal_util_ipv4StrValidate_ret(out->host.c_str(), 1) == 1 ||
               sal_util_ipv6StrValidate_ret(out->host.c_str(), 1) == 1;
    }
    const size_t scheme = startsWithNoCase(url, "http://") ? 7 : startsWithNoCase(url, "https://") ? 8 : 0;
    if (scheme == 0 || url[scheme] == '\0' || !webHostUsable(url + scheme)) return false;
    out->scheme = Scheme::Web;
    return true;
}

void runCommand(std::initializer_list<const char*> words, bool background = false)
{
    const char* argv[8] = {};
    size_t n = 0;
    for (const char* w : words)
        if (n + 1 < std::size(argv)) argv[n++] = w;
    runFirmwareCommand(argv, background);
}

void recoverApplication()
{
    runCommand({"handler", "-r", "application"}, true);
}

void storeTimestamp(uint32_t partition)
{
    char key[32];
    std::snprintf(key, sizeof key, "part%utimestamp", unsigned(partition));
    char now[32] = {};
    sal_vondo_curtimestrT2_get(now);
    now[sizeof now - 1] = '\0';
    sal_sys_sysinfoVar_set(key, now);
}

// Download, then the other partition, then the current one, then restart. A
// failed first write leaves both partitions as they were; a failed second
// write leaves the new image in the other partition only.
void installFirmware(const FirmwareSource& source, const char* url)
{
    const std::string shown = maskUrlPasswords(url);
    logLine(LogLevel::Info, "Firmware update from %s", shown.c_str());
    runCommand({"rm", DOWNLOAD_TARGET});
    int ret = source.scheme == Scheme::Tftp
                  ? sal_tftp_fwImage_download(DOWNLOAD_TARGET, source.file.c_str(), source.host.c_str())
                  : sal_wget_fwImage_download(DOWNLOAD_TARGET, url);
    if (ret != 0) {
        logLine(LogLevel::Warn, "Firmware update from %s failed: the download failed (%d)", shown.c_str(),
                ret);
        sal_sys_fwImageSaveMem_gen(DOWNLOAD_TARGET);
        recoverApplication();
        sal_sys_fwImageLock_give();
        return;
    }
    sal_sys_fwImageLock_give();
    uint32_t current = 0;
    // Without the selected partition the image could overwrite the one the
    // switch runs from first; leave both alone.
    if (sal_sys_dualImageCurrSel_get(&current) != 0 || current > 1) {
        logLine(LogLevel::Warn, "Firmware update from %s failed: the selected partition cannot be read",
                shown.c_str());
        recoverApplication();
        return;
    }
    runCommand({"cp", DOWNLOAD_TARGET, SECOND_COPY});

    const uint32_t other = current == 0 ? 1 : 0;
    if ((ret = sal_sys_fwImage_write(DOWNLOAD_TARGET, other)) != 0) {
        logLine(LogLevel::Warn, "Firmware update from %s failed: partition %u not written (%d)",
                shown.c_str(), unsigned(other), ret);
        runCommand({"rm", SECOND_COPY});
        recoverApplication();
        return;
    }
    storeTimestamp(other);

    ret = sal_sys_fwImage_write(SECOND_COPY, current);
    runCommand({"rm", SECOND_COPY});
    if (ret != 0) {
        logLine(LogLevel::Warn,
                "Firmware update from %s: partition %u not written (%d); partition %u holds the image",
                shown.c_str(), unsigned(current), ret, unsigned(other));
        recoverApplication();
        return;
    }
    storeTimestamp(current);
    logLine(LogLevel::Info, "Firmware update from %s written; restarting", shown.c_str());
    osSleep(2);
    runCommand({"reboot"});
}

}  // namespace

void removeFirmwareLeftovers()
{
    std::remove(devicePath(PARTIAL_DOWNLOAD).c_str());
    std::remove(SECOND_COPY);
}

void dxResetDeviceHandler(cJSON* request)
{
    if (!checkCommonParams(request)) return;
    sendDeviceIdReply(request);
    logLine(LogLevel::Info, "Restarting the device on request");
    runCommand({"handler", "-f", "reboot"}, true);
}

void dxUpdateFirmwareHandler(cJSON* request)
{
    const cJSON* params = checkCommonParams(request);
    if (!params) return;
    const char* url = getJsonStringValueForKey(params, "url");
    FirmwareSource source;
    if (!url) return sendError(request, paramError("url: missing or not a text"));
    if (!classifyUrl(url, &source))
        return sendError(request,
                         paramError("url: not an http://, https:// or tftp:// URL the switch can fetch"));
    sendDeviceIdReply(request);
    installFirmware(source, url);
}
