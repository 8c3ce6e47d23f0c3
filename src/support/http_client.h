// Every outgoing HTTP request goes through here (libcurl): one overall time limit per request,
// certificate verification against the system's roots, at most 10 redirects followed (unless
// turned off), http and https only, the proxy environment variables honoured (http_proxy or
// HTTP_PROXY, https_proxy or HTTPS_PROXY, no_proxy or NO_PROXY). Each thread keeps its idle
// connections for reuse by its next request; DNS results and TLS sessions are shared by all
// threads. The only header the agent sets is "Content-Type: application/json" on requests that
// carry a JSON body; curl's default Accept header is suppressed. Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kerv {

struct HttpRequest {
  std::string Method = "GET";  // "GET", "POST", "HEAD", ...
  std::string Url;
  std::optional<std::string> JsonBody;       // sent with Content-Type: application/json
  std::chrono::milliseconds Timeout{10000};  // covers connect, TLS, redirects and the whole body
  bool FollowRedirects = true;
  bool ReadBody = true;  // false: the body is not kept (HEAD-like probes)
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

// Performs one request. An error for an exchange failure (no connection, name resolution, TLS,
// time-out, malformed URL, empty URL): "<Method> \"<url>\": <reason>", the method written as
// "Get", "Post", ... (Post "http://127.0.0.1:1/x": Failed to connect to ...). Any status is a
// success. A POST without JsonBody is sent with "Content-Length: 0" and no Content-Type.
Result<HttpResponse> httpRequest(const HttpRequest& request);

// The longest line, its line end included, that the line readers accept.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// The error text of an over-long line.
inline constexpr std::string_view kLineTooLong = "bufio.Scanner: token too long";

// A GET with no overall time limit that hands the body over line by line (line feed ends a line; a
// carriage return before it is dropped; a last line without a line feed counts). Returns success
// when the body ends normally, an error when the exchange fails, a read fails or a line (with its
// end) exceeds kMaxLineBytes (the error text is then exactly kLineTooLong; the lines before it
// were delivered). onLine may return false to stop early (success). The view passed to onLine is
// valid only during the call. onStatus, when given, is called once with the final status code
// before any line (for an empty body, once the exchange is over); when it returns false the body
// is not read and the call returns success. Without it the status is not looked at.
Result<> httpStreamLines(const std::string& url,
                         const std::function<bool(std::string_view line)>& onLine,
                         const std::function<bool(long status)>& onStatus = {});

// Splits a whole body into lines under the same rules, stopping silently at an over-long line
// (the lines before it are returned; tooLong, when given, is set).
std::vector<std::string> splitLines(std::string_view body, bool* tooLong = nullptr);

}  // namespace kerv
