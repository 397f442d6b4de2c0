/*
 * Implements the PostgreSQL backend over libpq, with every parameter and result in binary form.
 * PostgresStatement collects bound values in BinaryParameters and, on its first Step, hands them
 * to PostgresConnection::Run, which uses a per-connection cache of server-side prepared statements
 * and keeps the whole result for row-by-row reading. A broken connection is made again on the next
 * call, and its prepared names are dropped with it. RunInOrder prepares every statement first,
 * sends them all in one pipeline, and drains every result up to the sync before throwing the first
 * failure.
 */
#include <libpq-fe.h>

#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "collector/request_schema.h"
#include "collector/storage/database.h"
#include "collector/storage/sql_dialect.h"

namespace collector {
namespace {

// Type ids of the server's built-in types (pg_type.oid).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kNameOid = 19;
constexpr Oid kCharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kUnknownOid = 705;

// Reads size bytes, most significant first, as an unsigned number; the bytes 01 02 give 258.
uint64_t ReadBigEndian(const char* bytes, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Fills the eight bytes from the last one back, so 258 gives 00 00 00 00 00 00 01 02 and -1 gives
// eight ff bytes.
std::string BigEndian64(int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(value) & 0xff);
    value = static_cast<int64_t>(static_cast<uint64_t>(value) >> 8);
  }
  return bytes;
}

// An integer column of a binary-format result.
int64_t ReadInt(const PGresult* result, int row, int column) {
  // NULL reads as 0, the same as a stored zero.
  if (PQgetisnull(result, row, column)) return 0;
  const char* bytes = PQgetvalue(result, row, column);
  switch (PQftype(result, column)) {
    case kBoolOid: return bytes[0] != 0;
    // Narrowing before widening keeps the sign: the bytes ff ff read as 65535, then as int16 -1.
    case kInt2Oid: return static_cast<int16_t>(ReadBigEndian(bytes, 2));
    case kInt4Oid: return static_cast<int32_t>(ReadBigEndian(bytes, 4));
    case kInt8Oid: return static_cast<int64_t>(ReadBigEndian(bytes, 8));
    default:
      throw DatabaseError("column " + std::to_string(column) + " has type " + std::to_string(PQftype(result, column)) +
                              ", not an integer",
                          false);
  }
}

// Statement parameters in the server's binary form: bytes, type and
// whether NULL, per parameter.
struct BinaryParameters {
  std::vector<std::string> values;
  std::vector<Oid> types;
  std::vector<bool> nulls;

  // The arrays libpq takes, pointing into values; valid while it is unchanged.
  struct Arrays {
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    std::vector<int> formats;
    int count = 0;
  };

  // Grows all three vectors together when at is past the end; the gap is filled as NULL with type
  // 0, so binding only parameter 3 leaves 1 and 2 NULL.
  void Set(size_t at, std::string bytes, Oid type, bool null) {
    if (values.size() <= at) {
      values.resize(at + 1);
      types.resize(at + 1, 0);
      nulls.resize(at + 1, true);
    }
    values[at] = std::move(bytes);
    types[at] = type;
    nulls[at] = null;
  }
  // Adds the next parameter after those already held, in the encoding PostgresStatement's Bind
  // methods use.
  void Append(const Value& value) {
    const size_t at = values.size();
    if (std::holds_alternative<int64_t>(value)) {
      Set(at, BigEndian64(std::get<int64_t>(value)), kInt8Oid, false);
    } else if (std::holds_alternative<std::string>(value)) {
      Set(at, std::get<std::string>(value), kTextOid, false);
    } else if (std::holds_alternative<Blob>(value)) {
      Set(at, std::get<Blob>(value).bytes, kByteaOid, false);
    } else {
      Set(at, std::string(), 0, true);
    }
  }
  void Clear() {
    values.clear();
    types.clear();
    nulls.clear();
  }
  Arrays ForLibpq() const {
    Arrays arrays;
    arrays.count = static_cast<int>(values.size());
    arrays.pointers.resize(values.size());
    arrays.lengths.resize(values.size());
    // Format 1 everywhere: every value is sent in binary form.
    arrays.formats.assign(values.size(), 1);
    for (size_t i = 0; i < values.size(); ++i) {
      arrays.pointers[i] = nulls[i] ? nullptr : values[i].data();
      arrays.lengths[i] = static_cast<int>(values[i].size());
    }
    return arrays;
  }
};

class PostgresConnection;

class PostgresStatement : public StatementImpl {
 public:
  PostgresStatement(PostgresConnection& connection, std::string sql)
      : connection_(connection), sql_(std::move(sql)) {}
  ~PostgresStatement() override { PQclear(result_); }

  void BindInt(int index, int64_t value) override { Set(index, BigEndian64(value), kInt8Oid, false); }
  void BindText(int index, const std::string& value) override { Set(index, value, kTextOid, false); }
  void BindBlob(int index, const std::string& bytes) override { Set(index, bytes, kByteaOid, false); }
  void BindNull(int index) override { Set(index, std::string(), 0, true); }

  bool Step() override;
  // Dropping the result makes the next Step run the statement again; the parameters are cleared
  // too, so each must be bound again.
  void Reset() override {
    PQclear(result_);
    result_ = nullptr;
    row_ = -1;
    parameters_.Clear();
  }

  int Columns() const override { return result_ ? PQnfields(result_) : 0; }
  // Unquoted names are folded to lower case by the server; the collector's
  // columns keep the spelling of the schema.
  std::string Name(int column) const override { return SchemaColumnName(PQfname(result_, column)); }
  ColumnType Type(int column) const override {
    if (PQgetisnull(result_, row_, column)) return ColumnType::kNull;
    switch (PQftype(result_, column)) {
      case kBoolOid:
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid: return ColumnType::kInteger;
      case kByteaOid: return ColumnType::kBlob;
      default: return ColumnType::kText;
    }
  }
  // Integer types decode the binary value; any other type parses Text in base 10, so "42abc" gives
  // 42, and a type Text cannot read throws.
  int64_t Int(int column) const override {
    switch (PQftype(result_, column)) {
      case kBoolOid:
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid: return ReadInt(result_, row_, column);
      default: return std::strtoll(Text(column).c_str(), nullptr, 10);
    }
  }
  std::string Text(int column) const override {
    if (PQgetisnull(result_, row_, column)) return std::string();
    const char* bytes = PQgetvalue(result_, row_, column);
    const int size = PQgetlength(result_, row_, column);
    switch (PQftype(result_, column)) {
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      // Binary integers come back in decimal, a bool as 1 or 0.
      case kBoolOid: return std::to_string(Int(column));
      case kByteaOid:
      case kTextOid:
      case kNameOid:
      case kCharOid:
      case kVarcharOid:
      // These types' binary form is their raw bytes, so a BYTEA comes back byte for byte.
      case kUnknownOid: return std::string(bytes, static_cast<size_t>(size));
      default:
        // Binary forms of other types (numeric, timestamps) are not read here:
        // the statement casts them to BIGINT or TEXT.
        throw DatabaseError("column " + std::to_string(column) + " has type " +
                                std::to_string(PQftype(result_, column)) + ", not an integer or text",
                            false);
    }
  }

 private:
  void Set(int index, std::string value, Oid type, bool null) {
    // Index 0 or below is refused; parameter i is kept in slot i-1.
    if (index < 1) throw DatabaseError("parameter index " + std::to_string(index) + " out of range", false);
    parameters_.Set(static_cast<size_t>(index - 1), std::move(value), type, null);
  }

  PostgresConnection& connection_;
  std::string sql_;  // already in the server's parameter syntax
  BinaryParameters parameters_;
  PGresult* result_ = nullptr;
  // -1 before the first row; Step advances it before comparing with the row count.
  int row_ = -1;
};

class PostgresConnection : public Connection {
 public:
  // Connects at construction, so an unreachable server makes OpenPostgresConnection throw an
  // unavailable DatabaseError.
  explicit PostgresConnection(const std::string& uri) : uri_(uri) { Connect(); }
  ~PostgresConnection() override { PQfinish(conn_); }

  Backend backend() const override { return Backend::kPostgres; }
  void Exec(const std::string& sql) override {
    EnsureConnected();
    PGresult* result = PQexec(conn_, sql.c_str());
    Check(result, "'" + sql.substr(0, 80) + "' failed");
    PQclear(result);
  }
  std::unique_ptr<StatementImpl> Prepare(const std::string& sql) override {
    return std::make_unique<PostgresStatement>(*this, PostgresParameters(sql));
  }
  int64_t Changes() const override { return changes_; }
  void Begin() override { Exec("BEGIN"); }
  FirstRows RunInOrder(const std::vector<BoundStatement>& statements) override;

  // Runs sql with the given parameters; the result is the caller's.
  PGresult* Run(const std::string& sql, const BinaryParameters& parameters) {
    EnsureConnected();
    const BinaryParameters::Arrays arrays = parameters.ForLibpq();
    const std::string* name = PreparedName(sql, parameters.types);
    // Uses the server-side statement when PreparedName gives one, else PQexecParams with the same
    // types; the final 1 asks for binary results.
    PGresult* result =
        name != nullptr
            ? PQexecPrepared(conn_, name->c_str(), arrays.count, arrays.pointers.data(), arrays.lengths.data(),
                             arrays.formats.data(), 1)
            : PQexecParams(conn_, sql.c_str(), arrays.count, parameters.types.data(), arrays.pointers.data(),
                           arrays.lengths.data(), arrays.formats.data(), 1);
    // Check throws before changes_ is set, so a failed statement leaves the previous count.
    Check(result, "query failed");
    const char* tuples = PQcmdTuples(result);
    // PQcmdTuples gives an empty string for commands that report no count, which counts as 0.
    changes_ = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
    return result;
  }

 private:
  void Connect() {
    PQfinish(conn_);
    conn_ = PQconnectdb(uri_.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(conn_);
      // The failed handle is freed and conn_ left null, so EnsureConnected tries again on the next
      // call.
      PQfinish(conn_);
      conn_ = nullptr;
      throw DatabaseError("cannot connect to the database: " + Trimmed(message), true);
    }
    // "already exists, skipping" and the like are not the collector's output.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  // A connection that broke (server restarted, network gone) is made again;
  // its prepared statements went with the old one.
  void EnsureConnected() {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return;
    // Names prepared on the old connection do not exist on the new one, so the map is emptied
    // before reconnecting.
    prepared_.clear();
    Connect();
  }
  // The server-side statement for sql with these parameter types, prepared
  // on first use: the server then parses and plans the collector's few
  // statements once per connection, not once per request. Null once the
  // connection holds kMaxPrepared (the statement then runs unprepared).
  const std::string* PreparedName(const std::string& sql, const std::vector<Oid>& types) {
    // The key joins the text and the raw parameter type ids, so one text bound once with an
    // integer and once with NULL (type 0) gets two server statements.
    std::string key = sql;
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(Oid));
    auto it = prepared_.find(key);
    if (it != prepared_.end()) return &it->second;
    if (prepared_.size() >= kMaxPrepared) return nullptr;
    // Names run vx0, vx1, ... by the count held; entries are only ever removed all together, so no
    // name repeats on a connection.
    const std::string name = "vx" + std::to_string(prepared_.size());
    PGresult* result =
        PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data());
    // A failed prepare throws from Check and adds no entry, so the next call tries again.
    Check(result, "cannot prepare the query");
    PQclear(result);
    return &prepared_.emplace(std::move(key), name).first->second;
  }
  void Check(PGresult* result, const std::string& what) {
    const ExecStatusType status = PQresultStatus(result);
    // PQresultStatus of a null result reports a fatal error, so a null from libpq also reaches
    // ErrorOf.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const DatabaseError error = ErrorOf(result, what);
    PQclear(result);
    throw error;
  }
  // The failure a result reports. Class 08 (connection), 57P (shutdown) and
  // 53 (resources) pass; the rest is a refusal.
  DatabaseError ErrorOf(const PGresult* result, const std::string& what) const {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = result ? PQresultErrorMessage(result) : "";
    if (message.empty()) message = PQerrorMessage(conn_);
    const std::string code = state ? state : "";
    // SQLSTATE 08006 or 57P01 gives unavailable, a code starting 23 gives a refusal; a missing
    // code or a connection no longer OK also gives unavailable.
    const bool unavailable = PQstatus(conn_) != CONNECTION_OK || code.rfind("08", 0) == 0 ||
                             code.rfind("57P", 0) == 0 || code.rfind("53", 0) == 0 || code.empty();
    return DatabaseError(what + ": " + Trimmed(message), unavailable);
  }
  // A connection whose pipeline state is unknown is given up; the next
  // statement connects again.
  [[noreturn]] void Abandon(const std::string& what) {
    const std::string message = Trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
    throw DatabaseError(what + ": " + message, true);
  }
  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // At most 256 server statements per connection; further texts or type lists run unprepared.
  static constexpr size_t kMaxPrepared = 256;
  std::string uri_;
  PGconn* conn_ = nullptr;
  int64_t changes_ = 0;
  std::unordered_map<std::string, std::string> prepared_;  // key: sql, NUL, parameter types
};

bool PostgresStatement::Step() {
  // The statement runs only on the first Step after construction or Reset; later Steps only move
  // through the held rows.
  if (result_ == nullptr) {
    result_ = connection_.Run(sql_, parameters_);
    row_ = -1;
  }
  ++row_;
  // A statement with no rows gives 0 tuples, so its first Step is false.
  return row_ < PQntuples(result_);
}

FirstRows PostgresConnection::RunInOrder(const std::vector<BoundStatement>& statements) {
  EnsureConnected();
  // Each Encoded lives until every result is read, so the pointer arrays built from its parameters
  // point into live strings while sending.
  struct Encoded {
    BinaryParameters parameters;
    std::string sql;
    const std::string* name = nullptr;
  };
  // Prepared before the pipeline starts: PQprepare waits for its answer.
  std::vector<Encoded> encoded(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    Encoded& e = encoded[i];
    for (const Value& value : statements[i].values) e.parameters.Append(value);
    e.sql = PostgresParameters(statements[i].sql);
    e.name = PreparedName(e.sql, e.parameters.types);
  }
  // From here on failures go through Abandon rather than a plain throw, as the connection may be
  // left in pipeline mode.
  if (PQenterPipelineMode(conn_) != 1) Abandon("cannot start a pipeline");
  for (const Encoded& e : encoded) {
    const BinaryParameters::Arrays arrays = e.parameters.ForLibpq();
    const int sent = e.name != nullptr
                         ? PQsendQueryPrepared(conn_, e.name->c_str(), arrays.count, arrays.pointers.data(),
                                               arrays.lengths.data(), arrays.formats.data(), 1)
                         : PQsendQueryParams(conn_, e.sql.c_str(), arrays.count, e.parameters.types.data(),
                                             arrays.pointers.data(), arrays.lengths.data(), arrays.formats.data(), 1);
    if (sent != 1) Abandon("cannot send a statement");
  }
  // The sync ends the batch and sends it; the server answers it with one sync result after all
  // statements.
  if (PQpipelineSync(conn_) != 1) Abandon("cannot send the statements");
  // Each statement's results end with a null; after a failure the rest come
  // back aborted, and the sync closes the pipeline.
  FirstRows rows;
  // failure holds the first error; its empty placeholder is never thrown, since failed is only set
  // together with assigning it.
  bool failed = false;
  DatabaseError failure("", false);
  for (size_t i = 0; i < encoded.size(); ++i) {
    std::vector<int64_t> first;
    // A statement can give several results; only the first row of the first result with rows is
    // kept, and a statement without one gets an empty vector.
    while (PGresult* result = PQgetResult(conn_)) {
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && first.empty()) {
        try {
          for (int column = 0; column < PQnfields(result); ++column) first.push_back(ReadInt(result, 0, column));
        } catch (const DatabaseError& error) {
          // Read on to the sync all the same: the connection must leave the pipeline.
          if (!failed) failure = error;
          failed = true;
        }
      } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED &&
                 !failed) {
        failed = true;
        failure = ErrorOf(result, "query failed");
      }
      PQclear(result);
    }
    // A connection that broke mid-read cannot finish the pipeline, so it is given up.
    if (PQstatus(conn_) != CONNECTION_OK) Abandon("the connection broke");
    rows.push_back(std::move(first));
  }
  // After every statement's results the next one must be the sync; anything else leaves the
  // pipeline state unknown.
  PGresult* sync = PQgetResult(conn_);
  const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  PQclear(sync);
  if (!synced || PQexitPipelineMode(conn_) != 1) Abandon("the pipeline did not end");
  // Thrown only once the pipeline is closed, so the connection can still take the caller's
  // ROLLBACK.
  if (failed) throw failure;
  return rows;
}

}  // namespace

std::unique_ptr<Connection> OpenPostgresConnection(const std::string& uri) {
  return std::make_unique<PostgresConnection>(uri);
}

}  // namespace collector
