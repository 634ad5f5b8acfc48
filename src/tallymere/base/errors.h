// The error kinds tallymere raises, and AwsError for everything that comes back from AWS.
#pragma once

#include <stdexcept>
#include <string>

#include "tallymere/base/json.h"

namespace tallymere {

// Base of every tallymere error. kind() names the error kind ("ValueError", ...).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual std::string kind() const { return "Error"; }
};

#define TALLYMERE_ERROR_KIND(Name)                      \
  class Name : public Error {                           \
   public:                                              \
    using Error::Error;                                 \
    std::string kind() const override { return #Name; } \
  }

TALLYMERE_ERROR_KIND(ValueError);       // a value of the right type but wrong content
TALLYMERE_ERROR_KIND(TypeError);        // a value of the wrong type
TALLYMERE_ERROR_KIND(LookupError);      // a missing key or entry
TALLYMERE_ERROR_KIND(PermissionError);  // access refused (accounts, roles)
TALLYMERE_ERROR_KIND(TimeoutError);     // a wait that ran out
TALLYMERE_ERROR_KIND(RuntimeError);     // a call made in the wrong state
TALLYMERE_ERROR_KIND(ModuleError);      // a module that cannot be loaded
TALLYMERE_ERROR_KIND(IoError);          // a file that cannot be read or written
TALLYMERE_ERROR_KIND(OsError);          // an operating-system resource refused (ports, sockets)

#undef TALLYMERE_ERROR_KIND

// An error from AWS or from the way to it.
//
// Service errors carry the modelled exception name as kind (or "ClientError"), the
// service's error code and message, the operation, the HTTP status and the parsed answer
// {"Error": {"Code": ..., "Message": ...}}; their text reads
// "An error occurred (CODE) when calling the OPERATION operation: MESSAGE", so tests on the
// message find the code. Local errors ("EndpointConnectionError", "NoCredentialsError",
// "ReadTimeoutError", ...) have an empty code and their own message as text.
class AwsError : public Error {
 public:
  AwsError(std::string kind, std::string code, std::string message, std::string operation,
           int http_status = 0, Json response = nullptr);

  std::string kind() const override { return kind_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& operation() const { return operation_; }
  int http_status() const { return http_status_; }
  // {"Error": {"Code", "Message"}, "ResponseMetadata": {"HTTPStatusCode"}} for service
  // errors; an empty object for local ones.
  const Json& response() const { return response_; }

 private:
  std::string kind_;
  std::string code_;
  std::string message_;
  std::string operation_;
  int http_status_;
  Json response_;
};

// Thrown by a command after it printed its own error, to end the process with `status`.
struct CommandExit {
  int status;
};

}  // namespace tallymere
