// Opens a saved scan in the local dashboard: the dashboard's files and the scan are copied
// into a private temporary folder and served on 127.0.0.1 until the user stops the command.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tallymere::cli {

// The port asked for when the caller names none.
inline constexpr int DEFAULT_PORT = 6420;

// The dashboard: the folder "dashboard_dist" beside the modules (an absolute path with
// symbolic links resolved), with "index.html" at its top.
extern const std::string DASHBOARD_DIST;

struct BrowserOptions {
  std::string input_file;   // the scan file, as the user gave it
  int port = DEFAULT_PORT;  // the first port to try
  bool no_open = false;     // print the address without opening a browser
  std::string dashboard_dist = DASHBOARD_DIST;
};

// Checks the scan file (it must be JSON) and the dashboard, serves a copy of both on
// 127.0.0.1 and opens the user's browser on it; returns once the user stops the server with
// Ctrl+C or SIGTERM. A failure the user must fix is printed as "Error: ..." on standard error
// and ends the command with CommandExit{1}. The served folder is removed when the process
// exits.
void run_browser(const BrowserOptions& options);

// The first port from `start` to start + max_attempts - 1 that can be bound on 127.0.0.1
// now; ports outside 1-65535 count as taken. Throws OsError "No available port in range
// START-END" when none can.
int _find_available_port(int start, int max_attempts = 10);

// The parts of run_browser.

// A new private folder "tallymere-browser-XXXXXX" in the temporary folder, removed when the
// process exits, holding a copy of the dashboard and the scan as "demo_output.json"; every
// copy keeps its file's permission bits and access and modification times. Returns its path.
std::string make_served_folder(const std::string& dashboard_dist, const std::string& scan_file);

// "http://127.0.0.1:PORT?embedded=1&name=NAME", NAME being the scan file's name
// percent-encoded.
std::string dashboard_address(int port, const std::string& input_file);

// How long a connection may take to send the head of a request (line and headers), counted
// from its start or from its last answer; an idle connection is closed after as long.
inline constexpr std::chrono::milliseconds REQUEST_HEAD_LIMIT{10'000};

// How many connections may be open at once; more are closed as soon as they come.
inline constexpr std::size_t CONNECTION_LIMIT = 256;

// The HTTP server of a served folder on 127.0.0.1, answering one request at a time. A GET of
// any path that is no file below the folder answers "index.html"; requests whose Host header
// is not 127.0.0.1 or localhost with the server's port are refused with 403, and requests
// that carry a body with 413, unread, closing the connection. One thread watches the open
// connections while their request heads come and hands each whole one to one of eight
// connection threads, which holds the connection only while it answers; a connection whose
// head has not come whole within `head_limit` is closed unanswered. So slow or idle clients
// never keep another request waiting. Logs nothing.
class DashboardServer {
 public:
  // Binds the port; throws OsError when it cannot.
  DashboardServer(std::string root, int port,
                  std::chrono::milliseconds head_limit = REQUEST_HEAD_LIMIT,
                  std::size_t most_connections = CONNECTION_LIMIT);
  ~DashboardServer();  // stops serving
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  // Serves on a background thread.
  void start();
  // Returns once the serving loop has finished its current request and ended.
  void stop();
  // False once the serving loop has ended, on its own or through stop().
  bool serving() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tallymere::cli
