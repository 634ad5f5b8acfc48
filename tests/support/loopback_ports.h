// Loopback ports for tests of local servers: one that is free now, a run of consecutive ports
// held busy, or a client connection to one.
#pragma once

#include <vector>

namespace tallymere::testing_support {

// A port that can be bound on 127.0.0.1 now (the system's choice; it may be taken later).
int free_loopback_port();

// A socket connected to 127.0.0.1:port, or -1 when nothing accepts there.
int connect_to_loopback(int port);

// Listening sockets on `count` consecutive ports of 127.0.0.1, held until this goes out of
// scope, so that a server under test finds them taken.
class HeldPorts {
 public:
  explicit HeldPorts(int count);
  ~HeldPorts();
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;

  int first() const { return first_; }
  int last() const { return first_ + static_cast<int>(sockets_.size()) - 1; }

 private:
  int first_ = 0;
  std::vector<int> sockets_;
};

}  // namespace tallymere::testing_support
