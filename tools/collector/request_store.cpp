#include "collector/request_store.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace collector {
namespace {

int64_t MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

struct RequestStore::Job {
  explicit Job(RequestRows planned) : rows(std::move(planned)) {}
  RequestRows rows;  // planned before the writer is waited for
  int64_t id = 0;
  std::vector<std::string> repeated;
  std::exception_ptr error;
  bool queued = true;  // no batch has taken it yet
  bool done = false;
  // Its own, so a finished batch wakes its callers and nobody else.
  std::condition_variable wake;
};

RequestStore::RequestStore(const std::string& location) : location_(location) {
  Connection first;
  try {
    first = std::make_unique<Database>(location);
    first->CreateSchema();
  } catch (const DatabaseError& error) {
    throw DatabaseError("database '" + location + "': " + error.what(), error.unavailable());
  }
  // SQLite lets one transaction write at a time: a second connection would only wait for it.
  const size_t writers = first->backend() == Backend::kPostgres ? kPostgresWriters : 1;
  idle_.push_back(std::move(first));
  idle_.resize(writers);
}

RequestStore::~RequestStore() = default;

void RequestStore::CommitJobs(Connection& writer, const std::vector<Job*>& jobs) {
  if (!writer) writer = std::make_unique<Database>(location_);
  Transaction transaction(*writer);
  std::vector<const RequestRows*> requests;
  for (const Job* job : jobs) requests.push_back(&job->rows);
  std::vector<WrittenRequest> written = WriteRequests(*writer, requests);
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i]->id = written[i].requestId;
    jobs[i]->repeated = std::move(written[i].repeated);
  }
  const auto committing = std::chrono::steady_clock::now();
  transaction.Commit();
  const int64_t commitMicros = MicrosSince(committing);
  std::lock_guard<std::mutex> lock(statsMutex_);
  stats_.commitMicros += commitMicros;
  stats_.requests += static_cast<int64_t>(jobs.size());
  ++stats_.transactions;
}

void RequestStore::WriteBatch(Connection& writer, const std::vector<Job*>& batch) {
  // Every way out counts its time, a batch that failed and was written again included.
  struct WriteTimer {
    RequestStore& store;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ~WriteTimer() {
      const int64_t micros = MicrosSince(started);
      std::lock_guard<std::mutex> lock(store.statsMutex_);
      store.stats_.writeMicros += micros;
    }
  } timer{*this};
  try {
    CommitJobs(writer, batch);
    return;
  } catch (const DatabaseError& error) {
    if (batch.size() == 1 || error.unavailable()) {
      for (Job* job : batch) job->error = std::current_exception();
      return;
    }
  } catch (...) {
    if (batch.size() == 1) {
      batch[0]->error = std::current_exception();
      return;
    }
  }
  // One request the database refused must not take the others with it.
  for (Job* job : batch) {
    job->id = 0;
    job->repeated.clear();
    try {
      CommitJobs(writer, {job});
    } catch (...) {
      job->error = std::current_exception();
    }
  }
}

int64_t RequestStore::Store(const ReceivedRequest& received, const DecodedRequest& decoded, const Answer& answer,
                            const std::string& answerText, std::vector<std::string>* repeated) {
  Job job(PlanRequestRows(received, decoded, answer, answerText));
  std::unique_lock<std::mutex> lock(queueMutex_);
  queue_.push_back(&job);
  // Whoever finds a connection idle writes everything waiting, its own request
  // among it. The others wait for the batch that took them, or, first in the
  // queue, for a connection to come back.
  while (!job.done) {
    if (!job.queued || idle_.empty()) {
      job.wake.wait(lock);
      continue;
    }
    Connection writer = std::move(idle_.back());
    idle_.pop_back();
    std::vector<Job*> batch;
    batch.swap(queue_);
    for (Job* taken : batch) taken->queued = false;
    lock.unlock();
    WriteBatch(writer, batch);
    lock.lock();
    idle_.push_back(std::move(writer));
    // Notified under the lock: a job's thread may end, and its condition
    // variable with it, as soon as it sees done.
    for (Job* finished : batch) {
      finished->done = true;
      finished->wake.notify_one();
    }
    if (!queue_.empty()) queue_.front()->wake.notify_one();
  }
  if (job.error) std::rethrow_exception(job.error);
  if (repeated != nullptr) *repeated = job.repeated;
  return job.id;
}

void RequestStore::WriteStrategy(const std::map<std::string, std::string>& strategy) {
  // A connection of its own: written once at start, it never waits for a batch.
  Database db(location_);
  Transaction transaction(db);
  db.Exec("DELETE FROM strategy");
  Query insert(db, "INSERT INTO strategy (key, value) VALUES (?, ?)");
  for (const auto& entry : strategy) {
    insert.Bind(1, entry.first).Bind(2, entry.second).Run();
    insert.Reset();
  }
  transaction.Commit();
}

std::string DescribeWriterStats(const WriterStats& stats) {
  if (stats.transactions == 0) return "stored 0 requests";
  const double transactions = static_cast<double>(stats.transactions);
  char line[200];
  std::snprintf(line, sizeof(line),
                "stored %lld requests in %lld transactions: %.1f requests, %.2f ms of writing and %.2f ms of it "
                "committing a transaction",
                static_cast<long long>(stats.requests), static_cast<long long>(stats.transactions),
                static_cast<double>(stats.requests) / transactions,
                static_cast<double>(stats.writeMicros) / 1000.0 / transactions,
                static_cast<double>(stats.commitMicros) / 1000.0 / transactions);
  return line;
}

WriterStats RequestStore::Stats() {
  std::lock_guard<std::mutex> lock(statsMutex_);
  return stats_;
}

std::map<std::string, std::string> RequestStore::ReadStrategy() {
  std::lock_guard<std::mutex> lock(readerMutex_);
  if (!reader_) reader_ = std::make_unique<Database>(location_);
  std::map<std::string, std::string> strategy;
  Query rows(*reader_, "SELECT key, value FROM strategy");
  while (rows.Step()) strategy[rows.Text(0)] = rows.Text(1);
  return strategy;
}

}  // namespace collector
