#pragma once
// The rows one request adds to the collector's tables (see
// collector/request_schema.h), planned before the writer is waited for, and
// their writing: a statement per table (SQLite), or each request in one
// statement and a batch of them in one exchange with the server (PostgreSQL).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collector/answer_builder.h"
#include "collector/request_decoder.h"
#include "collector/storage/database.h"

namespace collector {

// One request as it arrived.
struct ReceivedRequest {
  int64_t receivedAt = 0;  // seconds since the epoch
  std::string remoteAddr;
  std::string method = "POST";
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Row = std::vector<std::pair<std::string, Value>>;  // column, value
using Values = std::vector<Value>;

struct ReportRows {
  std::string expuid;
  Row report;                       // without request_id
  std::vector<Values> maps;         // map, key, value
  std::vector<Values> attachments;  // type, fileName, size, data, inflated, content, error
};

struct SummaryRows {
  Row summary;               // without user_info_id
  std::vector<Values> maps;  // map, key, value
};

struct RequestRows {
  Row request;
  std::vector<Values> headers;  // name, value
  std::vector<Values> maps;     // map, key, value
  std::vector<ReportRows> reports;
  bool hasUserInfo = false;
  Row userInfo;  // without request_id
  std::vector<Values> userInfoMaps;
  std::vector<SummaryRows> summaries;
};

// Every row of the request, with the answer it was given (status NULL when
// the connection was dropped).
RequestRows PlanRequestRows(const ReceivedRequest& received, const DecodedRequest& decoded, const Answer& answer,
                            const std::string& answerText);

// What writing a request gave: the id of its requests row, and the expuids of
// its reports that were stored already (and were not stored again).
struct WrittenRequest {
  int64_t requestId = 0;
  std::vector<std::string> repeated;
};

// Writes the requests, in order, inside the caller's transaction. SQLite
// takes a statement per table; PostgreSQL takes each request as one
// statement and all of them in one exchange with the server, so a batch costs
// one round trip, not one per table and request. Throws DatabaseError
// (the transaction is then to be rolled back).
std::vector<WrittenRequest> WriteRequests(Database& db, const std::vector<const RequestRows*>& requests);

}  // namespace collector
