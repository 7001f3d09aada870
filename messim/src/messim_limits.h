// Every bound messim enforces against what a client sends, in one place:
// what one connection, and all of them together, can cost. Each bound says
// what it protects and what a client that goes past it is answered. A bound
// that an option can change holds the option's default here, and its range.
#pragma once

#include <cstddef>

namespace messim::limits {

// ---- logins --------------------------------------------------------------

// Logins waiting for their password check (a full Argon2id check, tens of
// milliseconds of one core and 19 MiB each), from all clients together. The
// checks are served from one queue per client address in turn, so a flood
// from one address delays another address's login by at most one check per
// address. When the queues are full, a login from an address that has less
// than its share (this bound divided by the addresses waiting) takes the
// place of the newest login of the address that waits with the most; any
// other is refused. A refused login, and a queued one whose login timeout
// comes first, is answered with error 17189 ("SQL Server failed with error
// code 0xc0000000 to spawn a thread to process a new login or connection.
// ...") and the connection closes.
inline constexpr std::size_t kMaxQueuedLogins = 1024;

// ---- one statement -------------------------------------------------------

// Levels of nesting in one statement: an expression inside another (a
// call's argument, a parenthesis, an operand), and a block inside a block.
// The parser, the runner and the syntax tree's destructor each recurse once
// per level, on a thread with a few megabytes of stack; this keeps the
// deepest statement far inside it, sanitizer builds included. One more level
// answers error 191 ("Some part of your SQL statement is nested too
// deeply..."), the batch runs not at all, and the connection stays.
inline constexpr int kMaxNestingDepth = 256;

// ---- one request ---------------------------------------------------------

// Bytes of one request message (a batch or an RPC, joined from its
// packets), by default; `serve --max-request-size` sets another between the
// two bounds below. A connection holds at most one request this size while
// it is read. A larger request is read to its end without being kept (up to
// kMaxDiscardedRequestBytes), answered with error 50000 (severity 20), and
// the connection closes.
inline constexpr std::size_t kDefaultMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kMinMaxRequestBytes = 64 * 1024;
inline constexpr std::size_t kMaxMaxRequestBytes = 256 * 1024 * 1024;

// Bytes of an oversized request read and thrown away while waiting for its
// last packet, so that the client has finished sending and reads the error;
// a client still sending past this is closed without waiting further (it
// may then see the close before the error).
inline constexpr std::size_t kMaxDiscardedRequestBytes = 64 * 1024 * 1024;

// Requests a client may send ahead, behind the one being answered; one more
// closes the connection.
inline constexpr std::size_t kMaxQueuedRequests = 16;

// Answers waiting for a client that doesn't read them; one more closes the
// connection.
inline constexpr std::size_t kMaxUnsentAnswers = 256;

// ---- what the server keeps -----------------------------------------------

// Units one reading connection keeps as GetUnitInfo last read them (until
// the next commit anywhere), counting serials no unit has. Clients choose
// the serials they ask for: at this many the connection forgets them all
// and reads from the database again, so that asking for ever new serials
// costs reads, never memory.
inline constexpr std::size_t kMaxKeptUnitsPerReader = 4096;

// ---- prepared statements -------------------------------------------------

// Prepared statements (sp_prepare, sp_prepexec, sp_prepexecrpc) one
// connection keeps at once; one more is refused with error 50000 and the
// connection stays.
inline constexpr std::size_t kMaxPreparedPerConnection = 10000;

// Bytes the prepared statements of one connection may hold (their texts and
// parsed statements, estimated from the text's length and its number of
// tokens), and of all connections together: one connection can't take the
// process's memory, nor 4096 connections together. A prepare past either is
// refused with error 701, severity 17 (SQL Server's "There is insufficient
// system memory in resource pool 'default' to run this query.", followed by
// which budget is spent), nothing is kept, and the connection stays. A
// connection's statements, and the memory they took, are given back when it
// closes or its driver resets it.
inline constexpr std::size_t kMaxPreparedBytesPerConnection = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPreparedBytesInAll = 256 * 1024 * 1024;

}  // namespace messim::limits
