/*
 * Serves one fixed body over HTTPS on loopback, with a key and certificate made afresh for each
 * server. The constructor prepares everything serve() reads and only then starts the thread that
 * runs it. That thread handles one connection at a time, and the destructor joins it before
 * releasing what it uses. Only the certificate goes to disk, for clients to load; the key stays in
 * memory.
 */
#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tallymere::testing_support {
namespace {

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here is freed here.
void add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for 127.0.0.1 that signs itself, valid for a day.
X509* self_signed_certificate(EVP_PKEY* key) {
  X509* certificate = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate, NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers the fields and extensions, so signing comes after they are all set.
  X509_sign(certificate, key, EVP_sha256());
  return certificate;
}

std::string write_pem(X509* certificate) {
  std::string path = (std::filesystem::temp_directory_path() / "tallymere-tls-XXXXXX").string();
  // mkstemp replaces the X's in place, so path then holds the real name.
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot create the certificate file");
  FILE* file = fdopen(fd, "w");
  PEM_write_X509(file, certificate);
  fclose(file);
  return path;
}

}  // namespace

TlsServer::TlsServer(std::string body) : body_(std::move(body)) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = self_signed_certificate(key);
  certificate_file_ = write_pem(certificate);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  // The context holds its own references to both, so the local ones can go.
  X509_free(certificate);
  EVP_PKEY_free(key);
  context_ = context;

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 8) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  // The port was left at 0 for the kernel to choose; this reads back its choice for url().
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  thread_.join();
  close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
  std::filesystem::remove(certificate_file_);
}

std::string TlsServer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsServer::serve() {
  pollfd waiting{listener_, POLLIN, 0};
  while (!stopping_) {
    // The 50 ms limit lets an idle loop notice stopping_, which the destructor's join relies on.
    if (poll(&waiting, 1, 50) <= 0) continue;
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const timeval limit{5, 0};  // a client that goes quiet never holds the server
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    // A client that refuses the certificate fails here; its connection is cleaned up and the loop
    // goes on.
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      int n = 0;
      // Searches all the text so far, since the blank line ending the headers may be split between
      // reads.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        request.append(buffer, static_cast<std::size_t>(n));
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(client);
  }
}

}  // namespace tallymere::testing_support
