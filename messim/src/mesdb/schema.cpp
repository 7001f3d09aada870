#include "mesdb/schema.h"

#include <string>

#include "mesdb/fault_rules.h"
#include "mesdb/sqlite.h"

namespace messim::mesdb {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS products(
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS steps(
  product_id INTEGER NOT NULL REFERENCES products(id),
  position INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY(product_id, position),
  UNIQUE(product_id, name)
);
CREATE TABLE IF NOT EXISTS units(
  serial TEXT PRIMARY KEY COLLATE NOCASE,
  product_id INTEGER NOT NULL REFERENCES products(id),
  work_order TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active', 'on hold', 'finished')),
  updated TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS results(
  id INTEGER PRIMARY KEY,
  serial TEXT NOT NULL,
  step TEXT NOT NULL,
  employee TEXT,
  line TEXT,
  verdict TEXT NOT NULL CHECK(verdict IN ('PASS', 'FAIL')),
  error_no TEXT,
  at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS results_serial ON results(serial);
CREATE TABLE IF NOT EXISTS logins(
  name TEXT PRIMARY KEY COLLATE NOCASE,
  hash TEXT NOT NULL
);
)sql";

// The faults table, its kinds checked against kFaultKinds.
std::string faults_schema() {
    std::string kinds;
    for (const char* kind : kFaultKinds) kinds += std::string(kinds.empty() ? "" : ", ") + "'" + kind + "'";
    return R"sql(
CREATE TABLE IF NOT EXISTS faults(
  procedure TEXT NOT NULL COLLATE NOCASE,
  kind TEXT NOT NULL CHECK(kind IN ()sql" + kinds + R"sql()),
  delay_ms INTEGER,
  number INTEGER,
  code INTEGER,
  text TEXT,
  PRIMARY KEY(procedure, kind)
);
)sql";
}

// The logins' password variables. A database without the table still
// opens: the table is made when a login first needs it.
constexpr const char* kLoginSources = R"sql(
CREATE TABLE IF NOT EXISTS login_sources(
  name TEXT PRIMARY KEY COLLATE NOCASE,
  password_env TEXT NOT NULL
);
)sql";

}  // namespace

void create_schema(Connection& db) {
    db.exec((std::string(kSchema) + faults_schema()).c_str());
    db.exec(kLoginSources);
}

void create_login_sources(Connection& db) { db.exec(kLoginSources); }

void init_connection(Connection& db) {
    // WAL lets `show` and `fault set` read and write while serving; FULL
    // makes every commit durable before the answer goes out.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=FULL");
    db.exec("PRAGMA foreign_keys=ON");
}

}  // namespace messim::mesdb
