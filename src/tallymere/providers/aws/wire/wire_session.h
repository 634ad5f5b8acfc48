// The wire layer's sessions and clients: AWS calls serialised from the service models,
// signed with SigV4, sent over HTTP with retries, and parsed back into JSON.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tallymere/providers/aws/wire/client.h"
#include "tallymere/providers/aws/wire/credentials.h"
#include "tallymere/providers/aws/wire/endpoints.h"
#include "tallymere/providers/aws/wire/model.h"
#include "tallymere/providers/aws/wire/retry.h"
#include "tallymere/providers/aws/wire/transport.h"

namespace tallymere::providers::aws::wire {

// A client of one service in one region. S3 requests answered with a redirect to the
// bucket's region are sent again, once, to that region (and the bucket's region is
// remembered for the client's later calls).
class WireClient : public AwsClient {
 public:
  WireClient(const ServiceModel& model, std::string region, ClientConfig config,
             std::shared_ptr<CredentialProvider> credentials, int max_attempts,
             TransportOptions transport = {});

  const std::string& service_name() const override { return model_.client_name(); }
  const std::string& region_name() const override { return region_; }
  Json call(std::string_view operation, const Json& params = Json::object()) override;
  // Reads the answer's XML straight into points.
  MetricDatapoints get_metric_datapoints(const Json& params) override;
  bool has_operation(std::string_view operation) const override;
  PaginatorSpec paginator_spec(std::string_view operation) const override;
  // Valid for 1 to 604800 seconds (the SigV4 maximum); other values are ValueErrors.
  std::string generate_presigned_url(std::string_view operation, const Json& params,
                                     int expires_in = 3600) override;

  const ResolvedEndpoint& endpoint() const { return endpoint_; }
  int max_attempts() const { return max_attempts_; }

 private:
  const OperationModel& find_operation(std::string_view operation) const;
  ResolvedEndpoint endpoint_for(const Json& params);
  HttpRequest build_request(const OperationModel& op, const Json& params,
                            const ResolvedEndpoint& endpoint) const;
  // The operation's answer as `parse` (parse_response or another reader of its signature)
  // reads it.
  template <typename Parse>
  auto call_with(std::string_view operation, const Json& params, Parse parse);
  // Sends the request, retrying throttled and failed attempts and following S3 redirects,
  // until `read` takes an answer without raising an error worth another attempt.
  void invoke(const OperationModel& op, const Json& params, const ResolvedEndpoint& endpoint,
              bool redirected, const std::function<void(const HttpResponse&)>& read);
  std::optional<std::string> redirect_region(const HttpResponse& response,
                                             const ResolvedEndpoint& endpoint) const;

  const ServiceModel& model_;
  std::string region_;
  ClientConfig config_;
  ServiceEndpointInfo service_;
  ResolvedEndpoint endpoint_;
  std::shared_ptr<CredentialProvider> credentials_;
  int max_attempts_;
  HttpTransport transport_;
  Backoff backoff_;
  std::map<std::string, std::string> bucket_regions_;  // S3 buckets found elsewhere
};

// A session: credentials, a default region and settings; builds WireClients. The transport
// settings are read from the environment when the session is made (ValueError when one is
// not valid).
class WireSession : public RawSession {
 public:
  WireSession(std::shared_ptr<CredentialProvider> credentials, std::optional<std::string> region,
              std::optional<std::string> max_attempts_setting = std::nullopt);

  std::optional<std::string> region_name() const override { return region_; }
  // Thread-safe. The region is the one given, else the session's, else "us-east-1".
  std::shared_ptr<AwsClient> create_client(const std::string& service_name,
                                           const std::optional<std::string>& region_name,
                                           const ClientConfig& config = {}) override;
  // A session with these credentials, this session's settings and no default region.
  std::shared_ptr<RawSession> with_credentials(const std::string& access_key_id,
                                               const std::string& secret_access_key,
                                               const std::string& session_token) override;
  const std::shared_ptr<CredentialProvider>& credentials() const { return credentials_; }

 private:
  std::shared_ptr<CredentialProvider> credentials_;
  std::optional<std::string> region_;
  std::optional<std::string> max_attempts_setting_;  // the profile's max_attempts
  TransportOptions transport_;                       // its clients' (one pool of connections)
};

// A session as the AWS CLI would build it: credentials from the default chain for the
// profile (explicit, else AWS_PROFILE, else "default"); region from the argument, else
// AWS_REGION, AWS_DEFAULT_REGION or the profile's "region". Role profiles assume their role
// through STS. Throws AwsError "ProfileNotFound" for a named profile that does not exist.
std::shared_ptr<WireSession> make_session(const std::optional<std::string>& profile = std::nullopt,
                                          const std::optional<std::string>& region = std::nullopt);

// A session with given credentials, such as an AssumeRole answer's.
std::shared_ptr<WireSession> make_session_from_credentials(
    const std::string& access_key, const std::string& secret_key, const std::string& token = "",
    const std::optional<std::string>& region = std::nullopt);

// STS AssumeRole with the source credentials; the STS client is in the request's region,
// else `default_region`, else "us-east-1".
Credentials assume_role(const Credentials& source, const AssumeRoleRequest& request,
                        const std::optional<std::string>& default_region = std::nullopt);

}  // namespace tallymere::providers::aws::wire
