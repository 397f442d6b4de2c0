// The text rules between the collector's two databases: parameters written
// for PostgreSQL, the schema's spelling of folded column names, and a
// location printed without its password.

#include <gtest/gtest.h>

#include "collector/storage/sql_dialect.h"

namespace {

TEST(SqlDialectTest, ParametersAreNumberedForPostgresOutsideQuotedTexts) {
  const struct {
    const char* name;
    const char* sql;
    const char* want;
  } kCases[] = {
      {"bare marks count from 1", "INSERT INTO t (a, b) VALUES (?, ?)", "INSERT INTO t (a, b) VALUES ($1, $2)"},
      {"numbered marks kept and reused", "WHERE a = ?1 AND b <> ?2 AND c = ?1", "WHERE a = $1 AND b <> $2 AND c = $1"},
      {"a bare mark follows the highest number", "SET x = ?3 WHERE y = ?", "SET x = $3 WHERE y = $4"},
      {"multi-digit numbers", "VALUES (?12)", "VALUES ($12)"},
      {"marks inside texts stay", "WHERE a = '?' AND b LIKE '%?%' AND c = ?", "WHERE a = '?' AND b LIKE '%?%' AND c = $1"},
      {"a doubled quote does not end the text", "WHERE a = 'it''s ?' AND b = ?", "WHERE a = 'it''s ?' AND b = $1"},
      {"quoted names stay", "SELECT \"odd?\" FROM t WHERE a = ?", "SELECT \"odd?\" FROM t WHERE a = $1"},
      {"no marks", "SELECT 1", "SELECT 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collector::PostgresParameters(c.sql), c.want);
  }
}

TEST(SqlDialectTest, FoldedColumnNamesGetTheSchemaSpellingBack) {
  const struct {
    const char* folded;
    const char* want;
  } kCases[] = {
      {"expname", "expName"},
      {"crashtime", "crashTime"},
      {"timezoneseconds", "timeZoneSeconds"},
      {"report_id", "report_id"},  // already as written
      {"count", "count"},          // not a schema name at all
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folded);
    EXPECT_EQ(collector::SchemaColumnName(c.folded), c.want);
  }
}

TEST(SqlDialectTest, LocationsArePrintedWithoutThePassword) {
  const struct {
    const char* location;
    const char* want;
  } kCases[] = {
      {"postgresql://vextra:s3cret@127.0.0.9:5432/vextra", "postgresql://vextra:***@127.0.0.9:5432/vextra"},
      {"postgres://u:p@host/db", "postgres://u:***@host/db"},
      {"postgresql:///vextra?host=/tmp/x", "postgresql:///vextra?host=/tmp/x"},
      {"/data/collector.db", "/data/collector.db"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(collector::DisplayLocation(c.location), c.want);
  }
}

}  // namespace
