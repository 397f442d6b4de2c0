// End-to-end tests of the vextra-collector program: started as a child process
// on its own loopback address (127.A.B.x with A.B drawn per test program, an
// unprivileged port), spoken to over TLS with cpp-httplib's client, its
// database read back afterwards. A test talks to a collector only once that
// collector has written its own ready file, never to whatever listens there.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "VextraPkg.pb.h"
#include "collector/answer_builder.h"
#include "collector/tests/child_process.h"
#include "collector/tests/request_bodies.h"
#include "collector/zlib_codec.h"
#include "httplib.h"
#include "support/build_paths.h"
#include "support/loopback_address.h"
#include "support/temp_dir.h"

namespace collector_test {
namespace {

// Every collector in this program uses this one port; they differ only by loopback address, which
// is why each test or table row picks its own host number.
constexpr int kPort = 18443;

// Reads the whole file as bytes; an unreadable or missing file gives an empty string, so the
// failure messages below still print.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a fresh temporary directory that holds the captured stdout and stderr, the
// databases and the ready files.
class CollectorProcessTest : public testing::Test {
 protected:
  // Launches the built collector with args as given, stdout to Out() and stderr to Err(), without
  // waiting for it to listen; tests of failed start-ups use this directly.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(VEXTRA_COLLECTOR_PATH, args, Out().string(), Err().string());
  }
  // Starts a collector on address with the extra args, storing in its own
  // database (DbPath() from now on), and waits until it has written its ready
  // file: then the listener on address is this collector.
  std::unique_ptr<ChildProcess> StartServing(const std::string& address, std::vector<std::string> args) {
    // Each StartServing names the database after its address, so every later DbPath() and
    // QueryOne() in the same test reads only this collector's rows, never those of one started
    // earlier in a loop.
    db_ = "collector-" + address + ".db";
    const std::filesystem::path ready = ReadyFile(address);
    args.insert(args.end(), {"--listen", address, "--port", std::to_string(kPort), "--db", DbPath(), "--ready-file",
                             ready.string()});
    auto child = Start(args);
    // The ready file is the only sign the listener belongs to this child; on a timeout the
    // collector's stderr is shown.
    EXPECT_TRUE(child->started());
    EXPECT_TRUE(WaitForFile(ready, *child)) << ReadFile(Err());
    return child;
  }
  std::filesystem::path Out() const { return dir_.path() / "out.txt"; }
  std::filesystem::path Err() const { return dir_.path() / "err.txt"; }
  std::string DbPath() const { return (dir_.path() / db_).string(); }
  std::filesystem::path ReadyFile(const std::string& address) const { return dir_.path() / ("ready-" + address); }

  // Returns the first column of the first row as text: "NULL" for an SQL NULL, and "<no row>" when
  // there is no row or the SQL fails to prepare.
  std::string QueryOne(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(DbPath().c_str(), &db);
    // Waits up to 5 s on a database the running collector may hold locked, instead of failing at
    // once.
    sqlite3_busy_timeout(db, 5000);
    std::string value = "<no row>";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      // A number read through sqlite3_column_text comes back as decimal text, so answer_status
      // compares with std::to_string(status).
      value = sqlite3_column_type(stmt, 0) == SQLITE_NULL
                  ? "NULL"
                  : std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  vextra_test::TempDir dir_{"vextra-collector-process"};
  // Default name for tests that pass DbPath() without StartServing, as the certificate test does.
  std::string db_ = "collector.db";
};

// host becomes the last part of this program's loopback base address.
std::string Address(int host) { return vextra_test::LoopbackAddress(host); }

httplib::Result Post(const std::string& address, const std::string& body, int readTimeoutSeconds = 5) {
  httplib::SSLClient client(address, kPort);
  // The collector's certificate is accepted without checks; only the TLS channel matters here.
  client.enable_server_certificate_verification(false);
  client.set_read_timeout(readTimeoutSeconds, 0);
  // Sends "cmd: 840" as a request header; the answers are expected to echo cmd 840.
  client.set_decompress(false);  // let the test see a "Content-Encoding" answer
  return client.Post("/pb/async", {{"cmd", "840"}}, body, "application/octet-stream");
}

// Gunzips when asked, then parses a UniPacket and returns its response part; a failed step is
// recorded as a test failure but still returns a default response.
VextraPkg::ResponsePkg ResponseOf(const std::string& body, bool gzipped) {
  std::string bytes = body;
  if (gzipped) EXPECT_TRUE(collector::Gunzip(body, &bytes));
  VextraPkg::UniPacket packet;
  EXPECT_TRUE(packet.ParseFromString(bytes));
  return packet.response();
}

TEST_F(CollectorProcessTest, BadArgumentsExitWithStatus2AndOneLine) {
  static const std::vector<std::string> kCases[] = {
      {"--port", "0"}, {"--nonsense"}, {"--strategy", "x"}, {"--web", "0.0.0.0:18480"}};
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto child = Start(args);
    ASSERT_TRUE(child->started());
    // Stop(0) is expected to return the exit status of a child that ends by itself, here 2 for
    // each rejected argument set.
    EXPECT_EQ(child->Stop(0), 2);
    const std::string err = ReadFile(Err());
    EXPECT_EQ(err.rfind("vextra-collector: ", 0), 0u) << err;
    // Exactly one newline: the whole complaint is a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// The certificate and key paths do not exist, so TLS set-up must fail before any ready file is
// written.
TEST_F(CollectorProcessTest, UnusableCertificateIsReportedAndExitsWithFailure) {
  auto child = Start({"--listen", Address(9), "--port", std::to_string(kPort), "--db", DbPath(), "--cert",
                      (dir_.path() / "none.pem").string(), "--key", (dir_.path() / "none.key").string()});
  EXPECT_EQ(child->Stop(0), 1);
  EXPECT_NE(ReadFile(Err()).find("cannot set up TLS"), std::string::npos) << ReadFile(Err());
}

TEST_F(CollectorProcessTest, AnswersAsConfiguredAndStoresEveryRequest) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool gzipped;
    bool encodingHeader;
    const char* statusText;
  } kCases[] = {
      {"default", {"--strategy", "KEY_VEXTRA_DISABLE=0", "--strategy", "K2=v"}, 200, true, false, ""},
      {"status and text", {"--http-status", "503", "--status-text", "closed"}, 503, true, false, "closed"},
      {"encoding header and plain body", {"--gzip-encoding-header", "--plain-body"}, 200, false, true, ""},
  };
  // Hosts 10, 11 and 12, apart from the hosts the other tests use.
  int n = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row has its own address and database, so no row reads another's rows.
    const std::string address = Address(n++);
    auto child = StartServing(address, c.args);
    const std::string body = GzipPacket(MakeUserInfoPacket());
    auto result = Post(address, body);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    // get_header_value gives "" when the header is absent, so the first two rows assert that no
    // Content-Encoding is sent.
    EXPECT_EQ(result->get_header_value("Content-Encoding"), c.encodingHeader ? "gzip" : "");
    // In the third row the header says gzip but the body is plain; with decompression off the
    // client keeps the bytes as sent, and they are parsed unzipped.
    const VextraPkg::ResponsePkg response = ResponseOf(result->body, c.gzipped);
    EXPECT_EQ(response.cmd(), 840);
    EXPECT_EQ(response.status(), c.statusText);
    // Only the default row passes strategies; sbuffer carries them as a serialized KplStrategy.
    if (std::string(c.name) == "default") {
      VextraPkg::KplStrategy strategy;
      ASSERT_TRUE(strategy.ParseFromString(response.sbuffer()));
      EXPECT_EQ(strategy.valuemap().at("KEY_VEXTRA_DISABLE"), "0");
      EXPECT_EQ(strategy.valuemap().at("K2"), "v");
    }
    // Newest row by id, that is, the request just posted.
    EXPECT_EQ(QueryOne("SELECT answer_status FROM requests ORDER BY id DESC LIMIT 1"), std::to_string(c.status));
    EXPECT_EQ(QueryOne("SELECT proceName FROM user_infos ORDER BY id DESC LIMIT 1"), "game.exe");
    EXPECT_EQ(child->Stop(SIGTERM), 0);
    // The log line records the gzipped request's byte size and the status answered.
    EXPECT_NE(ReadFile(Out()).find("cmd=840 session=5E55105E55105E55105E55105E55105E body=" +
                                   std::to_string(body.size()) + " answer=" + std::to_string(c.status)),
              std::string::npos)
        << ReadFile(Out());
  }
}

TEST_F(CollectorProcessTest, SizedAnswerIsStreamedWithTheUsualBodyInFront) {
  const std::string address = Address(25);
  // 3 * 1024 * 1024 + 7 = 3145735 bytes, more than 3 MiB and not a round number.
  const size_t size = 3 * 1024 * 1024 + 7;
  auto child = StartServing(address, {"--answer-bytes", std::to_string(size)});
  auto result = Post(address, GzipPacket(MakeUserInfoPacket()));
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  ASSERT_EQ(result->body.size(), size);
  // The usual body is the answer built with default options for cmd 840; the streamed answer must
  // start with exactly these bytes.
  const std::string usual = collector::BuildAnswer(collector::CollectorOptions{}, 840).body;
  EXPECT_EQ(result->body.substr(0, usual.size()), usual);
  // Searching from the end of the usual body finds no byte other than zero: the rest is padding of
  // '\0'.
  EXPECT_EQ(result->body.find_first_not_of('\0', usual.size()), std::string::npos);
  EXPECT_EQ(child->Stop(SIGTERM), 0);
  EXPECT_NE(ReadFile(Out()).find("answer=200 gzip " + std::to_string(size) + " bytes"), std::string::npos)
      << ReadFile(Out());
}

TEST_F(CollectorProcessTest, DroppedConnectionGivesNoAnswerButTheRequestIsStored) {
  const std::string address = Address(20);
  auto child = StartServing(address, {"--drop"});
  auto result = Post(address, GzipPacket(MakeReportPacket("DROPPED1")));
  // With --drop the connection closes without an answer, so the client gets an error result.
  EXPECT_FALSE(result);
  // SQLite gives 1 for a true IS NULL: the request row is kept with no answer status.
  EXPECT_EQ(QueryOne("SELECT answer_status IS NULL FROM requests"), "1");
  EXPECT_EQ(QueryOne("SELECT expuid FROM reports"), "DROPPED1");
  EXPECT_EQ(child->Stop(SIGINT), 0);
}

TEST_F(CollectorProcessTest, DelayedAnswerOutlastsAShortReadTimeoutAndStopEndsTheWait) {
  const std::string address = Address(21);
  // 600000 ms is ten minutes, far past the one-second read timeout below.
  auto child = StartServing(address, {"--delay-ms", "600000"});
  EXPECT_FALSE(Post(address, GzipPacket(MakeUserInfoPacket()), /*readTimeoutSeconds=*/1));
  // The stop cuts the pending wait short instead of holding the process for ten minutes.
  EXPECT_EQ(child->Stop(SIGTERM), 0);
  EXPECT_NE(ReadFile(Out()).find("stopped"), std::string::npos);
}

TEST_F(CollectorProcessTest, StopFileEndsTheCollector) {
  const std::string address = Address(23);
  const std::filesystem::path stopFile = dir_.path() / "stop";
  auto child = StartServing(address, {"--stop-file", stopFile.string()});
  // Waiting 300 ms with no signal is expected to give -1, meaning the child has not exited.
  EXPECT_EQ(child->Stop(0, std::chrono::milliseconds(300)), -1);  // still serving
  // Writing one byte creates the stop file; the collector is then expected to exit 0, print
  // "stopped" and delete the file.
  std::ofstream(stopFile).put('x');
  EXPECT_EQ(child->Stop(0), 0);
  EXPECT_NE(ReadFile(Out()).find("stopped"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stopFile));
}

TEST_F(CollectorProcessTest, ReadyFileMarksTheListenerAndATakenAddressIsRefused) {
  const std::string address = Address(24);
  auto first = StartServing(address, {});
  // The ready file's exact content names the address and port being listened on.
  EXPECT_EQ(ReadFile(ReadyFile(address)), "listening on " + address + " port " + std::to_string(kPort) + "\n");

  const std::filesystem::path secondReady = dir_.path() / "second-ready";
  // Same address and port as the running collector, but its own database and ready file.
  auto second = Start({"--listen", address, "--port", std::to_string(kPort), "--db",
                       (dir_.path() / "second.db").string(), "--ready-file", secondReady.string()});
  EXPECT_EQ(second->Stop(0), 1);
  EXPECT_NE(ReadFile(Err()).find("cannot listen on " + address), std::string::npos) << ReadFile(Err());
  // No ready file appears when listening fails, so waiting on it can never mistake the first
  // collector for the second.
  EXPECT_FALSE(std::filesystem::exists(secondReady));
  EXPECT_EQ(first->Stop(SIGTERM), 0);
}

TEST_F(CollectorProcessTest, UndecodableBodyIsStoredAndAnswered) {
  const std::string address = Address(22);
  auto child = StartServing(address, {});
  // Not gzip, yet the collector still answers 200 and keeps the raw body next to the decode error.
  auto result = Post(address, "plain text, not gzip");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(QueryOne("SELECT decode_error FROM requests"), "body is not a gzip stream");
  EXPECT_EQ(QueryOne("SELECT body FROM requests"), "plain text, not gzip");

  // Other paths and methods get a 404 and are kept as well.
  httplib::SSLClient client(address, kPort);
  client.enable_server_certificate_verification(false);
  auto other = client.Post("/other", "x", "text/plain");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto get = client.Get("/pb/async");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  EXPECT_EQ(child->Stop(SIGTERM), 0);
  // id > 1 skips the first /pb/async post and keeps the /other POST and the GET, each with its 404
  // and a decode_error naming method and path.
  EXPECT_EQ(QueryOne("SELECT group_concat(method || ' ' || path || ' ' || answer_status || ' ' || decode_error, '|') "
                     "FROM requests WHERE id > 1"),
            "POST /other 404 not POST /pb/async: POST /other|GET /pb/async 404 not POST /pb/async: GET /pb/async");
  EXPECT_NE(ReadFile(Out()).find("cmd=? error='not POST /pb/async: GET /pb/async' body=0 answer=404"),
            std::string::npos)
      << ReadFile(Out());
}

// The web view is plain HTTP on its own port; the token may come as ?token=, a Bearer header or
// the vextra_web_token cookie.
TEST_F(CollectorProcessTest, WebViewWithATokenAnswersOnlyThoseWhoGiveIt) {
  const std::string address = Address(26);
  constexpr int kWebPort = 18480;
  auto child = StartServing(address, {"--web", address + ":" + std::to_string(kWebPort), "--web-token", "s3cret"});
  // A report, so that there is data to withhold.
  ASSERT_TRUE(Post(address, GzipPacket(MakeReportPacket("web-uid"))));
  httplib::Client web(address, kWebPort);
  const struct {
    const char* path;
    httplib::Headers headers;
    int status;
  } kCases[] = {
      {"/", {}, 401},
      {"/api/groups", {}, 401},
      {"/api/reports/1", {}, 401},
      {"/reports/1?token=wrong", {}, 401},
      {"/api/reports/1", {{"Authorization", "Bearer wrong"}}, 401},
      {"/api/reports/1", {{"Cookie", "vextra_web_token=wrong"}}, 401},
      {"/api/reports/1", {{"Authorization", "Bearer s3cret"}}, 200},
      {"/reports/1", {{"Cookie", "vextra_web_token=s3cret"}}, 200},
  };
  for (const auto& c : kCases) {
    // Labels each case with its path and its first header value, if any.
    SCOPED_TRACE(c.path + (c.headers.empty() ? std::string() : " " + c.headers.begin()->second));
    auto result = web.Get(c.path, c.headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    // A refused page must not leak report data; an accepted one must show the stored report.
    if (c.status == 401) EXPECT_EQ(result->body.find("web-uid"), std::string::npos) << result->body;
    if (c.status == 200) EXPECT_NE(result->body.find("web-uid"), std::string::npos) << result->body;
  }
  // Logging in with the token sets the cookie the later pages carry.
  auto login = web.Get("/reports/1?token=s3cret");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  // The cookie value must be the token itself, directly followed by its attributes.
  EXPECT_EQ(login->get_header_value("Set-Cookie").rfind("vextra_web_token=s3cret;", 0), 0u);
  EXPECT_NE(login->body.find("web-uid"), std::string::npos);
  EXPECT_NE(ReadFile(Out()).find("web view on http://" + address + ":18480/ (access token required)"), std::string::npos);
  EXPECT_EQ(child->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace collector_test
