// AWS Signature Version 4: signs requests (Authorization header or pre-signed query) and
// exposes each step, so that a local endpoint can verify a received request's signature with
// the same code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallymere/providers/aws/wire/credentials.h"
#include "tallymere/providers/aws/wire/http.h"

namespace tallymere::providers::aws::wire {

inline constexpr std::string_view kSigV4Algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// What a signature is for: the region and the service's signing name ("ec2", "s3").
// S3 differs from every other service: its path is not encoded a second time nor
// normalised, and the payload hash travels in the x-amz-content-sha256 header.
struct SigningScope {
  std::string region;
  std::string service;
  bool is_s3() const { return service == "s3"; }
};

// HMAC-SHA256 (raw bytes) and lower-case hex; SHA-256 itself is base::sha256_hex.
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hex_encode(std::string_view bytes);

// The lower-cased names of the headers that a request signs, sorted: every header it carries
// (and "host") except those a client or proxy may change on the way.
std::vector<std::string> headers_to_sign(const HttpRequest& request);

// The canonical request: method, canonical path, sorted query, canonical headers, signed
// header list and payload hash, one per line. Query members named in `skip_query` (the
// signature itself, when verifying a pre-signed URL) are left out.
std::string canonical_request(const HttpRequest& request,
                              const std::vector<std::string>& signed_headers,
                              std::string_view payload_hash, const SigningScope& scope,
                              std::string_view skip_query = {});

// "20150830/us-east-1/iam/aws4_request" for the date of an amz date ("20150830T123600Z").
std::string credential_scope(std::string_view amz_date, const SigningScope& scope);

std::string string_to_sign(std::string_view amz_date, const SigningScope& scope,
                           std::string_view canonical_request);

// The derived key kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service),
// "aws4_request"), raw bytes.
std::string signing_key(std::string_view secret_key, std::string_view amz_date,
                        const SigningScope& scope);

// Hex signature of a string to sign.
std::string signature(std::string_view secret_key, std::string_view amz_date,
                      const SigningScope& scope, std::string_view string_to_sign);

// Signs the request in place at the given time ("20150830T123600Z"): sets X-Amz-Date,
// X-Amz-Security-Token for temporary credentials, x-amz-content-sha256 for S3 and
// Authorization.
void sign_request(HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
                  std::string_view amz_date);

// The URL of a pre-signed request (S3 GET): the request's own query plus X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders, X-Amz-Security-Token
// (temporary credentials) and X-Amz-Signature. Only the host header is signed.
std::string presign_url(const HttpRequest& request, const Credentials& credentials,
                        const SigningScope& scope, std::string_view amz_date, int expires_in);

// The signature fields a received request carries, in its Authorization header or in its
// pre-signed query.
struct ReceivedSignature {
  std::string access_key;
  std::string amz_date;                     // X-Amz-Date of the request
  SigningScope scope;                       // region and service of the credential scope
  std::vector<std::string> signed_headers;  // as listed
  std::string signature;                    // hex
  bool presigned = false;
  std::optional<long> expires_in;  // X-Amz-Expires of a pre-signed URL
};

// Reads the signature fields; nullopt when the request carries no well-formed SigV4
// signature (no Authorization, another algorithm, a malformed credential scope).
std::optional<ReceivedSignature> parse_received_signature(const HttpRequest& request);

// The signature the sender must have computed for this received request with the given
// secret. Compare it with ReceivedSignature::signature. For S3 the payload hash is taken
// from the x-amz-content-sha256 header (pre-signed: UNSIGNED-PAYLOAD); other services hash
// the body.
std::string expected_signature(const HttpRequest& request, const ReceivedSignature& received,
                               std::string_view secret_key);

}  // namespace tallymere::providers::aws::wire
