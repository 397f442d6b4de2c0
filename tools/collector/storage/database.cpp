/*
 * Binds the storage API's variant values onto a backend's statements, and gives Connection its
 * default RunInOrder, which runs each statement as its own prepared query.
 */
#include "collector/storage/database.h"

namespace collector {
namespace {

// The variant's nullptr_t case falls through to the final BindNull.
void BindTo(StatementImpl& statement, int index, const Value& value) {
  if (std::holds_alternative<int64_t>(value)) {
    statement.BindInt(index, std::get<int64_t>(value));
  } else if (std::holds_alternative<std::string>(value)) {
    statement.BindText(index, std::get<std::string>(value));
  } else if (std::holds_alternative<Blob>(value)) {
    statement.BindBlob(index, std::get<Blob>(value).bytes);
  } else {
    statement.BindNull(index);
  }
}

}  // namespace

Query& Query::BindValue(int index, const Value& value) {
  BindTo(*impl_, index, value);
  return *this;
}

// One statement at a time: a database in the same process answers each at once.
FirstRows Connection::RunInOrder(const std::vector<BoundStatement>& statements) {
  FirstRows rows;
  for (const BoundStatement& statement : statements) {
    std::unique_ptr<StatementImpl> query = Prepare(statement.sql);
    // values[0] binds to parameter 1, as parameters count from 1.
    for (size_t i = 0; i < statement.values.size(); ++i) BindTo(*query, static_cast<int>(i + 1), statement.values[i]);
    std::vector<int64_t> first;
    if (query->Step()) {
      for (int column = 0; column < query->Columns(); ++column) first.push_back(query->Int(column));
      // Later rows are stepped through and dropped, so each statement runs to its end before the
      // next starts.
      while (query->Step()) {
      }
    }
    rows.push_back(std::move(first));
  }
  return rows;
}

}  // namespace collector
