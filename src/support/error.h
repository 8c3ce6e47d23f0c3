// Errors as values: every fallible operation returns Result<T>, whose error carries one message
// text. Context is added as "lower-case phrase: cause", never by throwing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kerv {

// One failure, described by its message text (what %v prints for an error).
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the error side of a Result: `return fail("no active user for router " + id);`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Prefixes a cause with context: wrap("failed to get active users", e) gives
// "failed to get active users: <e.message>".
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  std::string m(context);
  m += ": ";
  m += cause.message;
  return std::unexpected(Error{std::move(m)});
}

}  // namespace kerv
