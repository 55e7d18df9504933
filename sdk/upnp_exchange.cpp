/*
 * Performs one HTTP/1.1 request on a fresh socket and hands back the status, the decoded body and
 * the local address of the connection. upnpExchange splits the URL, connects, writes a GET or a
 * SOAP POST and collects bytes until complete() sees a full Content-Length body or the peer
 * closes; parseResponse then checks and decodes what arrived. The connect, the write and each read
 * get the same absolute deadline, so they share one time budget. No state outlives a call.
 */
#include "sdk/upnp_exchange.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/socket.h"

namespace {

bool startsNoCase(std::string_view text, std::string_view prefix)
{
    // The length test must come first: a string_view has no terminator to stop strncasecmp at the
    // end of a short text.
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The value of a header in head (the lines after the status line), or empty.
std::string_view headerValue(std::string_view head, std::string_view name)
{
    // Starting at the first line break skips the status line. The last header has no line break of
    // its own, since callers cut head before the blank line.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
        // Requiring the colon right after the name keeps a longer header that begins with the same
        // letters from matching.
        if (startsNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            return value;
        }
        at = end;
    }
    return {};
}

// Decodes a chunked body; false when it is malformed or unfinished.
bool dechunk(std::string_view in, std::string* out)
{
    out->clear();
    for (;;) {
        const size_t lineEnd = in.find("\r\n");
        if (lineEnd == std::string_view::npos) return false;
        char* end = nullptr;
        const std::string sizeText(in.substr(0, lineEnd));
        // Parsing stops at the first character that is no hex digit, so a chunk extension after
        // the size is ignored. For "4\r\nabcd\r\n0\r\n" the first pass appends "abcd" and the
        // second reads size 0 and ends; trailers after it are not looked at.
        const unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
        if (end == sizeText.c_str()) return false;
        in.remove_prefix(lineEnd + 2);
        if (size == 0) return true;
        if (size > in.size()) return false;
        out->append(in.substr(0, size));
        in.remove_prefix(size);
        if (in.substr(0, 2) != "\r\n") return false;
        in.remove_prefix(2);
    }
}

// True once raw holds a whole answer that says how long it is; the rest are
// complete only when the gateway closes the connection.
bool complete(const std::string& raw)
{
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const std::string_view length = headerValue(std::string_view(raw).substr(0, headEnd), "Content-Length");
    if (length.empty()) return false;
    // With the blank line found at offset 40 and a Content-Length of 10, the answer is whole from
    // 54 bytes on.
    return raw.size() - headEnd - 4 >= std::strtoull(std::string(length).c_str(), nullptr, 10);
}

bool parseResponse(const std::string& raw, UpnpResponse* out)
{
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos || !startsNoCase(raw, "HTTP/1.")) return false;
    const std::string_view head = std::string_view(raw).substr(0, headEnd);
    const size_t space = head.find(' ');
    if (space == std::string_view::npos) return false;
    // head is a prefix of raw, so the offset fits both; atoi reads from raw because that one is
    // terminated.
    const int status = std::atoi(raw.c_str() + space + 1);
    std::string_view body = std::string_view(raw).substr(headEnd + 4);
    if (startsNoCase(headerValue(head, "Transfer-Encoding"), "chunked")) {
        if (!dechunk(body, &out->body)) return false;
    } else {
        const std::string_view length = headerValue(head, "Content-Length");
        if (!length.empty()) {
            const unsigned long long n = std::strtoull(std::string(length).c_str(), nullptr, 10);
            // A connection closed early leaves fewer bytes than announced, which is a failure;
            // bytes beyond the announced length are cut off.
            if (n > body.size()) return false;
            body = body.substr(0, size_t(n));
        }
        out->body.assign(body);
    }
    // Set last, so a rejected answer leaves the caller's status untouched, although the body may
    // already hold decoded chunks.
    out->status = status;
    return true;
}

}  // namespace

bool splitHttpUrl(std::string_view url, std::string* host, int* port, std::string* path)
{
    if (!startsNoCase(url, "http://")) return false;
    url.remove_prefix(7);
    const size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    *path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    *port = 80;
    size_t colon = authority.rfind(':');
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        *host = std::string(authority.substr(1, close - 1));
        // In a bracketed IPv6 address the last colon may belong to the address, so only one
        // directly after the bracket starts a port: "[::1]:5000" gives port 5000, "[::1]" keeps
        // 80.
        colon =
            close + 1 < authority.size() && authority[close + 1] == ':' ? close + 1 : std::string_view::npos;
    } else {
        *host = std::string(authority.substr(0, colon));
    }
    if (colon != std::string_view::npos) {
        const int value = parsePortText(authority.substr(colon + 1));
        if (value < 0) return false;
        *port = value;
    }
    // The path is copied into the request line, where a space or line break would end it early.
    return !host->empty() && path->find_first_of("\r\n ") == std::string::npos;
}

bool upnpExchange(std::string_view url, std::string_view soapAction, std::string_view body,
                  int64_t deadlineNs, UpnpResponse* out)
{
    std::string host, path;
    int port = 0;
    if (!splitHttpUrl(url, &host, &port, &path)) return false;
    const int fd = connectSocketBefore(host.c_str(), port, deadlineNs);
    if (fd < 0) return false;
    socketLocalAddress(fd, out->localAddress, sizeof out->localAddress);

    // splitHttpUrl has removed the brackets and the port, so a colon left in host means IPv6, and
    // the Host header needs the brackets back.
    const bool ipv6 = host.find(':') != std::string::npos;
    std::string request = std::string(soapAction.empty() ? "GET " : "POST ") + path +
                          " HTTP/1.1\r\nHost: " + (ipv6 ? "[" + host + "]" : host) + ":" +
                          std::to_string(port) + "\r\nConnection: close\r\n";
    if (!soapAction.empty()) {
        request += "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"";
        request.append(soapAction);
        request += "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n";
    request.append(body);

    std::string raw;
    bool closed = false;
    if (writeSocketBefore(fd, request.data(), request.size(), deadlineNs) == ssize_t(request.size())) {
        char buf[4096];
        while (!complete(raw)) {
            const ssize_t n = readSocketBefore(fd, buf, sizeof buf, deadlineNs);
            if (n == 0) closed = true;
            // The sign is tested before the cast to size_t. Leaving on the size bound keeps closed
            // false, so the oversized answer is refused below.
            if (n <= 0 || raw.size() + size_t(n) > kUpnpMaxResponseBytes) break;
            raw.append(buf, size_t(n));
        }
    }
    closeSocket(fd);
    // An answer without Content-Length, such as a chunked one, counts only if the peer closed the
    // connection; a timeout or read error does not end it validly.
    return (closed || complete(raw)) && parseResponse(raw, out);
}
