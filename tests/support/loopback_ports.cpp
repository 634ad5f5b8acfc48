/*
 * Finds, holds and connects to TCP ports on 127.0.0.1. Free ports come from binding to port 0 and
 * asking the system which number it gave; HeldPorts instead needs neighbouring numbers, so it
 * tries explicit ones until a whole run can be listened on.
 */
#include "tests/support/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace tallymere::testing_support {
namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A socket listening on 127.0.0.1:port (0: any free port), or -1 when the port is taken.
int listen_on(int port) {
  // Close-on-exec keeps a program started by the test from inheriting the socket and holding the
  // port after it is closed here.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback_address(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// After a bind to port 0 the number is known only to the system, so it is read back from the
// socket.
int port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

int free_loopback_port() {
  const int fd = listen_on(0);
  if (fd < 0) throw std::runtime_error("no free loopback port");
  const int port = port_of(fd);
  close(fd);
  return port;
}

int connect_to_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback_address(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

HeldPorts::HeldPorts(int count) {
  // Runs below the system's range of ephemeral ports, from a random start so that tests
  // running at the same time rarely try the same run.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> start(20000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    first_ = start(random);
    for (int port = first_; port < first_ + count; ++port) {
      const int fd = listen_on(port);
      // One taken port spoils the run. With count 3 and start 25000, a busy 25001 leaves one
      // socket, which fails the size check below; it is closed and another start is drawn.
      if (fd < 0) break;
      sockets_.push_back(fd);
    }
    if (static_cast<int>(sockets_.size()) == count) return;
    for (int fd : sockets_) close(fd);
    sockets_.clear();
  }
  // Every failed attempt has closed its sockets by now, which matters because the destructor does
  // not run after this throw.
  throw std::runtime_error("no run of " + std::to_string(count) + " free loopback ports");
}

HeldPorts::~HeldPorts() {
  for (int fd : sockets_) close(fd);
}

}  // namespace tallymere::testing_support
