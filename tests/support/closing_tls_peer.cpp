#include "support/closing_tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora::test {

struct ClosingTlsPeer::Tls {
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_PKEY, Free> key;
  std::unique_ptr<X509, Free> cert;
  std::unique_ptr<SSL_CTX, Free> ctx;

  // A self-signed certificate for 127.0.0.1 on a new RSA key of 2048 bits, as
  // `openssl req -x509 -newkey rsa:2048` makes it.
  bool make_certificate() {
    key.reset(EVP_RSA_gen(2048));
    cert.reset(X509_new());
    if (!key || !cert) return false;
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 60 * 60);
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (extension == nullptr) return false;
      X509_add_ext(c, extension, -1);
      X509_EXTENSION_free(extension);
    }
    return X509_sign(c, key.get(), EVP_sha256()) > 0;
  }

  bool make_context(bool resumes) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return false;
    if (!resumes) {
      SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
      SSL_CTX_set_num_tickets(ctx.get(), 0);
      SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    }
    return SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
           SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1;
  }
};

namespace {

bool write_pem(const std::filesystem::path& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  bool written = PEM_write_X509(file, cert) == 1;
  return std::fclose(file) == 0 && written;
}

}  // namespace

ClosingTlsPeer::ClosingTlsPeer(const std::filesystem::path& folder, bool resumes)
    : tls_(std::make_unique<Tls>()), certificate_(folder / "peer-cert.pem") {
  if (!tls_->make_certificate() || !tls_->make_context(resumes) ||
      !write_pem(certificate_, tls_->cert.get()))
    return;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    // A client that has gone makes a write fail rather than end the test program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (true) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        serve(client);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;  // the listener was shut down
      }
    }
  });
}

ClosingTlsPeer::~ClosingTlsPeer() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string ClosingTlsPeer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::string ClosingTlsPeer::last_key_exchange() const {
  const int nid = last_group_;
  const char* name = nid != 0 ? OBJ_nid2sn(nid) : nullptr;
  return name != nullptr ? name : "";
}

void ClosingTlsPeer::serve(int client) {
  // A client that stalls cannot hold the peer for longer than this.
  timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(tls_->ctx.get());
  if (ssl != nullptr && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1) {
    ++connections_;
    if (SSL_session_reused(ssl) == 1) ++resumed_;
    last_group_ = SSL_get_negotiated_group(ssl);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    SSL_write(ssl, kReply.data(), static_cast<int>(kReply.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(client);
}

}  // namespace velmora::test
