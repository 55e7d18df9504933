/*
 * Plays the server side for the transport tests: it runs a test's script on a thread, listens on a
 * loopback port, issues certificates and speaks the server half of WebSocket over plain TCP or
 * TLS. A script usually accepts a descriptor, wraps it with acceptTls if needed, hands both to a
 * PeerConn, answers the handshake and then exchanges frames. Failed setup of keys, certificates,
 * listeners or threads aborts the process, while a peer that stays silent or hangs up shows as a
 * false, empty or short result for the test to check.
 */
#include "tests/unit/transport_test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "linux/socket.h"

namespace transport_test {

namespace {

// Upper bound for the polling loops on plain sockets. It is checked between polls, so a loop can
// overrun it by one socket wait.
constexpr auto kPeerPatience = std::chrono::seconds(10);

// Adapts a std::function to the C thread entry signature. arg points at the function held by the
// TestThread, which must stay alive and in place until the thread is joined.
void* runFunction(void* arg)
{
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

EVP_PKEY* makeKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) std::abort();
    return key;
}

// value uses OpenSSL's configuration syntax, for example "critical,CA:TRUE".
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // "hash" and "keyid" are computed from the certificates given here: the first from the
    // subject's public key, the second from the issuer's key identifier.
    X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so ext still has to be freed here.
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) std::abort();
    X509_EXTENSION_free(ext);
}

struct CertSpec {
    const char* commonName;
    const char* subjectAltName;  // null for none
    bool isCa;
    // Negative values lie in the past: -10 and -9 days give a certificate that ran out nine days
    // ago.
    long notBeforeSeconds;  // relative to now
    long notAfterSeconds;
};

// Issues a certificate for key; self-signed when issuer is null.
X509* makeCert(EVP_PKEY* key, const CertSpec& spec, X509* issuer, EVP_PKEY* issuerKey)
{
    // Counts up over the whole process, so certificates from the same CA get different serial
    // numbers.
    static long serial = 1;
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterSeconds);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.commonName), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject name and public key must be set
    // before the issuer name and extensions are derived from them.
    X509* signer = issuer != nullptr ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    addExtension(cert, signer, NID_basic_constraints, spec.isCa ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (spec.isCa) {
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    if (issuer != nullptr) addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    if (spec.subjectAltName != nullptr) addExtension(cert, signer, NID_subject_alt_name, spec.subjectAltName);
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) std::abort();
    return cert;
}

}  // namespace

// ---------------------------------------------------------------- threads, sockets

TestThread::TestThread(std::function<void()> fn) : fn_(std::move(fn))
{
    // The thread gets the address of fn_, not a copy, so fn_ is initialized before the thread
    // starts.
    if (initThread(runFunction, &fn_, &handle_) != 0) std::abort();
}

TestThread::~TestThread()
{
    join();
}

void TestThread::join()
{
    // Makes a second call harmless: a test may join explicitly, and the destructor then joins
    // again.
    if (joined_) return;
    waitForThreadExit(handle_);
    joined_ = true;
}

Listener::Listener()
{
    // Port 0 lets the kernel pick a free port, which is read back below for the client's URL.
    fd_ = listenSocket("127.0.0.1", 0);
    if (fd_ == -1) std::abort();
    port_ = socketLocalPort(fd_);
}

Listener::~Listener()
{
    closeSocket(fd_);
}

int Listener::accept()
{
    // Wait a bounded time, so a test whose client never connects fails
    // instead of hanging in its server thread.
    const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
    while (waitSocketReadable(fd_) != 1) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    // A listening socket turns readable once a connection is pending, so this call has one to
    // take.
    return acceptSocket(fd_);
}

// The count includes the descriptor the iteration itself holds on the directory. Each call adds
// the same one, so two counts can be compared for leaks.
int openDescriptorCount()
{
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------- certificates

TestPki::TestPki()
{
    const long day = 24 * 3600;
    caKey_ = makeKey();
    caCert_ = makeCert(caKey_, {"Test CA", nullptr, true, -day, 30 * day}, nullptr, nullptr);
    // The four server certificates share this key, so serverContext can pair any of them with it.
    serverKey_ = makeKey();
    const char* goodNames = "DNS:localhost,IP:127.0.0.1";
    certs_[int(CertKind::Good)] =
        makeCert(serverKey_, {"localhost", goodNames, false, -day, 30 * day}, caCert_, caKey_);
    // Same names and dates as the good one but signed with its own key, so only the chain to the
    // test CA is missing.
    certs_[int(CertKind::SelfSigned)] =
        makeCert(serverKey_, {"localhost", goodNames, false, -day, 30 * day}, nullptr, nullptr);
    certs_[int(CertKind::Expired)] =
        makeCert(serverKey_, {"localhost", goodNames, false, -10 * day, -9 * day}, caCert_, caKey_);
    certs_[int(CertKind::WrongHost)] =
        makeCert(serverKey_, {"other.test", "DNS:other.test", false, -day, 30 * day}, caCert_, caKey_);

    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/tarq-pki-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    caFile_ = std::string(dir) + "/ca.pem";
    FILE* f = std::fopen(caFile_.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, caCert_) != 1) std::abort();
    std::fclose(f);

    // The old value is copied before setenv below, which may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv("SSL_CERT_FILE")) {
        hadCertFile_ = true;
        oldCertFile_ = old;
    }
    // OpenSSL consults this variable when it loads the default verify paths, so the test CA is
    // trusted only by client contexts that load them after this point.
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
}

TestPki::~TestPki()
{
    if (hadCertFile_) {
        setenv("SSL_CERT_FILE", oldCertFile_.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
    std::error_code ignored;
    // Removes the whole temporary directory; the error_code overload keeps a failed removal from
    // throwing out of the destructor.
    std::filesystem::remove_all(std::filesystem::path(caFile_).parent_path(), ignored);
    for (X509* cert : certs_)
        X509_free(cert);
    X509_free(caCert_);
    EVP_PKEY_free(serverKey_);
    EVP_PKEY_free(caKey_);
}

// The caller frees the returned context. It holds its own references to the certificate and key.
SSL_CTX* TestPki::serverContext(CertKind kind) const
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, certs_[int(kind)]) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, serverKey_) != 1) {
        std::abort();
    }
    // add1 takes an extra reference, so the destructor's X509_free of caCert_ stays balanced.
    if (kind == CertKind::Good) SSL_CTX_add1_chain_cert(ctx, caCert_);
    return ctx;
}

SSL* acceptTls(SSL_CTX* ctx, int fd)
{
    if (fd == -1) return nullptr;
    setSocketTimeouts(fd, 10000);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        // SSL_set_fd does not hand over the descriptor, so it stays open here and is left to the
        // caller, normally through PeerConn.
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// ---------------------------------------------------------------- peer

PeerConn::~PeerConn()
{
    if (ssl_ != nullptr) {
        // Sends the TLS close alert while the descriptor is still open, without waiting for the
        // peer's own.
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    closeSocket(fd_);
}

// Returns 0 for end of stream, error and timeout alike. Fewer than n bytes is normal, so callers
// loop.
int PeerConn::readSome(unsigned char* buf, size_t n)
{
    if (fd_ == -1) return 0;
    if (ssl_ != nullptr) {
        const int got = SSL_read(ssl_, buf, int(n));
        return got > 0 ? got : 0;
    }
    // Byte by byte through the client's own primitives, tolerating a receive
    // wait that a test has shortened.
    const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
    while (waitSocketReadable(fd_) != 1) {
        if (std::chrono::steady_clock::now() > deadline) return 0;
    }
    return readSocket(fd_, buf, 1) == 1 ? 1 : 0;
}

// Zero bytes succeed without touching the connection, which readClientFrame relies on for a header
// with no further bytes.
bool PeerConn::readExact(void* buf, size_t n)
{
    auto* bytes = static_cast<unsigned char*>(buf);
    for (size_t done = 0; done < n;) {
        const int got = readSome(bytes + done, n - done);
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// A failed read gives an empty string, so callers compare the size with what they asked for.
std::string PeerConn::readExact(size_t n)
{
    std::string out(n, '\0');
    if (!readExact(out.data(), n)) return std::string();
    return out;
}

bool PeerConn::writeAll(const void* buf, size_t n)
{
    if (ssl_ == nullptr) return writeSocket(fd_, buf, n) == ssize_t(n);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    for (size_t done = 0; done < n;) {
        const int put = SSL_write(ssl_, bytes + done, int(n - done));
        if (put <= 0) return false;
        done += size_t(put);
    }
    return true;
}

// Reads single bytes so that nothing after end is consumed: frames sent right behind the handshake
// stay for the next read. If the stream stops first, the partial text is returned.
std::string PeerConn::readUntil(const std::string& end)
{
    std::string data;
    unsigned char c;
    // The size test comes first because the subtraction would wrap around on shorter data.
    while (data.size() < end.size() || data.compare(data.size() - end.size(), end.size(), end) != 0) {
        if (readSome(&c, 1) != 1) break;
        data.push_back(char(c));
    }
    return data;
}

// Discards whatever still arrives. A read error counts as the end too, and so does a connection
// that was never accepted.
bool PeerConn::waitForEof()
{
    if (fd_ == -1) return true;
    unsigned char buf[256];
    const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ssl_ != nullptr) {
            if (SSL_read(ssl_, buf, sizeof buf) <= 0) return true;
            continue;
        }
        if (waitSocketReadable(fd_) != 1) continue;
        if (readSocket(fd_, buf, 1) != 1) return true;
    }
    return false;
}

// ---------------------------------------------------------------- WebSocket server side

std::string acceptFor(const std::string& key)
{
    // RFC 6455 appends its fixed GUID to the key's base64 text, not to the decoded bytes. The
    // 20-byte SHA-1 digest then encodes to 28 characters.
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr);
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, int(digestLength));
    return std::string(reinterpret_cast<char*>(encoded), size_t(n));
}

std::string answerHandshake(PeerConn& peer)
{
    const std::string request = peer.readUntil("\r\n\r\n");
    const std::string marker = "Sec-WebSocket-Key: ";
    const size_t at = request.find(marker);
    // 24 characters is the base64 length of a 16-byte key.
    const std::string key = at == std::string::npos ? "" : request.substr(at + marker.size(), 24);
    peer.writeAll(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Protocol: tarq-protocol\r\nSec-WebSocket-Accept: " +
        acceptFor(key) + "\r\n\r\n");
    return request;
}

std::string serverFrame(unsigned char first, const std::string& payload, bool mask, bool longForm64)
{
    std::string frame(1, char(first));
    const unsigned char maskBit = mask ? 0x80 : 0;
    const uint64_t n = payload.size();
    // The shortest form that fits, unless longForm64 forces eight length bytes: 5 is stored
    // directly, and 300 becomes 126, 0x01, 0x2C.
    if (n <= 125 && !longForm64) {
        frame.push_back(char(maskBit | n));
    } else if (n <= 0xFFFF && !longForm64) {
        frame.push_back(char(maskBit | 126));
        frame.push_back(char(n >> 8));
        frame.push_back(char(n));
    } else {
        frame.push_back(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char(n >> shift));
    }
    if (!mask) return frame + payload;
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(key), 4);
    // The key repeats every four bytes: 'b' (0x62) at index 0 goes out as 0x62 ^ 0x12 = 0x70.
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(char(payload[i] ^ key[i % 4]));
    return frame;
}

ClientFrame readClientFrame(PeerConn& peer)
{
    ClientFrame f;
    unsigned char base[2];
    if (!peer.readExact(base, 2)) return f;
    f.first = base[0];
    f.masked = (base[1] & 0x80) != 0;
    const unsigned len7 = base[1] & 0x7F;
    // A second byte of 0xFE means masked with length code 126: two length bytes and four key bytes
    // follow, for a headerSize of 8.
    const size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // Room for the longest case, eight length bytes plus the four-byte mask key.
    unsigned char ext[12];
    const size_t extBytes = lengthBytes + (f.masked ? 4 : 0);
    if (!peer.readExact(ext, extBytes)) return f;
    uint64_t length = len7;
    if (lengthBytes > 0) {
        length = 0;
        for (size_t i = 0; i < lengthBytes; ++i)
            length = (length << 8) | ext[i];
    }
    f.headerSize = 2 + extBytes;
    f.payload = peer.readExact(size_t(length));
    // Catches a payload that broke off, since readExact then returns an empty string; a declared
    // length of 0 passes.
    if (f.payload.size() != length) return f;
    if (f.masked) {
        // The mask key sits right behind the length bytes in ext.
        for (size_t i = 0; i < f.payload.size(); ++i)
            f.payload[i] = char(f.payload[i] ^ ext[lengthBytes + i % 4]);
    }
    f.ok = true;
    return f;
}

}  // namespace transport_test
