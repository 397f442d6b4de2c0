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
  RequestRows rows;  // planned before the writer is waited for
  int64_t id = 0;
  std::vector<std::string> repeated;
  std::exception_ptr error;
  bool done = false;
};

RequestStore::RequestStore(const std::string& location) : location_(location) {
  try {
    writer_ = std::make_unique<Database>(location);
    writer_->CreateSchema();
  } catch (const DatabaseError& error) {
    throw DatabaseError("database '" + location + "': " + error.what(), error.unavailable());
  }
}

RequestStore::~RequestStore() = default;

Database& RequestStore::Writer() {
  if (!writer_) writer_ = std::make_unique<Database>(location_);
  return *writer_;
}

void RequestStore::CommitJobs(const std::vector<Job*>& jobs) {
  Transaction transaction(Writer());
  std::vector<const RequestRows*> requests;
  for (const Job* job : jobs) requests.push_back(&job->rows);
  std::vector<WrittenRequest> written = WriteRequests(Writer(), requests);
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i]->id = written[i].requestId;
    jobs[i]->repeated = std::move(written[i].repeated);
  }
  const auto committing = std::chrono::steady_clock::now();
  transaction.Commit();
  stats_.commitMicros += MicrosSince(committing);
  stats_.requests += static_cast<int64_t>(jobs.size());
  ++stats_.transactions;
}

void RequestStore::WriteBatch(const std::vector<Job*>& batch) {
  std::lock_guard<std::mutex> lock(writerMutex_);
  // Every way out counts its time, a batch that failed and was written again included.
  struct WriteTimer {
    int64_t& total;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    ~WriteTimer() { total += MicrosSince(started); }
  } timer{stats_.writeMicros};
  try {
    CommitJobs(batch);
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
      CommitJobs({job});
    } catch (...) {
      job->error = std::current_exception();
    }
  }
}

int64_t RequestStore::Store(const ReceivedRequest& received, const DecodedRequest& decoded, const Answer& answer,
                            const std::string& answerText, std::vector<std::string>* repeated) {
  Job job{PlanRequestRows(received, decoded, answer, answerText), 0, {}, nullptr, false};
  std::unique_lock<std::mutex> lock(queueMutex_);
  queue_.push_back(&job);
  // Whoever finds no batch being written writes everything waiting, its own
  // request among it; the others wait for their answer.
  while (!job.done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Job*> batch;
    batch.swap(queue_);
    lock.unlock();
    WriteBatch(batch);
    lock.lock();
    for (Job* done : batch) done->done = true;
    writing_ = false;
    written_.notify_all();
  }
  if (job.error) std::rethrow_exception(job.error);
  if (repeated != nullptr) *repeated = job.repeated;
  return job.id;
}

void RequestStore::WriteStrategy(const std::map<std::string, std::string>& strategy) {
  std::lock_guard<std::mutex> lock(writerMutex_);
  Database& db = Writer();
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
  std::lock_guard<std::mutex> lock(writerMutex_);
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
