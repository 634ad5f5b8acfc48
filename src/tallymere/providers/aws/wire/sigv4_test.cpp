#include "tallymere/providers/aws/wire/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "tallymere/base/ids.h"
#include "tallymere/base/json.h"
#include "tallymere/providers/aws/wire/transport.h"

namespace tallymere::providers::aws::wire {
namespace {

// Key pairs of AWS's published signing examples.
const Credentials kIamExampleKeys{
    "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, "test"};
const Credentials kS3ExampleKeys{
    "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}, "test"};

HttpRequest make_request(std::string method, std::string host, std::string path,
                         std::vector<std::pair<std::string, std::string>> query = {},
                         Headers headers = {}, std::string body = "") {
  HttpRequest request;
  request.method = std::move(method);
  request.host = std::move(host);
  request.path = std::move(path);
  request.query = std::move(query);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

std::string signature_of(const std::string& authorization) {
  return authorization.substr(authorization.find("Signature=") + 10);
}

TEST(SigV4, IamListUsersExampleStepByStep) {
  HttpRequest request = make_request(
      "GET", "iam.amazonaws.com", "/", {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
      {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
       {"X-Amz-Date", "20150830T123600Z"}});
  SigningScope scope{"us-east-1", "iam"};
  auto signed_headers = headers_to_sign(request);
  EXPECT_EQ(signed_headers, (std::vector<std::string>{"content-type", "host", "x-amz-date"}));
  std::string canonical = canonical_request(request, signed_headers, base::sha256_hex(""), scope);
  EXPECT_EQ(
      canonical,
      "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
      "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
      "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex(canonical),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  std::string to_sign = string_to_sign("20150830T123600Z", scope, canonical);
  EXPECT_EQ(to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(hex_encode(signing_key(kIamExampleKeys.secret_key, "20150830T123600Z", scope)),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");

  sign_request(request, kIamExampleKeys, scope, "20150830T123600Z");
  EXPECT_EQ(*request.header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  EXPECT_EQ(request.header("X-Amz-Security-Token"), nullptr);
  EXPECT_EQ(request.header("x-amz-content-sha256"), nullptr);
}

// RFC 4231 values; the empty key comes after another key, which it must not inherit.
TEST(SigV4, HmacSha256KnownValues) {
  const std::string long_key(131, '\xaa');
  struct Case {
    std::string_view key;
    std::string_view data;
    std::string hex;
  };
  const std::vector<Case> cases{
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string_view(), "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.hex) << c.data;
}

// Derived keys are reused between requests; each change of secret, day, region or service
// must still sign with its own key, also when an earlier scope comes back.
TEST(SigV4, SignaturesFollowEveryChangeOfKeyAndScope) {
  struct Case {
    std::string secret;
    std::string amz_date;
    SigningScope scope;
  };
  const std::string other_secret = kIamExampleKeys.secret_key + "x";
  const std::vector<Case> cases{
      {kIamExampleKeys.secret_key, "20150830T123600Z", {"us-east-1", "iam"}},
      {other_secret, "20150830T123600Z", {"us-east-1", "iam"}},
      {kIamExampleKeys.secret_key, "20150831T000000Z", {"us-east-1", "iam"}},
      {kIamExampleKeys.secret_key, "20150830T123600Z", {"eu-west-1", "iam"}},
      {kIamExampleKeys.secret_key, "20150830T123600Z", {"us-east-1", "ec2"}},
      {kIamExampleKeys.secret_key, "20150830T123600Z", {"us-east-1", "iam"}},
      {other_secret, "20150830T123600Z", {"us-east-1", "iam"}},
  };
  const std::string to_sign = "AWS4-HMAC-SHA256\n20150830T123600Z\nscope\nhash";
  std::set<std::string> distinct;
  for (const auto& c : cases) {
    const std::string expected =
        hex_encode(hmac_sha256(signing_key(c.secret, c.amz_date, c.scope), to_sign));
    EXPECT_EQ(signature(c.secret, c.amz_date, c.scope, to_sign), expected)
        << c.secret << " " << c.amz_date << " " << c.scope.region << " " << c.scope.service;
    distinct.insert(expected);
  }
  EXPECT_EQ(distinct.size(), 5u);
}

// The header-signing examples of the S3 documentation (examplebucket, 2013-05-24).
TEST(SigV4, S3DocumentationExamples) {
  struct Case {
    const char* name;
    HttpRequest request;
    const char* signed_headers;
    const char* signature;
  };
  const Case cases[] = {
      {"GetObject with range",
       make_request("GET", "examplebucket.s3.amazonaws.com", "/test.txt", {},
                    {{"Range", "bytes=0-9"}}),
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"GetBucketLifecycle (sub-resource without value)",
       make_request("GET", "examplebucket.s3.amazonaws.com", "/", {{"lifecycle", ""}}),
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"ListObjects (query sorted by name)",
       make_request("GET", "examplebucket.s3.amazonaws.com", "/",
                    {{"prefix", "J"}, {"max-keys", "2"}}),
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = c.request;
    sign_request(request, kS3ExampleKeys, {"us-east-1", "s3"}, "20130524T000000Z");
    EXPECT_EQ(*request.header("x-amz-content-sha256"), base::sha256_hex(""));
    std::string authorization = *request.header("Authorization");
    EXPECT_NE(authorization.find(std::string("SignedHeaders=") + c.signed_headers + ","),
              std::string::npos)
        << authorization;
    EXPECT_EQ(signature_of(authorization), c.signature);
  }
}

TEST(SigV4, S3PresignedGetObjectExample) {
  HttpRequest request = make_request("GET", "examplebucket.s3.amazonaws.com", "/test.txt");
  std::string url =
      presign_url(request, kS3ExampleKeys, {"us-east-1", "s3"}, "20130524T000000Z", 86400);
  EXPECT_EQ(url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, CanonicalPathEncodingDiffersForS3) {
  SigningScope s3{"us-east-1", "s3"}, lambda{"us-east-1", "lambda"};
  struct Case {
    std::string path;
    std::string s3_line;
    std::string other_line;
  };
  const Case cases[] = {
      {"/my%20key", "/my%20key", "/my%2520key"},
      {"/a/./b/../c//d/", "/a/./b/../c//d/", "/a/c/d/"},
      {"", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = make_request("GET", "h", c.path);
    auto second_line = [](const std::string& canonical) {
      auto start = canonical.find('\n') + 1;
      return canonical.substr(start, canonical.find('\n', start) - start);
    };
    EXPECT_EQ(second_line(canonical_request(request, {"host"}, "x", s3)), c.s3_line);
    EXPECT_EQ(second_line(canonical_request(request, {"host"}, "x", lambda)), c.other_line);
  }
}

TEST(SigV4, HeaderValuesAreTrimmedAndJoined) {
  HttpRequest request =
      make_request("GET", "example.com:443", "/", {},
                   {{"My-Header", "  a   b  c "}, {"my-header", "d"}, {"User-Agent", "x"}});
  auto names = headers_to_sign(request);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "my-header"}));
  std::string canonical = canonical_request(request, names, "x", {"r", "svc"});
  EXPECT_NE(canonical.find("host:example.com\nmy-header:a b c,d\n"), std::string::npos)
      << canonical;
}

TEST(SigV4, TemporaryCredentialsSignTheirToken) {
  HttpRequest request =
      make_request("POST", "sts.us-east-1.amazonaws.com", "/", {}, {}, "Action=GetCallerIdentity");
  Credentials temporary{"ASIAEXAMPLE", "secret", "token/with+chars=", {}, "test"};
  sign_request(request, temporary, {"us-east-1", "sts"}, "20240101T000000Z");
  EXPECT_EQ(*request.header("X-Amz-Security-Token"), "token/with+chars=");
  EXPECT_NE(request.header("Authorization")->find("host;x-amz-date;x-amz-security-token"),
            std::string::npos);
}

// A receiving endpoint recomputes the signature from what it received.
TEST(SigV4, VerificationAcceptsTheSignedRequestAndRejectsTampering) {
  Credentials keys{"AKIDEXAMPLE", "secret-key", "session", {}, "test"};
  struct Case {
    const char* name;
    HttpRequest request;
    SigningScope scope;
  };
  const Case cases[] = {
      {"json body",
       make_request("POST", "127.0.0.1:4566", "/", {}, {{"X-Amz-Target", "Svc.Op"}}, "{\"a\":1}"),
       {"eu-west-1", "logs"}},
      {"s3 object",
       make_request("PUT", "127.0.0.1:4566", "/bucket/a%20b", {{"tagging", ""}}, {}, "data"),
       {"us-west-2", "s3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = c.request;
    sign_request(request, keys, c.scope, "20240102T030405Z");
    auto received = parse_received_signature(request);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->access_key, "AKIDEXAMPLE");
    EXPECT_EQ(received->scope.region, c.scope.region);
    EXPECT_EQ(received->scope.service, c.scope.service);
    EXPECT_EQ(received->amz_date, "20240102T030405Z");
    EXPECT_FALSE(received->presigned);
    EXPECT_EQ(expected_signature(request, *received, "secret-key"), received->signature);
    EXPECT_NE(expected_signature(request, *received, "other-key"), received->signature);
    HttpRequest tampered = request;
    tampered.body += " ";
    if (c.scope.is_s3())
      tampered.set_header("x-amz-content-sha256", base::sha256_hex(tampered.body));
    EXPECT_NE(expected_signature(tampered, *received, "secret-key"), received->signature);
  }
}

TEST(SigV4, VerificationOfPresignedUrl) {
  HttpRequest request = make_request("GET", "127.0.0.1:9000", "/bucket/scans/t/latest.json",
                                     {{"response-content-type", "application/json"}});
  request.scheme = "http";
  Credentials keys{"AKID", "secret", "tok", {}, "test"};
  std::string url = presign_url(request, keys, {"eu-west-1", "s3"}, "20240102T030405Z", 600);
  // What the endpoint receives is the URL itself.
  HttpRequest received = request_for_url("GET", url);
  auto parsed = parse_received_signature(received);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->presigned);
  EXPECT_EQ(parsed->access_key, "AKID");
  EXPECT_EQ(parsed->expires_in, 600);
  EXPECT_EQ(expected_signature(received, *parsed, "secret"), parsed->signature);
  received.path = "/bucket/scans/other/latest.json";
  EXPECT_NE(expected_signature(received, *parsed, "secret"), parsed->signature);
}

TEST(SigV4, MalformedSignaturesAreNotParsed) {
  const char* headers[] = {
      "AWS AKID:abc",
      "AWS4-HMAC-SHA256 Credential=AKID/20240101/us-east-1/aws4_request, SignedHeaders=host, "
      "Signature=ab",
      "AWS4-HMAC-SHA256 Credential=AKID/20240101/us-east-1/s3/aws4_request, Signature=ab",
      "AWS4-HMAC-SHA256 Credential=AKID/2024/us-east-1/s3/aws4_request, SignedHeaders=host, "
      "Signature=ab",
  };
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    HttpRequest request = make_request(
        "GET", "h", "/", {}, {{"Authorization", header}, {"X-Amz-Date", "20240101T000000Z"}});
    EXPECT_FALSE(parse_received_signature(request));
  }
  EXPECT_FALSE(parse_received_signature(make_request("GET", "h", "/")));
}

// ---- botocore, an independent signer, must produce the same signatures ----------------------

struct PeerCase {
  std::string name;
  HttpRequest request;
  SigningScope scope;
  Credentials credentials;
  std::optional<int> presign_expires;
};

Json to_peer_json(const PeerCase& c, const std::string& amz_date) {
  Json query = Json::array(), headers = Json::array();
  for (const auto& [k, v] : c.request.query) query.push_back({k, v});
  for (const auto& [k, v] : c.request.headers) headers.push_back({k, v});
  Json out = {{"method", c.request.method},
              {"url", c.request.scheme + "://" + c.request.host + c.request.path},
              {"query", query},
              {"headers", headers},
              {"body", c.request.body},
              {"service", c.scope.service},
              {"region", c.scope.region},
              {"access_key", c.credentials.access_key},
              {"secret_key", c.credentials.secret_key},
              {"token", c.credentials.token},
              {"amz_date", amz_date}};
  if (c.presign_expires) out["presign_expires"] = *c.presign_expires;
  return out;
}

Json run_botocore(const Json& cases) {
  auto dir = std::filesystem::temp_directory_path() / ("sigv4-peer-" + base::new_uuid4());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.json") << cases.dump();
  std::string command = std::string("/usr/bin/python3 ") + TALLYMERE_SOURCE_DIR +
                        "/tests/peers/botocore_sigv4.py < " + (dir / "in.json").string();
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
  }
  std::filesystem::remove_all(dir);
  return Json::parse(output);
}

std::string query_param(const std::string& url, const std::string& name) {
  auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  return url.substr(at + name.size() + 1,
                    end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

TEST(SigV4, MatchesBotocoreSigner) {
  const Credentials keys{"AKIAEXAMPLE", "secret/Key+with=chars", "", {}, "test"};
  const Credentials temporary{"ASIAEXAMPLE", "tempsecret", "IQoJb3JpZ2luX2VjE/token+=", {}, "test"};
  const std::vector<PeerCase> cases = {
      {"query protocol form body",
       make_request(
           "POST", "sts.us-east-1.amazonaws.com", "/", {},
           {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
           "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fx"),
       {"us-east-1", "sts"},
       keys,
       {}},
      {"json protocol with session token",
       make_request("POST", "ce.us-east-1.amazonaws.com", "/", {},
                    {{"Content-Type", "application/x-amz-json-1.1"},
                     {"X-Amz-Target", "AWSInsightsIndexService.GetCostAndUsage"}},
                    "{\"TimePeriod\":{\"Start\":\"2024-01-01\",\"End\":\"2024-02-01\"}}"),
       {"us-east-1", "ce"},
       temporary,
       {}},
      {"rest-json path and query needing encoding",
       make_request("GET", "lambda.eu-west-1.amazonaws.com",
                    "/2015-03-31/functions/arn%3Aaws%3Alambda%3Afn/tags",
                    {{"Marker", "a b/c+d~e"}, {"MaxItems", "50"}, {"MaxItems", "10"}}),
       {"eu-west-1", "lambda"},
       keys,
       {}},
      {"non-S3 path with dot segments and doubled slashes",
       make_request("GET", "bedrock.us-west-2.amazonaws.com", "/a/./b//c/../model%2Fid"),
       {"us-west-2", "bedrock"},
       keys,
       {}},
      {"S3 key with spaces, plus, tilde and unicode",
       make_request("PUT", "my-bucket.s3.eu-central-1.amazonaws.com",
                    "/scans/t%20x/a%2Bb~c/%C3%A9t%C3%A9.json", {},
                    {{"Content-Type", "application/json"}, {"x-amz-meta-tenant", " acme  corp "}},
                    "{\"x\": 1}"),
       {"eu-central-1", "s3"},
       temporary,
       {}},
      {"S3 path style on a custom endpoint with port",
       make_request("GET", "127.0.0.1:4566", "/bucket", {{"list-type", "2"}, {"prefix", "scans/"}}),
       {"us-east-1", "s3"},
       keys,
       {}},
      {"S3 presigned GET with token and response override",
       make_request("GET", "bucket.s3.amazonaws.com", "/scans/acme/latest.json",
                    {{"response-content-type", "application/json"}}),
       {"us-east-1", "s3"},
       temporary,
       3600},
  };
  const std::string amz_date = "20240315T101112Z";
  Json peer_input = Json::array();
  for (const auto& c : cases) {
    HttpRequest request = c.request;
    request.scheme = "https";
    peer_input.push_back(
        to_peer_json({c.name, request, c.scope, c.credentials, c.presign_expires}, amz_date));
  }
  Json answers = run_botocore(peer_input);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    HttpRequest request = cases[i].request;
    if (cases[i].presign_expires) {
      std::string ours = presign_url(request, cases[i].credentials, cases[i].scope, amz_date,
                                     *cases[i].presign_expires);
      std::string theirs = answers[i]["url"];
      EXPECT_EQ(query_param(ours, "X-Amz-Signature"), query_param(theirs, "X-Amz-Signature"))
          << ours << "\n"
          << theirs;
      continue;
    }
    sign_request(request, cases[i].credentials, cases[i].scope, amz_date);
    EXPECT_EQ(*request.header("Authorization"), answers[i]["authorization"].get<std::string>());
    if (cases[i].scope.is_s3()) {
      EXPECT_EQ(*request.header("x-amz-content-sha256"),
                answers[i]["headers"]["x-amz-content-sha256"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace tallymere::providers::aws::wire
