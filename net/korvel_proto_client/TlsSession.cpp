// TLS sessions with OpenSSL: context, handshake with verification, reads and writes in ticks.
#include "net/korvel_proto_client/TlsSession.h"

#include "errors/KorvelException.h"
#include "net/korvel_proto_client/IovecCursor.h"
#include "net/korvel_proto_client/WaitControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

namespace net::proto {

namespace {

// The CA bundles of the common Linux distributions, for a module whose OpenSSL (carried in the
// wheel) was built for another one's folders.
constexpr std::array<const char*, 5> caBundles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/cert.pem",                                  // Alpine
};

// The reason of the last OpenSSL failure of this thread, and the error queue emptied.
std::string lastSslError() {
    // The newest entry is read before the queue is emptied. Callers must therefore build their
    // message before any other OpenSSL call; an empty queue is reported as a closed connection.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return "the connection was closed";
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : fmt::format("OpenSSL error {:x}", code);
}

// stat follows symbolic links, so a link to a bundle counts as a file, while a directory does not.
bool isFile(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// A configured CA file replaces the system's CAs instead of adding to them, and failing to load it
// is an error. The system locations are best effort: a server whose issuer is in none of them is
// refused later, by the handshake's verification.
void loadTrustedCas(SSL_CTX* ctx, const TlsSettings& settings) {
    if (!settings.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
            throw TlsException(fmt::format("Failed to load the TLS CA file {}: {}", settings.caFile, lastSslError()));
        }
        return;
    }
    // SSL_CERT_FILE and SSL_CERT_DIR, then OpenSSL's own folders, then the distribution's bundle.
    SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();
    // Only the first bundle that exists is loaded, in the order of the array, on top of what the
    // default paths provide.
    const auto bundle = std::find_if(caBundles.begin(), caBundles.end(), isFile);
    if (bundle != caBundles.end()) {
        SSL_CTX_load_verify_locations(ctx, *bundle, nullptr);
        ERR_clear_error();
    }
}

void loadClientCertificate(SSL_CTX* ctx, const TlsSettings& settings) {
    if (settings.certFile.empty()) {
        return;
    }
    // Without a key file of its own, the key is looked for in the certificate's PEM file, which
    // can hold both.
    const std::string& keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1) {
        throw TlsException(
            fmt::format("Failed to load the TLS client certificate {}: {}", settings.certFile, lastSslError()));
    }
    // The certificate has to be loaded first, because the key is compared with it: a readable key
    // that belongs to another certificate fails here and not during a handshake.
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        throw TlsException(fmt::format("Failed to load the TLS client key {}: {}", keyFile, lastSslError()));
    }
}

// Sixteen bytes hold an IPv6 address, the larger of the two forms. inet_pton only parses text, so
// no name lookup happens here.
bool isIpAddress(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The server's name for SNI and verification: a DNS name is both, an IP address only verified.
void nameServer(SSL* ssl, const TlsSettings& settings, const std::string& host) {
    // A configured server name wins over the host connected to, for instance when the connection
    // goes to an IP address but the certificate carries a DNS name.
    const std::string& name = settings.serverName.empty() ? host : settings.serverName;
    if (isIpAddress(name)) {
        if (settings.verify) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
        }
        return;
    }
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (settings.verify) {
        SSL_set1_host(ssl, name.c_str());
    }
}

// Reads errno, so it must run right after SSL_get_error, before another call can change it. A
// socket timeout is one of these cases: it means that a tick has passed, not that the session is
// broken.
bool isRetry(int error) {
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
           (error == SSL_ERROR_SYSCALL && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
}

// The verification result comes first because it is specific, such as an expired certificate,
// where the error queue has only a general verification failure.
std::string handshakeFailure(SSL* ssl) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return X509_verify_cert_error_string(verified);
    }
    return lastSslError();
}

// Records of 16 KiB arrive back to back while a result flows: four of them per socket read.
constexpr size_t readAheadBytes = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

// OpenSSL takes lengths as int. A buffer of 3 GiB is offered as 2147483647 bytes, and the callers
// deal with the rest as with any partial transfer.
int clampedLength(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

}  // namespace

TlsContext::TlsContext(const TlsSettings& settings) : _settings(settings), _ctx(SSL_CTX_new(TLS_client_method())) {
    if (_ctx == nullptr) {
        throw TlsException("Failed to make a TLS context: " + lastSslError());
    }
    try {
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        // The response's own framing tells a cut response from a whole one.
        SSL_CTX_set_options(_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // With partial writes, SSL_write can return once a record is sent, so send reports
        // progress during a large request instead of only at its end.
        SSL_CTX_set_mode(_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // Each read takes as many records as have arrived, not a record's header and then its body.
        SSL_CTX_set_read_ahead(_ctx, 1);
        SSL_CTX_set_default_read_buffer_len(_ctx, readAheadBytes);
        SSL_CTX_set_verify(_ctx, settings.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        if (settings.verify) {
            loadTrustedCas(_ctx, settings);
        }
        loadClientCertificate(_ctx, settings);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        SSL_CTX_free(_ctx);
        throw;
    }
}

TlsContext::~TlsContext() { SSL_CTX_free(_ctx); }

// _ssl is made from the _context member, which is initialized first by declaration order; the
// parameter has been moved from by then. Sharing the context keeps its settings alive as long as
// the session.
TlsSession::TlsSession(std::shared_ptr<const TlsContext> context, int fd, const std::string& host,
                       const std::string& port, WaitControl& wait)
    : _context(std::move(context)), _ssl(SSL_new(_context->get())) {
    // The reason is an argument, hence built before the session it may be read from is freed.
    // SSL_free accepts null, which covers a failed SSL_new.
    const auto fail = [&](const std::string& reason) {
        SSL_free(_ssl);
        throw TlsException(fmt::format("TLS handshake with {}:{} failed: {}", host, port, reason));
    };
    if (_ssl == nullptr || SSL_set_fd(_ssl, fd) != 1) {
        fail(lastSslError());
    }
    nameServer(_ssl, _context->settings(), host);
    for (;;) {
        // SSL_get_error also looks at this thread's error queue. An entry left by an earlier call
        // would make a mere retry look like a failure, so the queue is emptied before each TLS
        // operation.
        ERR_clear_error();
        // Each further call resumes the handshake where the last one stopped.
        const int done = SSL_connect(_ssl);
        if (done == 1) {
            return;
        }
        if (!isRetry(SSL_get_error(_ssl, done))) {
            fail(handshakeFailure(_ssl));
        }
        try {
            // Throws when the wait must end, and the session is then freed here, since no
            // destructor will do it.
            wait.check();
        } catch (...) {
            SSL_free(_ssl);
            throw;
        }
    }
}

TlsSession::~TlsSession() { SSL_free(_ssl); }

size_t TlsSession::receive(std::span<iovec> vectors, const char* closedText, const char* errorPrefix,
                           WaitControl& wait) {
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(_ssl, vectors[0].iov_base, clampedLength(vectors[0].iov_len));
        if (n > 0) {
            // With vectors of 100 and 65536 bytes and a record of 16384, the first read fills 100
            // and the second takes the 16284 still pending, then stops because its vector is not
            // full. A first vector left partly empty skips the loop, since its successors may only
            // follow a full one.
            size_t total = static_cast<size_t>(n);
            // What is decrypted already goes on into the next vectors without another read.
            for (size_t i = total == vectors[0].iov_len ? 1 : vectors.size(); i < vectors.size() && SSL_pending(_ssl) > 0;
                 ++i) {
                const int more = SSL_read(_ssl, vectors[i].iov_base, clampedLength(vectors[i].iov_len));
                // The bytes already received are returned all the same; a lasting failure shows up
                // again at the next call.
                if (more <= 0) {
                    break;
                }
                total += static_cast<size_t>(more);
                if (static_cast<size_t>(more) < vectors[i].iov_len) {
                    break;
                }
            }
            wait.onProgress();
            return total;
        }
        const int error = SSL_get_error(_ssl, n);
        // The first case is the peer's close_notify, the second a socket closed without one.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) {
            throw KorvelConnectionException(closedText);
        }
        if (isRetry(error)) {
            wait.check();
            continue;
        }
        throw KorvelConnectionException(error == SSL_ERROR_SYSCALL ? std::string(errorPrefix) + std::strerror(errno)
                                                                   : std::string(errorPrefix) + lastSslError());
    }
}

// SSL_write takes one buffer, so the vectors go out one after another, and the cursor moves by
// what was really sent.
void TlsSession::send(std::span<iovec> vectors, WaitControl& wait) {
    IovecCursor cursor(vectors);
    while (!cursor.done()) {
        ERR_clear_error();
        const iovec& current = *cursor.remaining();
        const int sent = SSL_write(_ssl, current.iov_base, clampedLength(current.iov_len));
        if (sent > 0) {
            cursor.advance(static_cast<size_t>(sent));
            wait.onProgress();
            continue;
        }
        const int error = SSL_get_error(_ssl, sent);
        if (isRetry(error)) {
            // The cursor stays where it is, so the next SSL_write passes the same bytes again, as
            // OpenSSL requires after a retry.
            wait.check();
            continue;
        }
        throw KorvelConnectionException(std::string("Failed to send HTTP request: ") +
                                        (error == SSL_ERROR_SYSCALL ? std::strerror(errno) : lastSslError()));
    }
}

Connection::IdleState TlsSession::idleState(int fd) {
    using IdleState = Connection::IdleState;
    if (SSL_pending(_ssl) > 0) {
        return IdleState::UnaskedBytes;
    }
    // The socket normally waits up to its timeout. It is made non-blocking for the one peek, and
    // its flags are restored afterwards because later reads and writes rely on that wait.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return IdleState::Closed;
    }
    // Records read ahead but not decrypted yet are decrypted here too.
    char byte;
    ERR_clear_error();
    // Peeking leaves an application byte in the session, while handshake records met on the way
    // are processed.
    const int n = SSL_peek(_ssl, &byte, 1);
    // Asked before the flags are restored, while errno and the error queue still belong to the
    // peek.
    const int error = SSL_get_error(_ssl, n);
    ::fcntl(fd, F_SETFL, flags);
    ERR_clear_error();
    if (n > 0) {
        return IdleState::UnaskedBytes;
    }
    // Wanting more input means that nothing but complete non-application records had arrived.
    // Every other outcome, the peer's close_notify included, makes the connection unusable for
    // another request.
    return error == SSL_ERROR_WANT_READ ? IdleState::Clean : IdleState::Closed;
}

}  // namespace net::proto
