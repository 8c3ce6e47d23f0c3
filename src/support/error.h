// Errors as values: every fallible operation returns Result<T>, whose error carries one message
// text and a kind. Context is added as "lower-case phrase: cause", never by throwing. The message
// is what the agent prints; the kind is what callers (and the API's status mapping) decide by, so
// nobody has to read the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kerv {

// What went wrong, as far as a caller needs to know to decide. Other is every failure that no
// caller tells apart (the default of fail(), so an error made without a kind means what it meant
// before kinds existed).
enum class ErrorKind {
  Other,
  NotFound,     // the thing asked for does not exist
  Invalid,      // the request or input is malformed
  Conflict,     // the change contradicts the current state
  Busy,         // a lock was held past its wait (SQLite BUSY/LOCKED); trying later may succeed
  Unavailable,  // a peer or outside program cannot be reached now
  Storage,      // the disk or the database file failed (full, I/O, read-only, corrupt, replaced)
};

// One failure, described by its message text (what %v prints for an error) and its kind.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the error side of a Result: `return fail("no active user for router " + id);`
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error{std::move(message), kind});
}

// Prefixes a cause with context, keeping its kind: wrap("failed to get active users", e) gives
// "failed to get active users: <e.message>".
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  std::string m(context);
  m += ": ";
  m += cause.message;
  return std::unexpected(Error{std::move(m), cause.kind});
}

}  // namespace kerv
