// Every outgoing HTTP request goes through here (libcurl): one overall time limit per request,
// certificate verification against the system's roots, at most 10 redirects followed (unless
// turned off), http and https only, the proxy environment variables honoured (http_proxy or
// HTTP_PROXY, https_proxy or HTTPS_PROXY, no_proxy or NO_PROXY) except by requests marked direct
// (sing-box's Clash API on this machine's loopback, which no proxy can reach). Each thread keeps
// its idle connections for reuse by its next request; DNS results and TLS sessions are shared by
// all threads. The only header the agent sets is "Content-Type: application/json" on requests that
// carry a JSON body; curl's default Accept header is suppressed. Answer bodies are read only as far
// as the caller needs them and never beyond a size limit, so a hostile peer can neither fill the
// agent's memory nor fail a request with a body the caller ignores. Safe to call from any thread.
// An exchange on a thread whose bound stop token (stop.h) is set is abandoned within about a second
// and fails with "<Method> \"<url>\": abandoned: the agent is stopping".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kerv {

// The largest answer body read from the panel (its answers and the routing lists).
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;
// The largest Clash "/connections" document read: about half a million connections.
inline constexpr size_t kMaxConnectionsAnswerBytes = size_t{256} << 20;

// Which answers' bodies a request reads. A body that is not read is not waited for either: the
// exchange ends once the final status line and headers are in, so a body that is cut short, slow
// or endless is no failure (the connection is then closed rather than kept, unless the answer
// announced an empty body).
enum class BodyRead {
  Always,
  Never,
  OnlyOn200,    // another status is judged by its number alone
  UnlessOn200,  // 200 is a plain success; another status carries its reason in the body
};

struct HttpRequest {
  std::string Method = "GET";  // "GET", "POST", "HEAD", ...
  std::string Url;
  std::optional<std::string> JsonBody;       // sent with Content-Type: application/json
  std::chrono::milliseconds Timeout{10000};  // covers connect, TLS, redirects and the whole body
  bool FollowRedirects = true;
  BodyRead ReadBody = BodyRead::Always;
  // A body longer than this fails the request (see httpRequest), whether announced by its
  // Content-Length or found while reading.
  size_t MaxBodyBytes = kMaxAnswerBytes;
  // false: a body that breaks while being read fails the request like any exchange failure.
  // true: it is a response whose BodyError says why, for callers that report the two apart.
  bool BodyErrorInResponse = false;
  // true: connect directly, whatever the proxy variables say (requests to this machine).
  bool Direct = false;
};

struct HttpResponse {
  long Status = 0;
  std::string Body;  // empty when not read
  // Only with BodyErrorInResponse: the reason reading the body failed after the status and headers
  // had arrived (curl's words: "transfer closed with 90 bytes remaining to read"); Body is then
  // empty.
  std::optional<std::string> BodyError;
};

// Performs one request. An error for an exchange failure (no connection, name resolution, TLS,
// time-out, malformed URL, empty URL): "<Method> \"<url>\": <reason>", the method written as
// "Get", "Post", ... (Post "http://127.0.0.1:1/x": Failed to connect to ...). A body over
// MaxBodyBytes fails with exactly "answer larger than 32 MiB" (the limit in MiB, or in bytes when
// it is no whole number of MiB). Any status is a success. A POST without JsonBody is sent with
// "Content-Length: 0" and no Content-Type.
Result<HttpResponse> httpRequest(const HttpRequest& request);

// The panel's base URL must name its scheme: given "127.0.0.1:8080" libcurl would guess plain HTTP
// and send the registration, Reality private key included, unencrypted. Success when baseURL starts
// with "http://" or "https://" (letter case aside), else the error
// `unsupported panel URL "<baseURL>": it must start with http:// or https://`, which every panel
// request reports as its exchange failure.
Result<> checkPanelURL(std::string_view baseURL);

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
// is not read and the call returns success. Without it the status is not looked at. direct: as
// HttpRequest::Direct.
Result<> httpStreamLines(const std::string& url,
                         const std::function<bool(std::string_view line)>& onLine,
                         const std::function<bool(long status)>& onStatus = {},
                         bool direct = false);

// Splits a whole body into lines under the same rules, stopping silently at an over-long line
// (the lines before it are returned; tooLong, when given, is set).
std::vector<std::string> splitLines(std::string_view body, bool* tooLong = nullptr);

}  // namespace kerv
