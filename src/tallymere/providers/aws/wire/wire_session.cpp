/*
 * Sends AWS API calls and creates the sessions and clients that do so. A session holds the
 * credential provider, region, attempts setting and connection pool, and passes them to its
 * clients. A call looks up the operation, picks an endpoint, and goes to invoke, which signs,
 * sends, retries and follows an S3 region redirect before the answer is parsed. Regions learnt
 * that way stay in the client's bucket_regions_ and steer its later calls and presigned URLs.
 * make_session hands assume_role to the credential chain, which can so make an STS call of its
 * own.
 */
#include "tallymere/providers/aws/wire/wire_session.h"

#include "tallymere/base/clock.h"
#include "tallymere/base/errors.h"
#include "tallymere/base/log.h"
#include "tallymere/providers/aws/wire/environment.h"
#include "tallymere/providers/aws/wire/protocol.h"
#include "tallymere/providers/aws/wire/sigv4.h"

namespace tallymere::providers::aws::wire {
namespace {

const base::Logger& logger() {
  static const base::Logger log("tallymere.providers.aws.wire");
  return log;
}

// Seven days (7 * 86400), the longest life SigV4 allows a presigned URL.
constexpr int kMaxPresignSeconds = 604800;

// Empty for parameters that are no object and for a Bucket that is missing or not text; callers
// read that as "no bucket".
std::string bucket_of(const Json& params) {
  if (!params.is_object()) return "";
  auto it = params.find("Bucket");
  return it != params.end() && it->is_string() ? it->get<std::string>() : "";
}

// The <Region> of an S3 error body (AuthorizationHeaderMalformed names the right one).
std::optional<std::string> region_in_body(const std::string& body) {
  auto open = body.find("<Region>");
  if (open == std::string::npos) return std::nullopt;
  // Skips the eight characters of the opening tag. An empty element counts as no region.
  open += 8;
  auto close = body.find("</Region>", open);
  if (close == std::string::npos || close == open) return std::nullopt;
  return body.substr(open, close - open);
}

std::string now_amz_date() { return base::now_utc().compact_utc(); }

// Every client signs with SigV4; other settings would silently sign or address otherwise.
const ClientConfig& checked(const ClientConfig& config) {
  const auto& version = config.signature_version;
  if (version && *version != "v4" && *version != "s3v4")
    throw ValueError("Unsupported signature_version '" + *version +
                     "': only SigV4 (\"v4\", \"s3v4\")");
  const auto& style = config.addressing_style;
  if (style && *style != "auto" && *style != "path" && *style != "virtual")
    throw ValueError("Unsupported addressing_style '" + *style +
                     "': use \"auto\", \"path\" or \"virtual\"");
  return config;
}

std::shared_ptr<WireSession> session_from_keys(const std::string& access_key,
                                               const std::string& secret_key,
                                               const std::string& token,
                                               const std::optional<std::string>& region,
                                               const std::optional<std::string>& max_attempts) {
  // The token may be empty, as long-term keys have none.
  if (access_key.empty() || secret_key.empty())
    throw ValueError("A session from credentials needs an access key and a secret key");
  return std::make_shared<WireSession>(
      static_credentials(Credentials{access_key, secret_key, token, std::nullopt, "explicit"}),
      region, max_attempts);
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here.
// endpoint_ is computed from service_, region_ and config_, so those three have to be declared
// ahead of it.
WireClient::WireClient(const ServiceModel& model, std::string region, ClientConfig config,
                       std::shared_ptr<CredentialProvider> credentials, int max_attempts,
                       TransportOptions transport)
    : model_(model),
      region_(std::move(region)),
      config_(checked(config)),
      service_{model.client_name(), model.service_id(), model.endpoint_prefix(),
               model.signing_name()},
      endpoint_(resolve_endpoint(service_, region_, config_)),
      credentials_(std::move(credentials)),
      max_attempts_(max_attempts),
      transport_(std::move(transport)) {}

const OperationModel& WireClient::find_operation(std::string_view operation) const {
  const OperationModel* op = model_.operation(operation);
  if (op == nullptr)
    throw LookupError("The " + model_.client_name() + " client has no operation '" +
                      std::string(operation) + "'");
  return *op;
}

bool WireClient::has_operation(std::string_view operation) const {
  return model_.operation(operation) != nullptr;
}

PaginatorSpec WireClient::paginator_spec(std::string_view operation) const {
  // An unknown operation and one without a paginator end in the same error, and the model is asked
  // for a paginator only when it knows the operation.
  auto spec = has_operation(operation) ? model_.paginator(operation) : std::nullopt;
  if (!spec) throw ValueError("Operation cannot be paginated: " + std::string(operation));
  return *spec;
}

// A client in us-east-1 sends its first call for a bucket there. Once a redirect has shown the
// bucket to be in eu-west-1, later calls resolve an endpoint for that region and skip the detour.
ResolvedEndpoint WireClient::endpoint_for(const Json& params) {
  std::string bucket = bucket_of(params);
  if (bucket.empty()) return endpoint_;
  auto known = bucket_regions_.find(bucket);
  if (known == bucket_regions_.end() || known->second == endpoint_.signing_region) return endpoint_;
  return resolve_endpoint(service_, known->second, config_);
}

// Builds the unsigned request for both invoke and generate_presigned_url, so a sent call and a
// presigned one address a bucket alike.
HttpRequest WireClient::build_request(const OperationModel& op, const Json& params,
                                      const ResolvedEndpoint& endpoint) const {
  RequestTarget target;
  target.scheme = endpoint.scheme;
  target.host = endpoint.host;
  target.base_path = endpoint.base_path;
  std::string bucket = bucket_of(params);
  target.s3_virtual_host =
      !bucket.empty() && s3_virtual_host(bucket, endpoint, config_.addressing_style);
  return serialize_request(model_, op, params, target);
}

std::optional<std::string> WireClient::redirect_region(const HttpResponse& response,
                                                       const ResolvedEndpoint& endpoint) const {
  if (model_.client_name() != "s3") return std::nullopt;
  if (response.status != 301 && response.status != 307 && response.status != 400)
    return std::nullopt;
  std::optional<std::string> region;
  // The header is preferred; the body is searched only when there is none. An answer to HEAD has
  // no body, so there the header is the only source.
  if (const std::string* header = response.header("x-amz-bucket-region"))
    region = *header;
  else
    region = region_in_body(response.body);
  // Being pointed to the region just used is no redirect: a 400 for some other reason must reach
  // the parser as the error it is.
  if (!region || region->empty() || *region == endpoint.signing_region) return std::nullopt;
  return region;
}

void WireClient::invoke(const OperationModel& op, const Json& params,
                        const ResolvedEndpoint& endpoint, bool redirected,
                        const std::function<void(const HttpResponse&)>& read) {
  // Built once and kept unsigned. Each attempt signs a fresh copy, so no header of an earlier
  // signature is signed again.
  const HttpRequest unsigned_request = build_request(op, params, endpoint);
  const SigningScope scope{endpoint.signing_region, model_.signing_name()};
  // Has no end condition of its own: the loop is left by a return or by an exception.
  for (int attempt = 1;; ++attempt) {
    try {
      HttpRequest request = unsigned_request;
      // Credentials and time are fetched anew for each attempt, since a signature made before a
      // long pause could have expired.
      sign_request(request, credentials_->get(), scope, now_amz_date());
      HttpResponse response = transport_.send(request, op.name);
      // A redirect is followed once. The nested call passes true for redirected, so two regions
      // that name each other cannot send the request back and forth.
      if (auto region = redirected ? std::nullopt : redirect_region(response, endpoint)) {
        logger().debug("S3 bucket %s is in %s; sending %s there", bucket_of(params), *region,
                       op.name);
        // Stored before the nested call, so that later calls go straight to this region whatever
        // becomes of this one.
        bucket_regions_[bucket_of(params)] = *region;
        invoke(op, params, resolve_endpoint(service_, *region, config_), true, read);
        return;
      }
      // Runs inside the try block, so an AwsError raised while reading the answer is retried by
      // the same rule as one from send.
      read(response);
      return;
    } catch (const AwsError& e) {
      // Attempts count from 1: with a maximum of 3 this loop pauses after the first and second
      // failure and lets the third one out unchanged.
      if (attempt >= max_attempts_ || !is_retryable(e)) throw;
      double pause = backoff_.delay(attempt);
      logger().debug("%s %s failed (%s), attempt %d of %d; retrying in %.2f s",
                     model_.client_name(), op.name, e.kind(), attempt, max_attempts_, pause);
      base::sleep_seconds(pause);
    }
  }
}

template <typename Parse>
auto WireClient::call_with(std::string_view operation, const Json& params, Parse parse) {
  const OperationModel& op = find_operation(operation);
  // Null parameters stand for an empty object. The reference keeps the temporary alive until the
  // function returns.
  const Json& input = params.is_null() ? Json::object() : params;
  // Takes the type that parse returns, without calling it here. That type needs a default value
  // and assignment, because the answer is filled in from the callback.
  decltype(parse(model_, op, HttpResponse{})) answer;
  invoke(op, input, endpoint_for(input), false,
         [&](const HttpResponse& response) { answer = parse(model_, op, response); });
  return answer;
}

Json WireClient::call(std::string_view operation, const Json& params) {
  return call_with(operation, params, parse_response);
}

// The same path as call, with a parser that yields MetricDatapoints instead of Json.
MetricDatapoints WireClient::get_metric_datapoints(const Json& params) {
  return call_with("get_metric_statistics", params, parse_datapoints_response);
}

std::string WireClient::generate_presigned_url(std::string_view operation, const Json& params,
                                               int expires_in) {
  const OperationModel& op = find_operation(operation);
  if (expires_in < 1 || expires_in > kMaxPresignSeconds)
    throw ValueError("expires_in must be between 1 and " + std::to_string(kMaxPresignSeconds) +
                     " seconds, got " + std::to_string(expires_in));
  // Nothing is sent to the service here, so no redirect can correct the region: a bucket elsewhere
  // is known only if an earlier call of this client learnt its region.
  ResolvedEndpoint endpoint = endpoint_for(params);
  HttpRequest request = build_request(op, params, endpoint);
  return presign_url(request, credentials_->get(), {endpoint.signing_region, model_.signing_name()},
                     now_amz_date(), expires_in);
}

WireSession::WireSession(std::shared_ptr<CredentialProvider> credentials,
                         std::optional<std::string> region,
                         std::optional<std::string> max_attempts_setting)
    : credentials_(std::move(credentials)),
      region_(std::move(region)),
      max_attempts_setting_(std::move(max_attempts_setting)),
      transport_(transport_options_from_environment()) {
  // Tests the member, because the parameter of the same purpose has already been moved from.
  if (!credentials_) throw ValueError("WireSession needs a credential provider");
  // The options are passed on to every client with this pointer in them, so all clients of a
  // session draw on one set of connections.
  transport_.connections = std::make_shared<ConnectionPool>();
}

std::shared_ptr<AwsClient> WireSession::create_client(const std::string& service_name,
                                                      const std::optional<std::string>& region_name,
                                                      const ClientConfig& config) {
  const ServiceModel& model = service_model(service_name);
  // The argument wins over the session's region, and us-east-1 is the last resort.
  std::string region = region_name.value_or(region_.value_or("us-east-1"));
  int attempts = max_attempts_setting(max_attempts_setting_ ? &*max_attempts_setting_ : nullptr);
  return std::make_shared<WireClient>(model, std::move(region), config, credentials_, attempts,
                                      transport_);
}

std::shared_ptr<RawSession> WireSession::with_credentials(const std::string& access_key_id,
                                                          const std::string& secret_access_key,
                                                          const std::string& session_token) {
  // The new session keeps this one's attempts setting but not its region, so its clients use
  // us-east-1 unless create_client is given one. It also gets a connection pool of its own.
  return session_from_keys(access_key_id, secret_access_key, session_token, std::nullopt,
                           max_attempts_setting_);
}

Credentials assume_role(const Credentials& source, const AssumeRoleRequest& request,
                        const std::optional<std::string>& default_region) {
  std::string region = request.region.value_or(default_region.value_or("us-east-1"));
  // Signs with the source credentials, through a client that lives only for this call and shares
  // no connections with a session.
  WireClient sts(service_model("sts"), region, {}, static_credentials(source),
                 max_attempts_setting(), transport_options_from_environment());
  Json params = {{"RoleArn", request.role_arn}, {"RoleSessionName", request.session_name}};
  // Optional members are left out when unset instead of being sent empty.
  if (!request.external_id.empty()) params["ExternalId"] = request.external_id;
  if (request.duration_seconds) params["DurationSeconds"] = *request.duration_seconds;
  Json answer = sts.call("assume_role", params);
  const Json& issued = answer.value("Credentials", Json::object());
  Credentials out;
  out.access_key = issued.value("AccessKeyId", "");
  out.secret_key = issued.value("SecretAccessKey", "");
  out.token = issued.value("SessionToken", "");
  // Missing members were read as empty text above, so an incomplete answer stops here rather than
  // at the first request signed with it.
  if (out.access_key.empty() || out.secret_key.empty())
    throw AwsError("CredentialRetrievalError", "",
                   "AssumeRole of " + request.role_arn + " returned no credentials", "AssumeRole");
  if (issued.contains("Expiration") && issued["Expiration"].is_string())
    out.expiration = base::DateTime::try_parse_iso(issued["Expiration"].get<std::string>());
  out.method = "assume-role";
  return out;
}

std::shared_ptr<WireSession> make_session(const std::optional<std::string>& profile,
                                          const std::optional<std::string>& region) {
  const std::string profile_name = selected_profile(profile);
  SharedConfig config = SharedConfig::load();
  const Profile* settings = config.profile(profile_name);
  // A missing profile is an error only if the argument or a variable asked for one. Without that,
  // settings stays null and the steps below skip it.
  if (settings == nullptr &&
      (profile || env_value("AWS_PROFILE") || env_value("AWS_DEFAULT_PROFILE")))
    throw AwsError("ProfileNotFound", "",
                   "The config profile (" + profile_name + ") could not be found", "");
  // The first source that has a value wins: the argument, AWS_REGION, AWS_DEFAULT_REGION, then the
  // profile.
  std::optional<std::string> session_region = region;
  if (!session_region) session_region = env_value("AWS_REGION");
  if (!session_region) session_region = env_value("AWS_DEFAULT_REGION");
  if (!session_region && settings)
    if (const std::string* value = settings->get("region")) session_region = *value;
  // Passed on as text; create_client turns it into a number for each client.
  std::optional<std::string> attempts;
  if (settings)
    if (const std::string* value = settings->get("max_attempts")) attempts = *value;
  auto credentials = default_credential_chain(
      profile, [session_region](const Credentials& source, const AssumeRoleRequest& request) {
        return assume_role(source, request, session_region);
      });
  return std::make_shared<WireSession>(std::move(credentials), std::move(session_region),
                                       std::move(attempts));
}

std::shared_ptr<WireSession> make_session_from_credentials(
    const std::string& access_key, const std::string& secret_key, const std::string& token,
    const std::optional<std::string>& region) {
  // The region is taken as given; unlike in make_session, no variable or profile fills it in.
  return session_from_keys(access_key, secret_key, token, region, std::nullopt);
}

}  // namespace tallymere::providers::aws::wire
