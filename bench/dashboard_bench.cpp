// How long the dashboard server takes to answer a GET: on a new connection while other clients
// hold connections open with a request head they never finish (each iteration opens the slow
// connections, not timed, then times one GET of the scan), and on a connection kept alive
// between requests, as a browser loads the page's files.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tallymere/cli/dashboard_server.h"
#include "tests/support/loopback_ports.h"
#include "tests/support/temp_folder.h"

namespace {

using tallymere::testing_support::connect_to_loopback;

using tallymere::cli::DashboardServer;

// A dashboard served with the shipped limits, and a client of it.
struct ServedDashboard {
  ServedDashboard() {
    std::ofstream(folder.path() / "index.html") << "<!doctype html><p>the dashboard</p>\n";
    std::ofstream(folder.path() / "demo_output.json") << "{\"findings\": []}\n";
    server.start();
    client.set_read_timeout(std::chrono::seconds(60));
  }

  const tallymere::testing_support::TempFolder folder{"tallymere-dashboard-bench"};
  const int port = tallymere::testing_support::free_loopback_port();
  DashboardServer server{folder.path().string(), port};
  httplib::Client client{"127.0.0.1", port};
};

void BM_GetWhileSlowClientsWait(benchmark::State& state) {
  ServedDashboard dashboard;
  const int port = dashboard.port;
  httplib::Client& client = dashboard.client;

  for (auto _ : state) {
    std::vector<int> slow;
    for (int i = 0; i < state.range(0); ++i) {
      slow.push_back(connect_to_loopback(port));
      const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
      send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server takes them
    const auto start = std::chrono::steady_clock::now();
    const auto answer = client.Get("/demo_output.json");
    const auto end = std::chrono::steady_clock::now();
    if (!answer || answer->status != 200) state.SkipWithError("the GET was not answered");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    for (int fd : slow) close(fd);
  }
}
BENCHMARK(BM_GetWhileSlowClientsWait)
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetOnAKeptAliveConnection(benchmark::State& state) {
  ServedDashboard dashboard;
  dashboard.client.set_keep_alive(true);
  dashboard.client.Get("/");  // the connection's first request
  for (auto _ : state) {
    const auto answer = dashboard.client.Get("/demo_output.json");
    if (!answer || answer->status != 200) state.SkipWithError("the GET was not answered");
  }
}
BENCHMARK(BM_GetOnAKeptAliveConnection)->Unit(benchmark::kMillisecond);

}  // namespace
