// Identifiers and digests: random UUIDs and SHA-256.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tallymere/base/text_sink.h"

namespace tallymere::base {

// A random (version 4) UUID in its 36-character text form.
std::string new_uuid4();
// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view data);

// SHA-256 of a text fed a piece at a time: the digest of the pieces joined, without the
// joined text ever being held.
class Sha256Digest : public TextSink {
 public:
  Sha256Digest();
  ~Sha256Digest() override;
  void write(std::string_view piece) override;
  // Lower-case hex of the digest of everything written; ends the digest.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace tallymere::base
