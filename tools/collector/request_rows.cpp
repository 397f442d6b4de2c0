/*
 * Turns one received and decoded request into rows for the collector's tables, then writes batches
 * of such requests. PlanRequestRows gathers the rows without touching the database. It reads each
 * protobuf message's scalar fields by reflection, and each map entry becomes a (map, key, value)
 * triple. WriteRequests then writes every request on PostgreSQL as one statement built by
 * OneStatement, all of them sent through RunInOrder. On other backends, or when that statement
 * would exceed kMaxParameters, a request goes through WriteRowByRow instead, which inserts parents
 * one by one to learn their ids. Both paths report the request id and the expuids of reports
 * skipped as conflicts.
 */
#include "collector/request_rows.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>

namespace collector {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Keeps every statement under both databases' limit on parameters.
constexpr size_t kMaxParameters = 30000;

// Every singular scalar, string or bytes field of the message, named exactly
// as in the schema file. Message and map fields are left to the caller.
void AppendScalarFields(const Message& message, Row* row) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Repeated fields, protobuf maps among them, get no column here.
    if (field->is_repeated()) continue;
    Value value;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: value = int64_t{reflection->GetInt32(message, field)}; break;
      case FieldDescriptor::CPPTYPE_INT64: value = int64_t{reflection->GetInt64(message, field)}; break;
      // Brace initialisation compiles only because every 32-bit value fits in int64 without
      // narrowing.
      case FieldDescriptor::CPPTYPE_UINT32: value = int64_t{reflection->GetUInt32(message, field)}; break;
      case FieldDescriptor::CPPTYPE_UINT64:
        // Values above 2^63-1 come out negative, e.g. 2^64-1 is stored as -1.
        value = static_cast<int64_t>(reflection->GetUInt64(message, field));
        break;
      case FieldDescriptor::CPPTYPE_BOOL: value = int64_t{reflection->GetBool(message, field) ? 1 : 0}; break;
      case FieldDescriptor::CPPTYPE_STRING:
        // String and bytes fields share CPPTYPE_STRING, so type() is what decides whether the
        // value is bound as a Blob.
        if (field->type() == FieldDescriptor::TYPE_BYTES) {
          value = Blob{reflection->GetString(message, field)};
        } else {
          value = reflection->GetString(message, field);
        }
        break;
      // Any cpp type not listed above, messages among them, is skipped without a column.
      default:
        continue;  // sub-messages
    }
    // Columns follow the descriptor's field order.
    row->emplace_back(field->name(), std::move(value));
  }
}

void AddMap(std::vector<Values>* rows, const char* mapName,
            const google::protobuf::Map<std::string, std::string>& map) {
  // Each entry becomes one (map name, key, value) row, in the protobuf Map's iteration order.
  for (const auto& entry : map) rows->push_back({std::string(mapName), entry.first, entry.second});
}

std::string ColumnNames(const Row& row) {
  std::string names;
  // For columns a and b this gives "a, b"; an empty row gives "".
  for (const auto& column : row) names += (names.empty() ? "" : ", ") + column.first;
  return names;
}

std::string Marks(size_t count) {
  std::string marks;
  // Marks(3) is "?, ?, ?"; Marks(0) is "".
  for (size_t i = 0; i < count; ++i) marks += i ? ", ?" : "?";
  return marks;
}

// "INSERT INTO table (first, columns) VALUES (?, ...)" plus tail, with first
// bound to firstValue when given; the id of the row when tail returns it, 0
// when it returns nothing (a conflict).
int64_t InsertRow(Database& db, const std::string& table, const char* first, int64_t firstValue, const Row& row,
                  const char* tail = " RETURNING id") {
  const std::string names = ColumnNames(row);
  // For first "request_id" and a two-column row, width is 3 and the text is "INSERT INTO reports
  // (request_id, a, b) VALUES (?, ?, ?) RETURNING id".
  const size_t width = row.size() + (first ? 1 : 0);
  Query statement(db, "INSERT INTO " + table + " (" + (first ? std::string(first) + (names.empty() ? "" : ", ") : "") +
                          names + ") VALUES (" + Marks(width) + ")" + tail);
  int index = 1;
  // Parameters are 1-based, so firstValue takes index 1 and the row's values follow from 2.
  if (first) statement.Bind(index++, firstValue);
  for (const auto& column : row) statement.BindValue(index++, column.second);
  // Stepped only until done: SQLite would run the statement again.
  if (!statement.Step()) return 0;
  // Column 0 is the id from RETURNING. When ON CONFLICT DO NOTHING skipped the row, Step gave no
  // row and 0 was returned above, which WriteRowByRow reads as a repeated report.
  const int64_t id = statement.Int(0);
  statement.Run();
  return id;
}

// Rows of one owner under the values that lead each of them (its id).
struct OwnedRows {
  // Bound before each row, e.g. ("report", reportId) for map_entries or {reportId} for
  // attachments.
  Values leading;
  // Not owned: the rows must outlive the InsertRows call.
  const std::vector<Values>* rows;
};

// "INSERT INTO table (columns) VALUES (...), (...)": every row of every
// owner, in pieces under the limit on parameters. The rows are bound where
// they are, not copied.
void InsertRows(Database& db, const char* table, const char* columns, const std::vector<OwnedRows>& owners) {
  // Pointers into owners and their rows, so neither may change while this runs.
  std::vector<std::pair<const Values*, const Values*>> all;  // leading, row
  for (const OwnedRows& owner : owners) {
    for (const Values& row : *owner.rows) all.emplace_back(&owner.leading, &row);
  }
  if (all.empty()) return;
  // The width is taken from the first pair only, so every leading-plus-row pair must be equally
  // wide for the one tuple shape to fit.
  const size_t width = all[0].first->size() + all[0].second->size();
  // For map_entries (width 5) this is 6000 rows per statement, so 13000 rows go as 6000, 6000 and
  // 1000; attachments (width 8) take 3750.
  const size_t perStatement = kMaxParameters / width;
  const std::string tuple = "(" + Marks(width) + ")";
  for (size_t start = 0; start < all.size(); start += perStatement) {
    const size_t end = std::min(all.size(), start + perStatement);
    std::string sql = std::string("INSERT INTO ") + table + " (" + columns + ") VALUES ";
    for (size_t r = start; r < end; ++r) sql += (r == start ? "" : ", ") + tuple;
    Query insert(db, sql);
    int index = 1;
    for (size_t r = start; r < end; ++r) {
      // Leading values are bound before the row's, matching the order of columns.
      for (const Value& value : *all[r].first) insert.BindValue(index++, value);
      for (const Value& value : *all[r].second) insert.BindValue(index++, value);
    }
    insert.Run();
  }
}

// Two leading columns (owner kind, owner id) followed by the map, key, value triple that AddMap
// builds.
constexpr const char kMapColumns[] = "owner, owner_id, map, key, value";
// report_id as the leading value, then the seven values PlanRequestRows pushes for each
// attachment, in the same order.
constexpr const char kAttachmentColumns[] = "report_id, type, fileName, size, data, inflated, content, error";
// A report whose expuid is stored already is not stored again.
constexpr const char kReportInsertTail[] = " ON CONFLICT (expuid) WHERE expuid <> '' DO NOTHING RETURNING id";

// The text of one PostgreSQL statement that writes a whole request through
// data-modifying WITH clauses, and its parameters in order. Each child row
// takes its parent's id from the clause that inserted the parent; a report
// that was stored already inserts nothing, so its maps and attachments
// (selected from its clause's rows) insert nothing either.
class OneStatement {
 public:
  // Builds text such as "WITH q AS (INSERT INTO requests ... RETURNING id), c1 AS (...), r0 AS
  // (...) SELECT (SELECT id FROM q), (SELECT COUNT(*) FROM r0)". Params appends each value to
  // values_ while its marks are placed in the text, so the values stay in placeholder order.
  explicit OneStatement(const RequestRows& rows) {
    Clause("q", "INSERT INTO requests (" + ColumnNames(rows.request) + ") VALUES (" + Params(rows.request) +
                    ") RETURNING id");
    ChildValues("request_headers", "request_id, name, value", "(SELECT id FROM q)", rows.headers);
    ChildValues("map_entries", kMapColumns, "'request', (SELECT id FROM q)", rows.maps);
    // The result row is the request id, then one count per report; WriteRequests checks for
    // exactly this shape.
    std::string result = "SELECT (SELECT id FROM q)";
    for (size_t i = 0; i < rows.reports.size(); ++i) {
      const ReportRows& report = rows.reports[i];
      // Prefixes q, r, u, s and c keep every clause name distinct.
      const std::string name = "r" + std::to_string(i);
      Clause(name, "INSERT INTO reports (request_id, " + ColumnNames(report.report) + ") VALUES ((SELECT id FROM q), " +
                       Params(report.report) + ")" + kReportInsertTail);
      ChildSelect("map_entries", kMapColumns, "'report', " + name + ".id", name, report.maps);
      ChildSelect("attachments", kAttachmentColumns, name + ".id", name, report.attachments);
      // The count is 1 when the report was inserted and 0 when its expuid conflicted.
      result += ", (SELECT COUNT(*) FROM " + name + ")";
    }
    if (rows.hasUserInfo) {
      Clause("u", "INSERT INTO user_infos (request_id, " + ColumnNames(rows.userInfo) + ") VALUES ((SELECT id FROM q), " +
                      Params(rows.userInfo) + ") RETURNING id");
      ChildValues("map_entries", kMapColumns, "'user_info', (SELECT id FROM u)", rows.userInfoMaps);
      for (size_t i = 0; i < rows.summaries.size(); ++i) {
        const SummaryRows& summary = rows.summaries[i];
        const std::string name = "s" + std::to_string(i);
        Clause(name, "INSERT INTO summaries (user_info_id, " + ColumnNames(summary.summary) +
                         ") VALUES ((SELECT id FROM u), " + Params(summary.summary) + ") RETURNING id");
        ChildValues("map_entries", kMapColumns, "'summary', (SELECT id FROM " + name + ")", summary.maps);
      }
    }
    // The SELECT comes after every WITH clause; q always exists, so the text always begins with
    // WITH.
    sql_ += " " + result;
  }

  // Moves the text and values out, so each OneStatement yields one statement.
  BoundStatement Take() { return BoundStatement{std::move(sql_), std::move(values_)}; }

 private:
  void Clause(const std::string& name, const std::string& body) {
    // The first clause opens the WITH list and later ones are joined by commas.
    sql_ += (sql_.empty() ? "WITH " : ", ") + name + " AS (" + body + ")";
  }
  std::string Params(const Row& row) {
    // Values are appended in column order, the same order ColumnNames writes the names.
    for (const auto& column : row) values_.push_back(column.second);
    return Marks(row.size());
  }
  std::string Params(const Values& row) {
    values_.insert(values_.end(), row.begin(), row.end());
    return Marks(row.size());
  }
  // Rows under a parent that was certainly inserted: a VALUES list.
  void ChildValues(const char* table, const char* columns, const std::string& leading,
                   const std::vector<Values>& rows) {
    // No clause at all, since an INSERT whose VALUES has no tuple is not valid SQL.
    if (rows.empty()) return;
    std::string body = std::string("INSERT INTO ") + table + " (" + columns + ") VALUES ";
    // For two header rows this gives "((SELECT id FROM q), ?, ?), ((SELECT id FROM q), ?, ?)".
    for (size_t r = 0; r < rows.size(); ++r) body += (r ? ", (" : "(") + leading + ", " + Params(rows[r]) + ")";
    Clause("c" + std::to_string(++children_), body);
  }
  // Rows under a report that may not have been inserted: one per row of its clause.
  void ChildSelect(const char* table, const char* columns, const std::string& leading, const std::string& parent,
                   const std::vector<Values>& rows) {
    if (rows.empty()) return;
    std::string list;
    for (size_t r = 0; r < rows.size(); ++r) list += (r ? ", (" : "(") + Params(rows[r]) + ")";
    // The parent clause yields one row or none, so the CROSS JOIN gives every listed tuple under
    // the report's id, or nothing when the report was repeated. v.* expands the VALUES columns in
    // order.
    Clause("c" + std::to_string(++children_), std::string("INSERT INTO ") + table + " (" + columns + ") SELECT " +
                                                   leading + ", v.* FROM " + parent + " CROSS JOIN (VALUES " + list +
                                                   ") AS v");
  }

  std::string sql_;
  Values values_;
  // Counts the child clauses to name them c1, c2 and so on.
  int children_ = 0;
};

}  // namespace

RequestRows PlanRequestRows(const ReceivedRequest& received, const DecodedRequest& decoded, const Answer& answer,
                            const std::string& answerText) {
  RequestRows rows;
  rows.request = {{"received_at", received.receivedAt},
                  {"remote_addr", received.remoteAddr},
                  {"method", received.method},
                  {"path", received.path},
                  {"body_size", static_cast<int64_t>(received.body.size())},
                  {"body", Blob{received.body}},
                  {"decoded", int64_t{decoded.decoded ? 1 : 0}},
                  {"decode_error", decoded.error},
                  {"answer_status", answer.drop ? Value{nullptr} : Value{int64_t{answer.httpStatus}}},
                  {"answer", answerText}};
  // Without the envelope, neither the packet's nor its request's fields nor their maps are added.
  const bool envelopeRead = decoded.packet.has_request();
  if (envelopeRead) {
    AppendScalarFields(decoded.packet, &rows.request);
    AppendScalarFields(decoded.packet.request(), &rows.request);
  }
  // Headers keep arrival order and duplicates.
  for (const auto& entry : received.headers) rows.headers.push_back({entry.first, entry.second});
  if (envelopeRead) {
    AddMap(&rows.maps, "reserved", decoded.packet.request().reserved());
    AddMap(&rows.maps, "headers", decoded.packet.request().headers());
  }
  for (const DecodedReport& decodedReport : decoded.reports) {
    ReportRows report;
    // Kept so that a report skipped as a conflict can be named in WrittenRequest::repeated.
    report.expuid = decodedReport.upload.expuid();
    AppendScalarFields(decodedReport.upload, &report.report);
    AddMap(&report.maps, "allStacks", decodedReport.upload.allstacks());
    AddMap(&report.maps, "valueMap", decodedReport.upload.valuemap());
    AddMap(&report.maps, "userMap", decodedReport.upload.usermap());
    for (const DecodedAttachment& attachment : decodedReport.attachments) {
      report.attachments.push_back({int64_t{attachment.type}, attachment.fileName,
                                    static_cast<int64_t>(attachment.data.size()), Blob{attachment.data},
                                    int64_t{attachment.inflated ? 1 : 0}, Blob{attachment.content}, attachment.error});
    }
    // Each report is planned even if the database will skip it; only the write learns of the
    // conflict.
    rows.reports.push_back(std::move(report));
  }
  if (decoded.hasUserInfo) {
    rows.hasUserInfo = true;
    AppendScalarFields(decoded.userInfo, &rows.userInfo);
    AddMap(&rows.userInfoMaps, "valueMap", decoded.userInfo.valuemap());
    for (const VextraPkg::SummaryInfo& info : decoded.userInfo.list()) {
      SummaryRows summary;
      AppendScalarFields(info, &summary.summary);
      AddMap(&summary.maps, "valueMap", info.valuemap());
      rows.summaries.push_back(std::move(summary));
    }
  }
  return rows;
}

namespace {

// A statement per table, the small tables' rows gathered.
WrittenRequest WriteRowByRow(Database& db, const RequestRows& rows) {
  WrittenRequest written;
  // No leading column: the requests row has no parent.
  const int64_t requestId = InsertRow(db, "requests", nullptr, 0, rows.request);
  written.requestId = requestId;
  std::vector<OwnedRows> maps{{{std::string("request"), requestId}, &rows.maps}};
  std::vector<OwnedRows> attachments;
  for (const ReportRows& report : rows.reports) {
    // Each report needs its own statement, because its id is known only after the insert.
    const int64_t reportId = InsertRow(db, "reports", "request_id", requestId, report.report, kReportInsertTail);
    if (reportId == 0) {
      written.repeated.push_back(report.expuid);
      // Its maps and attachments are never queued, so nothing is written under a report that was
      // not inserted.
      continue;
    }
    maps.push_back({{std::string("report"), reportId}, &report.maps});
    attachments.push_back({{reportId}, &report.attachments});
  }
  if (rows.hasUserInfo) {
    const int64_t userInfoId = InsertRow(db, "user_infos", "request_id", requestId, rows.userInfo);
    maps.push_back({{std::string("user_info"), userInfoId}, &rows.userInfoMaps});
    for (const SummaryRows& summary : rows.summaries) {
      const int64_t summaryId = InsertRow(db, "summaries", "user_info_id", userInfoId, summary.summary);
      maps.push_back({{std::string("summary"), summaryId}, &summary.maps});
    }
  }
  // Written after every parent, once all owner ids are known; each table takes as few statements
  // as the parameter limit allows.
  InsertRows(db, "request_headers", "request_id, name, value", {{{requestId}, &rows.headers}});
  InsertRows(db, "map_entries", kMapColumns, maps);
  InsertRows(db, "attachments", kAttachmentColumns, attachments);
  return written;
}

}  // namespace

std::vector<WrittenRequest> WriteRequests(Database& db, const std::vector<const RequestRows*>& requests) {
  // Filled by index, so each result sits at its request's position whichever path wrote it.
  std::vector<WrittenRequest> written(requests.size());
  std::vector<BoundStatement> statements;
  std::vector<size_t> sentAtOnce;  // the requests behind statements
  for (size_t i = 0; i < requests.size(); ++i) {
    if (db.backend() == Backend::kPostgres) {
      BoundStatement statement = OneStatement(*requests[i]).Take();
      // A statement over the limit falls through to row-by-row writing.
      if (statement.values.size() <= kMaxParameters) {
        statements.push_back(std::move(statement));
        sentAtOnce.push_back(i);
        continue;
      }
    }
    // Written at once, before the statements gathered for RunInOrder are sent.
    written[i] = WriteRowByRow(db, *requests[i]);
  }
  if (statements.empty()) return written;
  // rows[s] is the first result row of statements[s].
  const FirstRows rows = db.RunInOrder(statements);
  for (size_t s = 0; s < sentAtOnce.size(); ++s) {
    const RequestRows& request = *requests[sentAtOnce[s]];
    const std::vector<int64_t>& row = rows[s];
    // The request's id, then for each report the rows it inserted (0 for a repeat).
    if (row.size() != 1 + request.reports.size()) throw DatabaseError("writing a request returned no ids", false);
    WrittenRequest& result = written[sentAtOnce[s]];
    // row[0] is the request id, and row[r + 1] is report r's count, 0 when it was a repeat.
    result.requestId = row[0];
    for (size_t r = 0; r < request.reports.size(); ++r) {
      if (row[r + 1] == 0) result.repeated.push_back(request.reports[r].expuid);
    }
  }
  return written;
}

}  // namespace collector
