/*
 * Computes SigV4 signatures for outgoing requests and recomputes them for received ones through
 * the same steps. A request becomes a canonical text, its hash goes into the string to sign, and a
 * key derived from secret, day, region and service turns that into the hex signature. Signing and
 * verifying agree only if both build the same canonical text byte for byte, so header order,
 * encoding and white space all matter. Derived keys and the HMAC context are kept per thread,
 * which lets threads sign without locking.
 */
#include "tallymere/providers/aws/wire/sigv4.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>

#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/text.h"

namespace tallymere::providers::aws::wire {
namespace {

using base::sha256_hex;

// Headers that proxies, clients or tracing may add or change after signing.
bool is_unsigned_header(const std::string& lower_name) {
  // The comparison is exact, so the caller must pass the name already in lower case.
  return lower_name == "user-agent" || lower_name == "expect" || lower_name == "x-amzn-trace-id" ||
         lower_name == "authorization" || lower_name == "content-length" ||
         lower_name == "transfer-encoding" || lower_name == "connection";
}

// The Host header value: the endpoint host without the scheme's default port.
std::string host_header_value(const HttpRequest& request) {
  const std::string& host = request.host;
  // The colon belongs to the suffix: over https "example.com:443" becomes "example.com", while
  // "example.com:8443" stays whole. Port 443 over plain http stays too.
  const std::string default_port = request.scheme == "https" ? ":443" : ":80";
  // Strictly longer, so the host never becomes empty.
  if (host.size() > default_port.size() &&
      host.compare(host.size() - default_port.size(), default_port.size(), default_port) == 0)
    return host.substr(0, host.size() - default_port.size());
  return host;
}

// Header value as signed: trimmed, inner runs of white space collapsed to one space.
void append_canonical_header_value(std::string& out, std::string_view value) {
  // A space is written only once a further character follows it, so "  a \t b " gives "a b":
  // leading blanks are dropped because empty is still true, trailing ones because nothing comes
  // after them.
  bool pending_space = false, empty = true;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending_space = !empty;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    empty = false;
    out += c;
  }
}

// RFC 3986 dot-segment removal; empty segments go too, as the AWS signers do.
std::string normalize_path(std::string_view path) {
  std::vector<std::string> segments;
  // "/a/./b//../c/" keeps a and b, drops b again at "..", then adds c, giving "/a/c/". A ".." with
  // nothing left to remove is ignored, so the result cannot climb above the root.
  for (const auto& segment : base::split(path, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = "/" + base::join(segments, "/");
  // Splitting loses the final slash, which is part of the signed path, so it is put back. The root
  // path already is a single slash and gets no second one.
  if (out.size() > 1 && path.size() > 1 && path.back() == '/') out += '/';
  return out;
}

std::string canonical_path(const HttpRequest& request, const SigningScope& scope) {
  std::string path = request.path.empty() ? "/" : request.path;
  // S3 signs the path exactly as sent; other services sign it normalised and encoded again.
  if (scope.is_s3()) return path;
  return uri_encode(normalize_path(path), /*keep_slash=*/true);
}

std::string canonical_query(const HttpRequest& request, std::string_view skip) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : request.query) {
    // The name is compared before encoding, and an empty skip means that nothing is left out.
    if (!skip.empty() && name == skip) continue;
    pairs.emplace_back(uri_encode(name), uri_encode(value));
  }
  // Sorting comes after encoding because the order is defined on the encoded text. Equal names are
  // ordered by value, and request.query itself keeps its order.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    // The "=" is written for an empty value too, as the canonical form requires.
    out += name + "=" + value;
  }
  return out;
}

// "name:value" of one signed header (lower-cased name): its values joined by "," when it is
// repeated, the request's host when it carries no Host header.
void append_signed_header(std::string& out, const HttpRequest& request, const std::string& name) {
  // A listed header that the request lacks still gets its line, with nothing after the colon; only
  // "host" has a substitute. This matters when verifying, where the list of names comes from the
  // sender.
  out += name;
  out += ':';
  bool found = false;
  for (const auto& [key, value] : request.headers) {
    if (!base::equals_ascii_ignoring_case(key, name)) continue;
    if (found) out += ',';
    append_canonical_header_value(out, value);
    found = true;
  }
  if (!found && name == "host") out += host_header_value(request);
  out += '\n';
}

std::string date_part(std::string_view amz_date) { return std::string(amz_date.substr(0, 8)); }

std::string authorization_value(const Credentials& credentials, std::string_view amz_date,
                                const SigningScope& scope,
                                const std::vector<std::string>& signed_headers,
                                const std::string& sig) {
  // The header list must be the one given to canonical_request, in the same order, since the
  // receiver rebuilds the canonical text from it.
  return std::string(kSigV4Algorithm) + " Credential=" + credentials.access_key + "/" +
         credential_scope(amz_date, scope) + ", SignedHeaders=" + base::join(signed_headers, ";") +
         ", Signature=" + sig;
}

// Outside S3 the header is ignored and the body is hashed, as it is for an S3 request without the
// header.
std::string payload_hash_of(const HttpRequest& request, const SigningScope& scope) {
  if (scope.is_s3())
    if (const std::string* given = request.header("x-amz-content-sha256")) return *given;
  return sha256_hex(request.body);
}

// "Credential=AK/20150830/us-east-1/iam/aws4_request" -> access key and scope.
bool parse_credential(std::string_view credential, ReceivedSignature& out) {
  // Exactly five parts are needed, so an access key containing a slash is rejected. On failure out
  // may be partly filled, and both callers then discard it. The date is not stored, because the
  // scope is later rebuilt from amz_date.
  auto parts = base::split(credential, '/');
  if (parts.size() != 5 || parts[4] != "aws4_request" || parts[0].empty()) return false;
  out.access_key = parts[0];
  out.scope.region = parts[2];
  out.scope.service = parts[3];
  return parts[1].size() == 8;
}

// Returns the first exact match, case included, as a pointer into request.query, valid only while
// that list is unchanged.
const std::string* query_value(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.query)
    if (key == name) return &value;
  return nullptr;
}

std::optional<ReceivedSignature> parse_presigned(const HttpRequest& request) {
  const std::string* algorithm = query_value(request, "X-Amz-Algorithm");
  if (algorithm == nullptr || *algorithm != kSigV4Algorithm) return std::nullopt;
  const std::string* credential = query_value(request, "X-Amz-Credential");
  const std::string* date = query_value(request, "X-Amz-Date");
  const std::string* headers = query_value(request, "X-Amz-SignedHeaders");
  const std::string* sig = query_value(request, "X-Amz-Signature");
  // These four fields are required, whereas X-Amz-Expires may be absent and then leaves expires_in
  // empty.
  if (!credential || !date || !headers || !sig) return std::nullopt;
  ReceivedSignature out;
  if (!parse_credential(*credential, out)) return std::nullopt;
  out.amz_date = *date;
  out.signed_headers = base::split(*headers, ';');
  out.signature = *sig;
  out.presigned = true;
  if (const std::string* expires = query_value(request, "X-Amz-Expires")) {
    try {
      out.expires_in = std::stol(*expires);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

// The derived key of each scope this thread has signed for: a scan signs every request of
// a region and service with the same key for a whole day, and deriving it takes four HMACs.
const std::string& cached_signing_key(std::string_view secret_key, std::string_view amz_date,
                                      const SigningScope& scope) {
  // The returned reference lives in this map. Adding entries does not invalidate it, but the clear
  // below does, so a caller must use it before asking for another key.
  static thread_local std::unordered_map<std::string, std::string> keys;
  // The length in front marks where the secret ends: a two-character secret "ab" gives
  // "2:ab20150830/us-east-1/iam/aws4_request". Without it, a secret ending in digits could run
  // into the date and match another pair.
  std::string id = std::to_string(secret_key.size()) + ':' + std::string(secret_key) +
                   credential_scope(amz_date, scope);
  auto it = keys.find(id);
  if (it != keys.end()) return it->second;
  // Clearing before the insert keeps the map at 256 entries or fewer. A dropped key is simply
  // derived again.
  if (keys.size() >= 256) keys.clear();  // scopes of days and regions no longer signed for
  return keys.emplace(std::move(id), signing_key(secret_key, amz_date, scope)).first->second;
}

using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// An HMAC-SHA256 context made once per thread and given a new key for each MAC: looking the
// algorithms up by name for every MAC costs more than computing it.
MacContext hmac_sha256_context() {
  // Fetched once for the whole process and kept until it ends, as the contexts of all threads are
  // made from it. If the fetch fails, the context stays null and the check below throws.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacContext context(hmac ? EVP_MAC_CTX_new(hmac) : nullptr, &EVP_MAC_CTX_free);
  // OpenSSL takes this parameter as a non-const char pointer, hence the local array; the length 0
  // passed below makes it measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!context || EVP_MAC_CTX_set_params(context.get(), params) != 1)
    throw RuntimeError("HMAC-SHA256 is not available");
  return context;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 up could give a negative index.
  // Byte 0xaf gives index 10, "a", then 15, "f".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  static thread_local const MacContext context = hmac_sha256_context();
  // An empty key must still be a key: a null one would reuse the context's previous key.
  static const unsigned char kNoKey = 0;
  const auto* key_bytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  // Init sets the new key and drops the state of the previous MAC, so one context serves many
  // calls in turn. The three steps must run in this order, and the first failure skips the rest.
  if (EVP_MAC_init(context.get(), key_bytes, key.size(), nullptr) != 1 ||
      EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      EVP_MAC_final(context.get(), digest, &length, sizeof digest) != 1)
    throw RuntimeError("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::vector<std::string> headers_to_sign(const HttpRequest& request) {
  // The set both sorts the names and merges repeated headers into one entry. "host" is in from the
  // start, so the host is signed even when the request has no Host header.
  std::set<std::string> names{"host"};
  for (const auto& [name, value] : request.headers) {
    std::string lower = base::ascii_lower(name);
    if (!is_unsigned_header(lower)) names.insert(lower);
  }
  return {names.begin(), names.end()};
}

std::string canonical_request(const HttpRequest& request,
                              const std::vector<std::string>& signed_headers,
                              std::string_view payload_hash, const SigningScope& scope,
                              std::string_view skip_query) {
  std::string out = request.method + "\n" + canonical_path(request, scope) + "\n" +
                    canonical_query(request, skip_query) + "\n";
  // Each header ends its own line, so the newline added after the loop makes the blank line that
  // closes the header block. The names are used as given: they must already be lower-case and
  // sorted when signing, and in the sender's order when verifying.
  for (const auto& name : signed_headers) append_signed_header(out, request, name);
  out += '\n';
  out += base::join(signed_headers, ";");
  out += '\n';
  out += payload_hash;
  return out;
}

std::string credential_scope(std::string_view amz_date, const SigningScope& scope) {
  return date_part(amz_date) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

std::string string_to_sign(std::string_view amz_date, const SigningScope& scope,
                           std::string_view canonical) {
  // The full time stands on its own line, while the scope holds only the day. The canonical text
  // enters only as its hash.
  return std::string(kSigV4Algorithm) + "\n" + std::string(amz_date) + "\n" +
         credential_scope(amz_date, scope) + "\n" + sha256_hex(canonical);
}

std::string signing_key(std::string_view secret_key, std::string_view amz_date,
                        const SigningScope& scope) {
  // Each result is the raw key of the next step, so the order is fixed and hex text must not be
  // passed on. Only the day of amz_date enters, which is why a key can be reused for that whole
  // day.
  std::string key = hmac_sha256("AWS4" + std::string(secret_key), date_part(amz_date));
  key = hmac_sha256(key, scope.region);
  key = hmac_sha256(key, scope.service);
  return hmac_sha256(key, "aws4_request");
}

std::string signature(std::string_view secret_key, std::string_view amz_date,
                      const SigningScope& scope, std::string_view to_sign) {
  return hex_encode(hmac_sha256(cached_signing_key(secret_key, amz_date, scope), to_sign));
}

void sign_request(HttpRequest& request, const Credentials& credentials, const SigningScope& scope,
                  std::string_view amz_date) {
  // The date, token and S3 hash headers must be set before headers_to_sign runs, or they would
  // travel unsigned. The body must be final as well, since its hash is signed.
  request.set_header("X-Amz-Date", std::string(amz_date));
  if (!credentials.token.empty()) request.set_header("X-Amz-Security-Token", credentials.token);
  std::string payload_hash = sha256_hex(request.body);
  if (scope.is_s3()) request.set_header("x-amz-content-sha256", payload_hash);
  auto signed_headers = headers_to_sign(request);
  std::string canonical = canonical_request(request, signed_headers, payload_hash, scope);
  std::string sig = signature(credentials.secret_key, amz_date, scope,
                              string_to_sign(amz_date, scope, canonical));
  // Added last because it carries the result. headers_to_sign leaves this header out, so one
  // already present from an earlier signing does not affect the signature.
  request.set_header("Authorization",
                     authorization_value(credentials, amz_date, scope, signed_headers, sig));
}

std::string presign_url(const HttpRequest& original, const Credentials& credentials,
                        const SigningScope& scope, std::string_view amz_date, int expires_in) {
  // Works on a copy, leaving the caller's request as it was. The headers go because whoever opens
  // the URL will not send them; the signed host value then comes from request.host.
  HttpRequest request = original;
  request.headers.clear();
  request.body.clear();
  const std::vector<std::string> signed_headers{"host"};
  request.query.emplace_back("X-Amz-Algorithm", std::string(kSigV4Algorithm));
  request.query.emplace_back("X-Amz-Credential",
                             credentials.access_key + "/" + credential_scope(amz_date, scope));
  request.query.emplace_back("X-Amz-Date", std::string(amz_date));
  request.query.emplace_back("X-Amz-Expires", std::to_string(expires_in));
  request.query.emplace_back("X-Amz-SignedHeaders", "host");
  // The token joins the query before the canonical text is built, so the signature covers it.
  if (!credentials.token.empty())
    request.query.emplace_back("X-Amz-Security-Token", credentials.token);
  std::string payload = scope.is_s3() ? std::string(kUnsignedPayload) : sha256_hex("");
  std::string canonical = canonical_request(request, signed_headers, payload, scope);
  // Appended after signing, so it is not part of the signed query; expected_signature leaves the
  // same parameter out when verifying.
  request.query.emplace_back("X-Amz-Signature",
                             signature(credentials.secret_key, amz_date, scope,
                                       string_to_sign(amz_date, scope, canonical)));
  return request.url();
}

std::optional<ReceivedSignature> parse_received_signature(const HttpRequest& request) {
  const std::string* header = request.header("Authorization");
  // The query is looked at only when there is no Authorization header. A header with another
  // algorithm ends in nullopt even if the query holds a signature.
  if (header == nullptr) return parse_presigned(request);
  std::string_view text = *header;
  if (text.substr(0, kSigV4Algorithm.size()) != kSigV4Algorithm) return std::nullopt;
  ReceivedSignature out;
  bool have_credential = false;
  // Fields may come in any order and with blanks around them. Unknown names are ignored, but a
  // piece without "=" rejects the whole header, including the empty piece after a trailing comma.
  for (const auto& raw : base::split(text.substr(kSigV4Algorithm.size()), ',')) {
    std::string field = base::trim(raw);
    auto eq = field.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string name = field.substr(0, eq), value = field.substr(eq + 1);
    if (name == "Credential") {
      if (!parse_credential(value, out)) return std::nullopt;
      have_credential = true;
    } else if (name == "SignedHeaders") {
      out.signed_headers = base::split(value, ';');
    } else if (name == "Signature") {
      out.signature = value;
    }
  }
  // The signing time is not in the Authorization header, so X-Amz-Date must be there to rebuild
  // the string to sign.
  const std::string* date = request.header("X-Amz-Date");
  if (!have_credential || out.signed_headers.empty() || out.signature.empty() || date == nullptr)
    return std::nullopt;
  out.amz_date = *date;
  return out;
}

std::string expected_signature(const HttpRequest& request, const ReceivedSignature& received,
                               std::string_view secret_key) {
  std::string payload = received.presigned && received.scope.is_s3()
                            ? std::string(kUnsignedPayload)
                            : payload_hash_of(request, received.scope);
  // Uses the sender's own list of signed headers, so headers added on the way do not change the
  // result.
  std::string canonical =
      canonical_request(request, received.signed_headers, payload, received.scope,
                        received.presigned ? "X-Amz-Signature" : "");
  return signature(secret_key, received.amz_date, received.scope,
                   string_to_sign(received.amz_date, received.scope, canonical));
}

}  // namespace tallymere::providers::aws::wire
