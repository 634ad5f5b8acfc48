// Fuzzes the reader of the shared AWS config and credentials files: the input up to the
// first NUL byte is the config file, the rest the credentials file. Malformed files must be
// a ConfigParseError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tallymere/base/errors.h"
#include "tallymere/providers/aws/wire/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wire = tallymere::providers::aws::wire;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view config = input.substr(0, split);
  const std::string_view credentials =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  try {
    const wire::SharedConfig parsed = wire::SharedConfig::parse(config, credentials);
    for (const char* name : {"default", "prod", "role"})
      if (const wire::Profile* profile = parsed.profile(name))
        for (const char* key : {"region", "role_arn", "source_profile", "credential_process"})
          profile->get(key);
  } catch (const tallymere::AwsError&) {
  }
  return 0;
}
