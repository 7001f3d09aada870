// The database's tables, and how every connection to it is set up.
#pragma once

namespace messim::mesdb {

class Connection;

// The current UTC time as SQLite writes it, ISO 8601 with milliseconds.
inline constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Makes the tables that are missing.
void create_schema(Connection& db);

// Makes the table of the logins' password variables when the database
// lacks it.
void create_login_sources(Connection& db);

// WAL, synchronous=FULL and foreign keys, on every connection.
void init_connection(Connection& db);

}  // namespace messim::mesdb
