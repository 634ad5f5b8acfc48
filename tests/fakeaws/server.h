// The HTTP side of fakeaws: a loopback server (cpp-httplib) that hands every AWS request to
// an Endpoint and serves the call log under /_fakeaws/.
#pragma once

#include <memory>
#include <string>

#include "endpoint.h"

namespace httplib {
class Server;
}

namespace tallymere::fakeaws {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;        // 0: a free port
  int latency_ms = 0;  // added before every AWS answer
};

class Server {
 public:
  Server(Endpoint& endpoint, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket and returns the port; throws IoError when it cannot.
  int bind();
  // Serves until stop() is called (from any thread).
  void run();
  void stop();

 private:
  Endpoint& endpoint_;
  ServerOptions options_;
  std::unique_ptr<httplib::Server> http_;
};

}  // namespace tallymere::fakeaws
