// fakeaws: a local AWS-compatible endpoint that answers from a world fixture.
//
//   fakeaws --world FILE [--port N] [--host ADDR] [--latency-ms N] [--record FILE]
//           [--max-page-items N] [--empty-first-page]
//
// The first line on standard output is "fakeaws listening on http://HOST:PORT"; SIGTERM or
// SIGINT stops it cleanly. See README.md beside this file.
#include <pthread.h>
#include <sys/prctl.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "endpoint.h"
#include "server.h"
#include "tallymere/base/errors.h"

using namespace tallymere::fakeaws;

int main(int argc, char** argv) {
  CLI::App app{"fakeaws: a local AWS-compatible endpoint that answers from a world fixture"};
  std::string world_path, record_path;
  ServerOptions options;
  app.add_option("--world", world_path, "world fixture (JSON)")->required();
  app.add_option("--port", options.port, "port to listen on (0: a free one)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", options.host, "address to listen on");
  app.add_option("--latency-ms", options.latency_ms, "delay added to every AWS answer")
      ->check(CLI::Range(0, 600000));
  app.add_option("--record", record_path, "append every call to this NDJSON file");
  PagingQuirks quirks;
  app.add_option("--max-page-items", quirks.max_items,
                 "at most this many items on a page of any operation that pages by token")
      ->check(CLI::Range(1, 1000000));
  app.add_flag("--empty-first-page", quirks.empty_first_page,
               "the first page of any operation that pages by token lists nothing");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by one thread with sigwait; every other thread blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // --latency-ms holds answers back for exactly that long, not up to 50 us more.
  prctl(PR_SET_TIMERSLACK, 1UL);

  try {
    std::optional<Recorder> recorder;
    if (record_path.empty()) {
      recorder.emplace();
    } else {
      recorder.emplace(record_path);
    }
    Endpoint endpoint(load_world(world_path), *recorder, quirks);
    Server server(endpoint, options);
    const int port = server.bind();
    std::printf("fakeaws listening on http://%s:%d\n", options.host.c_str(), port);
    std::fflush(stdout);
    std::thread stopper([&] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      server.stop();
    });
    server.run();
    // A stop that came from elsewhere leaves the signal thread waiting: wake it.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
  } catch (const tallymere::Error& e) {
    std::fprintf(stderr, "fakeaws: %s\n", e.what());
    return 2;
  }
}
