#pragma once
// A PostgreSQL server of a test's own, run by scripts/postgres_server.sh in a
// fresh temporary directory: its data, its Unix socket and a loopback address
// of its own. Stopped, and its directory removed, when the object goes away.
// POSIX only (the script runs under bash).
//
//   vextra_test::PostgresServer server;
//   ASSERT_TRUE(server.Start()) << server.error();
//   PGconn* conn = PQconnectdb(server.uri().c_str());

#include <cstdio>
#include <string>
#include <utility>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace vextra_test {

class PostgresServer {
 public:
#ifdef VEXTRA_POSTGRES_SERVER_SCRIPT
  PostgresServer() : PostgresServer(VEXTRA_POSTGRES_SERVER_SCRIPT) {}
#endif
  explicit PostgresServer(std::string script) : script_(std::move(script)) {}
  ~PostgresServer() { Stop(); }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Starts the server and waits until it accepts connections. A start after
  // Stop() keeps the data, the address and the port, so uri() stays the same.
  // False, with error() holding the script's output, when it cannot start.
  bool Start() {
    std::string output;
    if (!Run("start", &output)) return false;
    // The URI is the script's last line.
    std::string last = output;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.find_last_of('\n') == std::string::npos ? 0 : last.find_last_of('\n') + 1);
    if (last.rfind("postgresql://", 0) != 0) {
      error_ = "postgres_server.sh start printed no URI: " + output;
      return false;
    }
    uri_ = last;
    return true;
  }

  // Stops the server fast (open connections are cut, committed rows kept).
  // Does nothing when it does not run; false with error() when it would not stop.
  bool Stop() {
    std::string output;
    return Run("stop", &output);
  }

  // postgresql://user:password@address:port/database, over loopback TCP.
  const std::string& uri() const { return uri_; }
  // The same database over the server's Unix socket.
  std::string socketUri() const { return "postgresql:///vextra?host=" + dir_.str() + "&user=vextra&port=" + Port(); }
  const std::string& error() const { return error_; }
  std::string dir() const { return dir_.str(); }

 private:
  std::string Port() const {
    const size_t colon = uri_.rfind(':');
    const size_t slash = uri_.rfind('/');
    return colon == std::string::npos || slash < colon ? "" : uri_.substr(colon + 1, slash - colon - 1);
  }

  // Runs the script with its output (both streams) in *output; false with
  // error() set when it fails.
  bool Run(const std::string& command, std::string* output) {
    const std::string line = "bash '" + script_ + "' " + command + " '" + dir_.str() + "' 2>&1";
    std::FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
      error_ = "cannot run " + line;
      return false;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) {
      error_ = "postgres_server.sh " + command + " failed (status " + std::to_string(status) + "): " + *output;
      return false;
    }
    return true;
  }

  std::string script_;
  TempDir dir_{"vextra-pg"};
  std::string uri_;
  std::string error_;
};

}  // namespace vextra_test
