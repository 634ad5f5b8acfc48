// Test helper: runs a command of an independent peer (python3 with botocore) with JSON on
// its standard input and reads the JSON it prints.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tallymere/base/json.h"

namespace tallymere::providers::aws::wire::testing_peer {

// The JSON the command printed for `input`; a discarded value when it gave none.
inline Json run_json(const std::string& command, const Json& input) {
  char path[] = "/tmp/tallymere-peer-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Json(Json::value_t::discarded);
  close(fd);
  std::ofstream(path) << input.dump();
  std::string out;
  if (FILE* pipe = popen((command + " < " + path).c_str(), "r")) {
    std::array<char, 65536> buffer;
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
      out.append(buffer.data(), n);
    pclose(pipe);
  }
  unlink(path);
  return Json::parse(out, nullptr, false);
}

}  // namespace tallymere::providers::aws::wire::testing_peer
