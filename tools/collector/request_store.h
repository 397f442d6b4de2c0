#pragma once
// The collector's store of requests (tables in collector/request_schema.h),
// on an SQLite file or a PostgreSQL database shared by several collectors.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collector/answer_builder.h"
#include "collector/request_decoder.h"
#include "collector/request_rows.h"
#include "collector/storage/database.h"

namespace collector {

// What the store's writers have done since it opened, all connections
// together: the requests they committed, the transactions that took them, and
// the time spent writing them (committing included; transactions in flight at
// once each count their own). Requests that wait together share a
// transaction, so requests / transactions shows how much they are grouped.
struct WriterStats {
  int64_t requests = 0;
  int64_t transactions = 0;
  int64_t writeMicros = 0;
  int64_t commitMicros = 0;
};

// "stored 30000 requests in 1945 transactions: 15.4 requests, 2.73 ms of
// writing and 1.61 ms of it committing a transaction", or "stored 0 requests".
std::string DescribeWriterStats(const WriterStats& stats);

class RequestStore {
 public:
  // Opens or creates the database (a file, or a "postgresql://" URI) and its
  // tables. Throws DatabaseError naming the database's message on failure.
  explicit RequestStore(const std::string& location);
  ~RequestStore();
  RequestStore(const RequestStore&) = delete;
  RequestStore& operator=(const RequestStore&) = delete;

  // Stores one request with everything decoded from it and the answer, and
  // returns the id of its `requests` row once it is committed. A report whose
  // expuid is already stored is not stored again: its expuid is added to
  // *repeated (when given). Any thread may call it: requests that wait
  // together are committed in one transaction, each caller returning only
  // after its own. SQLite takes one transaction at a time; PostgreSQL takes
  // up to kPostgresWriters at once, each on a connection of its own, so one
  // transaction that waits (for a lock, or for its commit) does not hold back
  // the requests behind it. Throws DatabaseError (nothing of the request is
  // stored).
  // answerText is the summary of the answer (see DescribeAnswer).
  int64_t Store(const ReceivedRequest& received, const DecodedRequest& decoded, const Answer& answer,
                const std::string& answerText, std::vector<std::string>* repeated = nullptr);

  // The valueMap of the 840 answer shared by every collector of the database:
  // WriteStrategy replaces it, ReadStrategy reads it. Throw DatabaseError.
  void WriteStrategy(const std::map<std::string, std::string>& strategy);
  std::map<std::string, std::string> ReadStrategy();

  WriterStats Stats();

  // Transactions a PostgreSQL store has in flight at most, each on a
  // connection of its own. Several hide the time each spends in its round
  // trips and commit; the server merges the commits that meet.
  static constexpr size_t kPostgresWriters = 4;

 private:
  struct Job;
  using Connection = std::unique_ptr<Database>;  // null until opened
  // Writes the batch on the connection, request by request again when the
  // database refused one of them; failures go to the jobs' errors.
  void WriteBatch(Connection& writer, const std::vector<Job*>& batch);
  // Writes jobs in one transaction and commits it; throws, rolled back, on failure.
  void CommitJobs(Connection& writer, const std::vector<Job*>& jobs);

  std::string location_;
  std::mutex statsMutex_;
  WriterStats stats_;  // guarded by statsMutex_
  std::mutex queueMutex_;
  std::vector<Job*> queue_;         // guarded by queueMutex_: requests no batch has taken yet
  std::vector<Connection> idle_;    // guarded by queueMutex_: writers' connections no batch uses
  std::mutex readerMutex_;
  std::unique_ptr<Database> reader_;  // guarded by readerMutex_
};

}  // namespace collector
