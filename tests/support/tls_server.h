// A TLS server on 127.0.0.1 whose certificate no trust store holds (self-signed, made for the
// test), for clients that must refuse it unless told to trust it (AWS_CA_BUNDLE).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace tallymere::testing_support {

class TlsServer {
 public:
  // Listens on a free port; each connection that completes its handshake reads one request
  // and gets "HTTP/1.1 200 OK" with `body`.
  explicit TlsServer(std::string body = "ok");
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url() const;  // "https://127.0.0.1:PORT"
  // A PEM file that holds the server's certificate: a CA bundle that trusts it.
  const std::string& certificate_file() const { return certificate_file_; }

 private:
  void serve();

  std::string body_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::string certificate_file_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tallymere::testing_support
