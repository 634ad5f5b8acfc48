/*
 * Turns a received HTTP request into the fake service's answer. Endpoint::handle reads the
 * signature, routes the request among the services of its credential scope, checks the caller,
 * decodes the parameters, asks responder_ for an outcome and encodes it; a fault at any of these
 * stages ends in an encoded error instead. Once an operation is matched, the request also goes to
 * recorder_, whether it succeeds or is refused. The constructor checks the fixture's names against
 * the service models first, so a wrong name throws before any request is handled.
 */
#include "endpoint.h"

#include "codec.h"
#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/ids.h"
#include "tallymere/base/text.h"
#include "tallymere/providers/aws/wire/sigv4.h"

namespace tallymere::fakeaws {
namespace {

using wire::HttpRequest;
using wire::HttpResponse;

// handle raises `missing` itself, as there is no signature to check; the others come from
// authenticate. `expired` concerns the credential, `url_expired` the lifetime of a pre-signed URL.
enum class AuthFault { missing, unknown_key, bad_token, expired, bad_signature, url_expired };

// AWS's own answers to a request it cannot authenticate. S3 words them its own way.
ErrorSpec auth_error(AuthFault fault, bool s3) {
  // Outside S3 an unknown key and a wrong token get the same answer. S3 tells them apart, and
  // answers both token faults with 400 where the other services use 403.
  switch (fault) {
    case AuthFault::missing:
      return s3 ? ErrorSpec{"AccessDenied", "Access Denied", 403}
                : ErrorSpec{"MissingAuthenticationToken", "Request is missing Authentication Token",
                            403};
    case AuthFault::unknown_key:
      return s3 ? ErrorSpec{"InvalidAccessKeyId",
                            "The AWS Access Key Id you provided does not exist in our records.",
                            403}
                : ErrorSpec{"InvalidClientTokenId",
                            "The security token included in the request is invalid.", 403};
    case AuthFault::bad_token:
      return s3 ? ErrorSpec{"InvalidToken", "The provided token is malformed or otherwise invalid.",
                            400}
                : ErrorSpec{"InvalidClientTokenId",
                            "The security token included in the request is invalid.", 403};
    case AuthFault::expired:
      return s3 ? ErrorSpec{"ExpiredToken", "The provided token has expired.", 400}
                : ErrorSpec{"ExpiredToken", "The security token included in the request is expired",
                            403};
    case AuthFault::bad_signature:
      return s3 ? ErrorSpec{"SignatureDoesNotMatch",
                            "The request signature we calculated does not match the signature you "
                            "provided. "
                            "Check your key and signing method.",
                            403}
                : ErrorSpec{
                      "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you "
                      "provided. "
                      "Check your AWS Secret Access Key and signing method. Consult the service "
                      "documentation for details.",
                      403};
    case AuthFault::url_expired:
      return {"AccessDenied", "Request has expired", 403};
  }
  return {};
}

// The first match wins when a name is repeated. A missing member and an empty one both give an
// empty string.
std::string query_value(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.query) {
    if (key == name) return value;
  }
  return {};
}

// The session token the request carries: header, or query of a pre-signed URL.
std::string session_token(const HttpRequest& request, bool presigned) {
  if (presigned) return query_value(request, "X-Amz-Security-Token");
  const std::string* token = request.header("X-Amz-Security-Token");
  return token ? *token : std::string();
}

// Returns 0 for text it cannot read, which dates a pre-signed URL to 1970 and so normally makes it
// count as expired.
std::int64_t amz_date_seconds(const std::string& amz_date) {
  // "20240115T103000Z"
  if (amz_date.size() != 16) return 0;
  // Puts in the ISO separators the parser is given: "20240115T103000Z" becomes
  // "2024-01-15T10:30:00Z".
  auto at = base::DateTime::try_parse_iso(
      amz_date.substr(0, 4) + "-" + amz_date.substr(4, 2) + "-" + amz_date.substr(6, 2) + "T" +
      amz_date.substr(9, 2) + ":" + amz_date.substr(11, 2) + ":" + amz_date.substr(13, 2) + "Z");
  return at ? static_cast<std::int64_t>(at->epoch_seconds()) : 0;
}

// Checks who signed the request; the fault, or nothing when the signature holds.
std::optional<AuthFault> authenticate(const HttpRequest& request,
                                      const wire::ReceivedSignature& received,
                                      const std::optional<Identity>& identity) {
  // The first fault found is the one reported, and the key has to be known before its token,
  // expiry and secret can be compared.
  if (!identity) return AuthFault::unknown_key;
  const Credential& key = identity->credential;
  // Works both ways: a token is refused if the credential has none, and its absence is refused if
  // the credential has one.
  if (session_token(request, received.presigned) != key.session_token) return AuthFault::bad_token;
  const auto now = static_cast<std::int64_t>(base::now_utc().epoch_seconds());
  // The expiry second itself is already too late: a key that expires at 1000 is refused at 1000.
  if (key.expires && now >= *key.expires) return AuthFault::expired;
  if (wire::expected_signature(request, received, key.secret_access_key) != received.signature) {
    return AuthFault::bad_signature;
  }
  // Here the last second still counts: signed at 1000 for 60 seconds, a URL passes at 1060 and
  // fails at 1061. Coming after the signature check, a URL that is both badly signed and too old
  // is reported as badly signed.
  if (received.presigned && received.expires_in &&
      now > amz_date_seconds(received.amz_date) + *received.expires_in) {
    return AuthFault::url_expired;
  }
  return std::nullopt;
}

// Every service and operation a fixture names must exist in the service models.
void check_names(const World& world) {
  const auto known = wire::known_services();
  for (const auto& account : world.accounts) {
    for (const auto& [service, regions] : account.services) {
      const std::string where = world.source + ": " + account.where + ".services." + service;
      if (std::find(known.begin(), known.end(), service) == known.end()) {
        throw ValueError(where + ": unknown service (known: " + base::join(known, ", ") + ")");
      }
      const auto& model = wire::service_model(service);
      for (const auto& [region, operations] : regions) {
        for (const auto& [name, answers] : operations) {
          // A fixture may use either of an operation's two names, the API's or the snake_case one.
          if (!model.operation_by_name(name) && !model.operation(name)) {
            // The location is taken from the first answer, so an operation's list of answers must
            // not be empty.
            std::string path = answers.front().where;
            if (path.ends_with(']')) path.erase(path.rfind('['));  // "Op[0]": the operation
            throw ValueError(world.source + ": " + path + ": " + service + " has no operation \"" +
                             name + "\"");
          }
        }
      }
    }
  }
}

// The plain output token paths of a paginator whose member the operation's output types as a
// number; a client parses those as numbers, so they cannot carry a text token.
std::set<std::string> numeric_tokens(const wire::OperationModel& op,
                                     const providers::aws::PaginatorSpec& paginator) {
  std::set<std::string> numeric;
  for (const auto& token : paginator.output_tokens) {
    const wire::Shape* shape = op.output;
    for (const auto& part : base::split(token, '.')) {
      // Follows a dotted path one member at a time. Once a part is not found the shape stays null,
      // and the token is left out of the set.
      const wire::MemberRef* member = shape ? shape->find_member(part) : nullptr;
      shape = member ? member->shape : nullptr;
    }
    if (shape && (shape->type == wire::ShapeType::Integer || shape->type == wire::ShapeType::Long))
      numeric.insert(token);
  }
  return numeric;
}

}  // namespace

// The comma expression runs check_names while `world` is still whole, and only then moves it into
// the responder.
Endpoint::Endpoint(World world, Recorder& recorder, PagingQuirks quirks)
    : responder_((check_names(world), std::move(world)), quirks), recorder_(recorder) {
  // Decodes every service model now rather than inside the first request.
  services_signed_as("");
}

HttpResponse Endpoint::handle(const HttpRequest& request) {
  const std::string request_id = base::new_uuid4();
  const auto received = wire::parse_received_signature(request);
  if (!received) {
    // Without a signature the service is unknown, so the request's look decides: GET /bucket gets
    // S3's AccessDenied, POST / gets MissingAuthenticationToken.
    const bool s3_like = request.method != "POST" || request.path != "/";
    return encode_error(nullptr, "", auth_error(AuthFault::missing, s3_like), request_id, request);
  }
  Route route = route_request(services_signed_as(received->scope.service), request);
  // Comes before authentication, so an unknown action gets this answer even from an unknown key,
  // and nothing is recorded.
  if (!route.operation) {
    return encode_error(route.service, route.action, unknown_action(route), request_id, request);
  }
  const auto& op = *route.operation;
  const std::string service = route.service->client_name();
  const auto identity = responder_.identify(received->access_key);
  // The account is null for an unknown key, and params stays an empty object if the request fails
  // before decoding.
  Json record = {{"service", service},
                 {"operation", op.name},
                 {"region", received->scope.region},
                 {"account", identity ? Json(identity->account->id) : Json(nullptr)},
                 {"params", Json::object()}};
  // Moves the record away, so it may run only once per request and its result must be returned
  // straight away.
  auto fail = [&](const ErrorSpec& error) {
    record["status"] = error.status;
    record["error"] = error.code;
    recorder_.record(std::move(record));
    return encode_error(route.service, op.name, error, request_id, request);
  };
  // Precedes decoding: a request with both a bad signature and unreadable parameters gets the
  // signature error.
  if (auto fault = authenticate(request, *received, identity)) {
    return fail(auth_error(*fault, received->scope.is_s3()));
  }
  Call call;
  call.service = service;
  call.operation = op.name;
  call.python_name = op.python_name;
  call.region = received->scope.region;
  call.paginator = route.service->paginator(op.python_name);
  // Under paging quirks, operations that the models leave unpaged page by their token too.
  if (!call.paginator && responder_.quirks().any())
    call.paginator = token_paging(*route.service, op);
  if (call.paginator) call.numeric_tokens = numeric_tokens(op, *call.paginator);
  try {
    call.params = decode_request(route, request);
  } catch (const DecodeError& e) {
    return fail(e.error);
  }
  record["params"] = call.params;
  // The identity is present here, since authenticate reports a fault when it is not.
  Outcome outcome = responder_.answer(call, *identity);
  // Set before the error check, so that an error outcome is recorded with its source too.
  record["answer"] = outcome.source;
  if (outcome.error) return fail(*outcome.error);
  record["status"] = 200;
  // The field appears only when true; readers of the record must take its absence as false.
  if (outcome.more) record["more"] = true;
  recorder_.record(std::move(record));
  return encode_output(route, outcome.result(), request_id);
}

}  // namespace tallymere::fakeaws
