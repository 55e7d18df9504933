#include "linux/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "linux/log.h"
#include "linux/platform_api.h"
#include "linux/socket.h"

namespace {

// Largest piece handed to one SSL_read / SSL_write (they take an int).
int chunkOf(size_t remaining)
{
    return remaining > size_t(INT_MAX) ? INT_MAX : int(remaining);
}

bool isIpLiteral(const char* host)
{
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Keeps the first resumable session for every later connection. A saved
// session that can no longer be resumed (OpenSSL marks one after a fatal
// error on a connection that used it) would make every later handshake a full
// one, so it gives way to the current connection's session.
void keepSession(SslSocket* s)
{
    SSL_SESSION* current = SSL_get0_session(s->ssl);
    if (current == nullptr || !SSL_SESSION_is_resumable(current)) return;
    if (s->session != nullptr && SSL_SESSION_is_resumable(s->session)) return;
    SSL_SESSION_free(s->session);
    s->session = SSL_get1_session(s->ssl);
}

void reportHandshakeFailure(SSL* ssl, const char* host)
{
    const long verify = SSL_get_verify_result(ssl);
    const unsigned long err = ERR_peek_last_error();
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    logLine(LogLevel::Frames, "TLS handshake with %s failed: %s (verify %ld: %s)", host,
            err != 0 ? text : "connection ended", verify, X509_verify_cert_error_string(verify));
    if (verify != X509_V_OK)
        setConnectFailure("TLS certificate verification failed: %s", X509_verify_cert_error_string(verify));
    else if (err != 0)
        setConnectFailure("TLS handshake failed: %s",
                          ERR_reason_error_string(err) ? ERR_reason_error_string(err) : text);
    else
        setConnectFailure("TLS handshake failed: connection ended");
}

// Name checks and SNI. An IP literal is checked against the certificate's IP
// addresses and is not sent as SNI, which carries host names only.
bool expectHost(SSL* ssl, const char* host)
{
    if (host == nullptr || *host == '\0') return false;
    if (!isIpLiteral(host) && SSL_set_tlsext_host_name(ssl, host) != 1) return false;
    return SSL_set1_host(ssl, host) == 1;
}

time_t (*certificateClock)() = nullptr;

// ---- The device certificate ----------------------------------------------------

std::string deviceChainPath;
std::string deviceKeyPath;
// A certificate chain or key file is a few KiB; more is no credential.
constexpr size_t kCredentialFileMax = 64 * 1024;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct DeviceCredentials {
    X509Ptr leaf;
    std::vector<X509Ptr> chain;  // the issuers that follow it
    std::unique_ptr<EVP_PKEY, KeyFree> key;
};

enum class Loaded { None, Ready, Unusable };

// The file whole; false with why set when it cannot be read, is not a
// regular file, is too large or (secret) may be read by others.
bool readCredentialFile(const std::string& path, bool secret, std::string* text, std::string* why)
{
    // Non-blocking: a FIFO planted there must not hold the connect loop.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && size_t(info.st_size) <= kCredentialFileMax;
    if (!ok) *why = path + " is not a regular file of at most 64 KiB";
    if (ok && secret && (info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        *why = path + " may be read by others than its owner (mode " + mode + "): the key is not used";
        ok = false;
    }
    if (ok) {
        text->resize(size_t(info.st_size));
        size_t used = 0;
        ssize_t n = 0;
        while (used < text->size() && (n = read(fd, text->data() + used, text->size() - used)) > 0)
            used += size_t(n);
        text->resize(used);
    }
    close(fd);
    return ok;
}

std::string openSslReason(const char* what)
{
    const unsigned long err = ERR_peek_last_error();
    const char* reason = err ? ERR_reason_error_string(err) : nullptr;
    return std::string(what) + (reason ? std::string(": ") + reason : std::string());
}

int noPassphrase(char*, int, int, void*)
{
    return 0;  // an encrypted key cannot be opened unattended
}

bool fileExists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Loads and checks the pair on the switch's clock now.
Loaded loadDeviceCredentials(const std::string& chainPath, const std::string& keyPath, time_t now,
                             DeviceCredentials* out, std::string* why)
{
    if (chainPath.empty()) return Loaded::None;
    const bool haveChain = fileExists(chainPath), haveKey = fileExists(keyPath);
    if (!haveChain && !haveKey) return Loaded::None;
    if (!haveChain || !haveKey) {
        *why = "device certificate " + (haveChain ? keyPath : chainPath) + " is missing; " +
               (haveChain ? chainPath : keyPath) + " is not used alone";
        return Loaded::Unusable;
    }
    std::string chainText, keyText;
    if (!readCredentialFile(chainPath, false, &chainText, why) ||
        !readCredentialFile(keyPath, true, &keyText, why))
        return Loaded::Unusable;
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> chainBio(BIO_new_mem_buf(chainText.data(), int(chainText.size())));
    out->leaf.reset(PEM_read_bio_X509(chainBio.get(), nullptr, noPassphrase, nullptr));
    if (!out->leaf) {
        *why = openSslReason(("device certificate " + chainPath + " holds no PEM certificate").c_str());
        return Loaded::Unusable;
    }
    while (X509* next = PEM_read_bio_X509(chainBio.get(), nullptr, noPassphrase, nullptr))
        out->chain.emplace_back(next);
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyText.data(), int(keyText.size())));
    out->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!out->key) {
        *why = openSslReason(("device key " + keyPath + " holds no unencrypted PEM key").c_str());
        return Loaded::Unusable;
    }
    if (X509_check_private_key(out->leaf.get(), out->key.get()) != 1) {
        *why = "device key " + keyPath + " does not match the certificate " + chainPath;
        return Loaded::Unusable;
    }
    char stamp[kTimeStampSize];
    if (X509_cmp_time(X509_get0_notAfter(out->leaf.get()), &now) < 0) {
        *why = "device certificate " + chainPath + " has expired on the switch's clock (now ";
        formatTimeStampAt(now, stamp);
        *why += std::string(stamp) + ")";
        return Loaded::Unusable;
    }
    if (X509_cmp_time(X509_get0_notBefore(out->leaf.get()), &now) > 0) {
        formatTimeStampAt(now, stamp);
        *why =
            "device certificate " + chainPath + " is not yet valid on the switch's clock (now " + stamp + ")";
        return Loaded::Unusable;
    }
    return Loaded::Ready;
}

// Presents the pair on ssl; false (why set) when they cannot be used.
bool presentCredentials(SSL* ssl, DeviceCredentials* credentials, std::string* why)
{
    bool ok = SSL_use_certificate(ssl, credentials->leaf.get()) == 1 &&
              SSL_use_PrivateKey(ssl, credentials->key.get()) == 1;
    for (auto& issuer : credentials->chain)
        ok = ok && SSL_add1_chain_cert(ssl, issuer.get()) == 1;
    if (!ok) *why = openSslReason("the device certificate cannot be used");
    return ok;
}

// Runs when the service asks for a client certificate.
int noteCertificateRequest(SSL*, void* record)
{
    static_cast<SslSocket*>(record)->certificateRequested = true;
    return 1;
}

}  // namespace

void setDeviceCertificateFiles(const std::string& chainPath, const std::string& keyPath)
{
    deviceChainPath = chainPath;
    deviceKeyPath = keyPath;
}

std::string describeDeviceCertificate(const std::string& chainPath, const std::string& keyPath, time_t now)
{
    DeviceCredentials credentials;
    std::string why;
    switch (loadDeviceCredentials(chainPath, keyPath, now, &credentials, &why)) {
        case Loaded::None:
            return "none";
        case Loaded::Unusable:
            if (!credentials.leaf) return "unusable: " + why;
            break;
        case Loaded::Ready:
            break;
    }
    std::string subject;
    if (BIO* out = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(out, X509_get_subject_name(credentials.leaf.get()), 0, XN_FLAG_RFC2253);
        char* text = nullptr;
        const long length = BIO_get_mem_data(out, &text);
        subject.assign(text, size_t(length > 0 ? length : 0));
        BIO_free(out);
    }
    int days = 0, seconds = 0;
    ASN1_TIME* nowAsn1 = ASN1_TIME_set(nullptr, now);
    ASN1_TIME_diff(&days, &seconds, nowAsn1, X509_get0_notAfter(credentials.leaf.get()));
    ASN1_TIME_free(nowAsn1);
    struct tm end {};
    ASN1_TIME_to_tm(X509_get0_notAfter(credentials.leaf.get()), &end);
    char until[32];
    std::strftime(until, sizeof until, "%Y-%m-%dT%H:%M:%SZ", &end);
    const bool over = days < 0 || (days == 0 && seconds < 0);
    std::string text =
        subject + ", " +
        (over ? "expired " + std::to_string(-days) + " days ago" : std::to_string(days) + " days left") +
        " (until " + until + ")";
    if (!why.empty()) text += "; unusable: " + why;
    return text;
}

void setCertificateClock(time_t (*now)())
{
    certificateClock = now;
}

void initSslSocket(SslSocket* s)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
    s->ctx = SSL_CTX_new(TLS_client_method());
    TARQ_FATAL_ASSERT(s->ctx != nullptr);
    SSL_CTX_set_mode(s->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With automatic retry, an SSL_read that meets a non-data record (a TLS 1.3
    // session ticket, a key update) blocks on the socket for the next record
    // while holding `lock`, which stalls every writer and escapes the receive
    // wait. Without it the read returns WANT_READ and the reader waits on the
    // socket outside the lock.
    SSL_CTX_clear_mode(s->ctx, SSL_MODE_AUTO_RETRY);
    // A closer on another thread wakes the reader with end-of-file before it
    // sends its close frame and close notification. Taken as a TLS error, that
    // end-of-file would poison the connection and both would be lost (the
    // server sees an abnormal closure). Treated as the end of the stream it
    // loses nothing: frames carry their own lengths, so a cut-off frame is
    // still a short read and a failed connection.
    SSL_CTX_set_options(s->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(s->ctx);
    initMutex(&s->lock);
    s->ssl = nullptr;
    s->session = nullptr;
    s->fd = -1;
    std::memset(s->certificateDigest, 0, sizeof s->certificateDigest);
    s->refusal[0] = '\0';
    s->certificateRequested = s->certificatePresented = false;
}

void deleteSslSocket(SslSocket* s)
{
    if (s->ctx == nullptr) return;
    if (s->ssl != nullptr) SSL_free(s->ssl);  // never closed: drop without a close notification
    s->ssl = nullptr;
    s->fd = -1;
    deleteMutex(&s->lock);
    SSL_SESSION_free(s->session);
    s->session = nullptr;
    SSL_CTX_free(s->ctx);
    s->ctx = nullptr;
}

int connectSslSocket(SslSocket* s, int fd, const char* host)
{
    MutexGuard guard(&s->lock);
    SSL* ssl = SSL_new(s->ctx);
    TARQ_FATAL_ASSERT(ssl != nullptr);
    TARQ_FATAL_ASSERT(SSL_set_fd(ssl, fd) == 1);
    // A record's header and body in one read instead of two.
    SSL_set_read_ahead(ssl, 1);
    s->refusal[0] = '\0';
    const time_t now = certificateClock ? certificateClock() : std::time(nullptr);

    DeviceCredentials credentials;
    std::string why;
    const Loaded loaded = loadDeviceCredentials(deviceChainPath, deviceKeyPath, now, &credentials, &why);
    bool ok =
        loaded != Loaded::Unusable && (loaded == Loaded::None || presentCredentials(ssl, &credentials, &why));
    if (!ok) {
        setConnectFailure("%s", why.c_str());
        SSL_free(ssl);
        return 0;
    }
    // A session made with another certificate (or none) would resume the
    // identity the service knew before: a renewed certificate starts afresh.
    unsigned char digest[32] = {};
    unsigned int digestLength = 0;
    if (credentials.leaf) X509_digest(credentials.leaf.get(), EVP_sha256(), digest, &digestLength);
    if (std::memcmp(digest, s->certificateDigest, sizeof digest) != 0) {
        SSL_SESSION_free(s->session);
        s->session = nullptr;
        std::memcpy(s->certificateDigest, digest, sizeof digest);
    }
    if (s->session != nullptr) TARQ_FATAL_ASSERT(SSL_set_session(ssl, s->session) == 1);
    if (certificateClock) X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl), now);
    s->certificateRequested = false;
    s->certificatePresented = loaded == Loaded::Ready;
    SSL_set_cert_cb(ssl, noteCertificateRequest, s);

    ERR_clear_error();
    ok = expectHost(ssl, host);
    if (!ok) setConnectFailure("TLS set-up failed for host %s", host ? host : "");
    if (ok) {
        // A server that accepts TCP and then says nothing must not hold the
        // connect loop (and the exclusive connection lock) for ever; the
        // time-outs stay for the connection's reads and writes.
        setSocketTimeouts(fd, receiveWaitMs());
        ok = SSL_connect(ssl) == 1;
        if (!ok) reportHandshakeFailure(ssl, host ? host : "");
    }
    if (!ok) {
        SSL_free(ssl);
        return 0;
    }
    s->ssl = ssl;
    s->fd = fd;
    return 1;
}

void closeSslSocket(SslSocket* s)
{
    if (s->ctx == nullptr) return;
    MutexGuard guard(&s->lock);
    if (s->fd == -1) return;
    keepSession(s);
    ERR_clear_error();
    SSL_shutdown(s->ssl);  // sends our close notification once; the peer's is not awaited
    SSL_free(s->ssl);
    s->ssl = nullptr;
    s->fd = -1;
}

namespace {

// What a reader may do next, decided under `lock`.
enum class ReadStep { Stop, Wait, Read };

// Under the lock: the descriptor to wait on, or Stop when the connection is
// closed; Read when bytes are already held, decrypted or not (with read-ahead
// the socket may have nothing left to wake a wait).
ReadStep nextReadStep(SslSocket* s, int* fd)
{
    MutexGuard guard(&s->lock);
    if (s->fd == -1) return ReadStep::Stop;
    *fd = s->fd;
    return SSL_has_pending(s->ssl) == 1 ? ReadStep::Read : ReadStep::Wait;
}

// On the blocking socket a "want" result with EAGAIN is the kernel's time-out
// (setSocketTimeouts): retrying would wait again, for ever if the peer has
// stopped reading or sending.
bool timedOut(int sslError, int sysErr)
{
    return (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) &&
           (sysErr == EAGAIN || sysErr == EWOULDBLOCK);
}

// The service ended the connection after the handshake. Under TLS 1.3 that
// is how it refuses a client certificate (none, another CA's, expired): with
// an alert, or (a service that drops it at once) with the end of the stream,
// which only its request for a certificate explains.
void noteRefusal(SslSocket* s, int sslError)
{
    if (s->refusal[0]) return;
    const unsigned long err = ERR_peek_last_error();
    const char* reason = err ? ERR_reason_error_string(err) : nullptr;
    if (sslError == SSL_ERROR_SSL && reason)
        std::snprintf(s->refusal, sizeof s->refusal, "TLS refused by the service: %s", reason);
    else if (s->certificateRequested)
        std::snprintf(
            s->refusal, sizeof s->refusal,
            "the service asked for a device certificate and ended the connection: %s",
            s->certificatePresented ? "it refused ours" : "the switch has none (/etc/tarq/client.pem)");
}

// One SSL_read under the lock. Returns bytes read, 0 to try again, -1 to stop.
int readOnce(SslSocket* s, unsigned char* buf, size_t want)
{
    MutexGuard guard(&s->lock);
    if (s->fd == -1) return -1;
    ERR_clear_error();
    const int got = SSL_read(s->ssl, buf, chunkOf(want));
    const int sysErr = errno;
    if (got > 0) return got;
    const int err = SSL_get_error(s->ssl, got);
    if (timedOut(err, sysErr)) return -1;  // the rest of a record never came
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) noteRefusal(s, err);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

}  // namespace

namespace {

// Reads at least min and at most n bytes.
ssize_t readSslRange(SslSocket* s, unsigned char* bytes, size_t min, size_t n)
{
    size_t total = 0;
    while (total < min) {
        int fd = -1;
        const ReadStep step = nextReadStep(s, &fd);
        if (step == ReadStep::Stop) break;
        if (step == ReadStep::Wait && waitSocketReadable(fd) != 1) return -1;
        const int got = readOnce(s, bytes + total, n - total);
        if (got < 0) break;
        total += size_t(got);
    }
    return ssize_t(total);
}

}  // namespace

ssize_t readSslSocket(SslSocket* s, void* buf, size_t n)
{
    return readSslRange(s, static_cast<unsigned char*>(buf), n, n);
}

ssize_t readSslSocketSome(SslSocket* s, void* buf, size_t n)
{
    return n == 0 ? 0 : readSslRange(s, static_cast<unsigned char*>(buf), 1, n);
}

ssize_t readSslSocketHeld(SslSocket* s, void* buf, size_t n)
{
    MutexGuard guard(&s->lock);
    if (n == 0 || s->fd == -1 || SSL_has_pending(s->ssl) != 1) return 0;
    // A partial record read ahead must not make the read wait for its rest:
    // for this one read the descriptor does not block (every use of it is
    // under this lock).
    const int flags = fcntl(s->fd, F_GETFL);
    if (flags == -1 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) == -1) return 0;
    ERR_clear_error();
    const int got = SSL_read(s->ssl, buf, chunkOf(n));
    fcntl(s->fd, F_SETFL, flags);
    return got > 0 ? got : 0;
}

ssize_t writeSslSocket(SslSocket* s, const void* buf, size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(buf);
    size_t sum = 0;
    while (sum < n) {
        MutexGuard guard(&s->lock);
        if (s->fd == -1) return -1;
        ERR_clear_error();
        const int put = SSL_write(s->ssl, bytes + sum, chunkOf(n - sum));
        const int sysErr = errno;
        if (put > 0) {
            sum += size_t(put);
            continue;
        }
        const int err = SSL_get_error(s->ssl, put);
        if (timedOut(err, sysErr)) return -1;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return -1;
    }
    return ssize_t(n);
}
