// The work of one AWS call apart from the network, step by step: tallymere builds and signs a
// DescribeVolumes page request, fakeaws checks and answers it, tallymere parses the answer.
// scan_bench.py measures these costs inside whole scans; these show which side and which
// step a change moves. Each iteration handles one request.
#include <benchmark/benchmark.h>

#include <string>

#include "endpoint.h"
#include "tallymere/providers/aws/wire/protocol.h"
#include "tallymere/providers/aws/wire/sigv4.h"

namespace {

namespace wire = tallymere::providers::aws::wire;
using tallymere::Json;
using tallymere::fakeaws::Endpoint;
using tallymere::fakeaws::Recorder;

constexpr const char* kHost = "127.0.0.1:4566";
const wire::Credentials kKeys{"AKIABENCH00000000001", "secret1", "", std::nullopt, "bench"};

// One account with 20 volumes in us-east-1, answered one volume a page.
std::string world_text() {
  Json volumes = Json::array();
  for (int i = 0; i < 20; ++i) {
    volumes.push_back({{"VolumeId", "vol-bench-" + std::to_string(i)},
                       {"Size", 100},
                       {"State", "available"},
                       {"VolumeType", "gp2"},
                       {"AvailabilityZone", "us-east-1a"},
                       {"CreateTime", "2024-01-01T00:00:00+00:00"}});
  }
  Json world = {
      {"regions", {"us-east-1"}},
      {"accounts",
       {{{"id", "111111111111"},
         {"credentials",
          {{{"access_key_id", kKeys.access_key}, {"secret_access_key", kKeys.secret_key}}}},
         {"services",
          {{"ec2",
            {{"DescribeVolumes", {{"response", {{"Volumes", volumes}}}, {"page_size", 1}}}}}}}}}}};
  return world.dump();
}

const wire::ServiceModel& ec2() { return wire::service_model("ec2"); }
const wire::OperationModel& describe_volumes() { return *ec2().operation("describe_volumes"); }

// The request as tallymere sends it and fakeaws receives it (with the headers curl adds).
wire::HttpRequest signed_request(const Json& params) {
  wire::HttpRequest request =
      wire::serialize_request(ec2(), describe_volumes(), params, {"http", kHost, "", false});
  wire::sign_request(request, kKeys, {"us-east-1", "ec2"}, "20240101T000000Z");
  request.headers.emplace_back("Host", kHost);
  request.headers.emplace_back("User-Agent", "tallymere/bench");
  request.headers.emplace_back("Accept", "*/*");
  request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  return request;
}

struct Fixture {
  Recorder recorder;
  Endpoint endpoint{tallymere::fakeaws::parse_world(world_text(), "bench.json"), recorder};
  Json second_page_params;
  wire::HttpRequest second_page;
  wire::HttpResponse answer;

  Fixture() {
    Json first = wire::parse_response(ec2(), describe_volumes(),
                                      endpoint.handle(signed_request(Json::object())));
    second_page_params = {{"NextToken", first.at("NextToken")}};
    second_page = signed_request(second_page_params);
    answer = endpoint.handle(second_page);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BuildAndSignRequest(benchmark::State& state) {
  const Json& params = fixture().second_page_params;
  for (auto _ : state) benchmark::DoNotOptimize(signed_request(params));
}
BENCHMARK(BM_BuildAndSignRequest);

void BM_FakeawsAnswer(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t handled = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.endpoint.handle(f.second_page));
    if (++handled % 4096 == 0) f.recorder.clear();  // the call record would grow unbounded
  }
}
BENCHMARK(BM_FakeawsAnswer);

void BM_ParseAnswer(benchmark::State& state) {
  const wire::HttpResponse& answer = fixture().answer;
  for (auto _ : state)
    benchmark::DoNotOptimize(wire::parse_response(ec2(), describe_volumes(), answer));
}
BENCHMARK(BM_ParseAnswer);

}  // namespace
