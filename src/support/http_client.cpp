// Outgoing HTTP on libcurl. Each thread keeps one easy handle for its whole life and resets its
// options before every request; the handle keeps its live connections across resets, so a worker
// that talks to the panel every few minutes reuses its connection. The DNS cache and TLS sessions
// are shared by all threads through one share object guarded by a mutex per kind of data.
// Connections themselves are deliberately not put in the share: libcurl's shared connection cache
// is not safe when transfers run on several threads at once (a documented libcurl limitation that
// crashes under load), so each thread's handle owns its own idle connections instead.
#include "support/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "support/liveness.h"
#include "support/stop.h"

namespace kerv {
namespace {

struct CurlShared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShared*>(user)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShared*>(user)->locks[data].unlock();
}

// Initialised once on first use and never torn down: worker threads may still be inside a request
// while the process exits.
CurlShared& shared() {
  static CurlShared* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* c = new CurlShared;
    c->share = curl_share_init();
    curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lockShared);
    curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
    curl_share_setopt(c->share, CURLSHOPT_USERDATA, c);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return c;
  }();
  return *s;
}

// The calling thread's easy handle, cleaned up when the thread ends.
struct EasyHandle {
  CURL* h = nullptr;
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

CURL* threadHandle() {
  thread_local EasyHandle easy;
  CurlShared& s = shared();
  if (easy.h == nullptr) {
    easy.h = curl_easy_init();
  } else {
    curl_easy_reset(easy.h);
  }
  curl_easy_setopt(easy.h, CURLOPT_SHARE, s.share);
  return easy.h;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const char* h) { list = curl_slist_append(list, h); }
};

// "POST" -> "Post", the form in which request errors name their method.
std::string methodWord(std::string_view method) {
  std::string m(method);
  for (size_t i = 1; i < m.size(); ++i) {
    if (m[i] >= 'A' && m[i] <= 'Z') m[i] = char(m[i] - 'A' + 'a');
  }
  return m;
}

std::string quoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

std::unexpected<Error> requestError(std::string_view method, std::string_view url,
                                    std::string_view reason) {
  return fail(methodWord(method) + " " + quoted(url) + ": " + std::string(reason));
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// curl reads the proxy for plain http only from the lower-case http_proxy; the upper-case
// HTTP_PROXY is honoured here too, with NO_PROXY still excluding its hosts (curl consults the
// environment's no-proxy list only when it picks the proxy itself).
void applyUpperCaseHttpProxy(CURL* h, const std::string& url) {
  if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0) return;
  if (envValue("http_proxy") != nullptr) return;
  const char* proxy = envValue("HTTP_PROXY");
  if (proxy == nullptr) return;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy);
  const char* noProxy = envValue("no_proxy");
  if (noProxy == nullptr) noProxy = envValue("NO_PROXY");
  if (noProxy != nullptr) curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy);
}

// Options common to every request. direct: no proxy at all (an empty CURLOPT_PROXY also stops
// curl from reading the proxy variables itself).
void setCommonOptions(CURL* h, const std::string& url, char* errorBuffer, HeaderList& headers,
                      bool direct) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // Only the web's own schemes: a configured or redirected URL must not reach files or other
  // protocols.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (direct) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else {
    applyUpperCaseHttpProxy(h, url);
  }
  headers.add("Accept:");
  headers.add("Expect:");
}

// One request's reading of its answer, shared by the header and body callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  bool redirectAhead = false;  // the header block being read carries a Location to follow
  bool headersDone = false;    // the final answer's status line and headers are in
  bool keepBody = false;       // its body is read into response->Body
  bool skipped = false;        // its body is not wanted and the exchange was ended at the headers
  bool tooLarge = false;       // its body is over request->MaxBodyBytes
};

bool bodyWanted(BodyRead policy, long status) {
  switch (policy) {
    case BodyRead::Always:
      return true;
    case BodyRead::Never:
      return false;
    case BodyRead::OnlyOn200:
      return status == 200;
    case BodyRead::UnlessOn200:
      return status != 200;
  }
  return true;
}

// Sees every header line of every answer of the exchange (1xx, followed redirects, the final one);
// at the blank line that ends the final answer's headers it decides whether its body is read.
size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * n;
  if (t->headersDone) return total;  // trailers after a chunked body
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {  // a status line starts the next answer's headers
    t->redirectAhead = false;
    return total;
  }
  if (line != "\r\n" && line != "\n") {
    constexpr std::string_view kLocation = "location:";
    if (line.size() > kLocation.size() &&
        strncasecmp(line.data(), kLocation.data(), kLocation.size()) == 0) {
      std::string_view value = line.substr(kLocation.size());
      t->redirectAhead = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
    }
    return total;
  }

  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return total;  // an interim answer; the real one follows
  const HttpRequest& req = *t->request;
  if (req.FollowRedirects && status >= 300 && status < 400 && t->redirectAhead) {
    return total;  // curl follows it and drops its body
  }
  t->headersDone = true;
  t->response->Status = status;
  if (req.Method == "HEAD") return total;  // no body follows, whatever the headers announce

  curl_off_t length = -1;
  curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!bodyWanted(req.ReadBody, status)) {
    if (length == 0) return total;  // nothing to wait for, and the connection stays reusable
    t->skipped = true;
    return 0;  // ends the exchange here
  }
  if (length > 0 && static_cast<unsigned long long>(length) > req.MaxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->keepBody = true;
  // One allocation for an announced body instead of a copy at every doubling.
  if (length > 0) t->response->Body.reserve(static_cast<size_t>(length));
  return total;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * n;
  if (!t->keepBody) return total;
  std::string& body = t->response->Body;
  if (total > t->request->MaxBodyBytes - body.size()) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  body.append(data, total);
  return total;
}

std::string answerTooLarge(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (limit % kMiB == 0) return "answer larger than " + std::to_string(limit / kMiB) + " MiB";
  return "answer larger than " + std::to_string(limit) + " bytes";
}

// A transfer on a thread whose bound stop token is set ends at curl's next progress call (at most
// about a second apart even while nothing moves), so shutdown never waits for a slow peer.
int abortOnStop(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

void watchStop(CURL* h, const std::stop_token* stop) {
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortOnStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, stop);
}

void unwatchStop(CURL* h) {
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
}

constexpr std::string_view kStopping = "abandoned: the agent is stopping";

std::string curlReason(CURLcode code, const char* errorBuffer) {
  if (errorBuffer[0] != '\0') {
    std::string r = errorBuffer;
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
    return r;
  }
  return curl_easy_strerror(code);
}

// Splits incoming bytes into lines for httpStreamLines and splitLines alike.
struct LineSplitter {
  std::string pending;  // the start of a line whose end has not arrived; grows to kMaxLineBytes
  bool tooLong = false;
  bool stopped = false;

  // Feeds bytes; returns false once reading must end (tooLong or stopped set).
  template <class OnLine>
  bool feed(std::string_view data, OnLine&& onLine) {
    while (!data.empty()) {
      size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        if (pending.size() + data.size() >= kMaxLineBytes) {
          tooLong = true;
          return false;
        }
        pending.append(data);
        return true;
      }
      if (pending.size() + lf + 1 > kMaxLineBytes) {
        tooLong = true;
        return false;
      }
      std::string_view line;
      if (pending.empty()) {
        line = data.substr(0, lf);
      } else {
        pending.append(data.substr(0, lf));
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      bool more = onLine(line);
      pending.clear();
      data.remove_prefix(lf + 1);
      if (!more) {
        stopped = true;
        return false;
      }
    }
    return true;
  }

  // The last line, when the text did not end with a line feed.
  template <class OnLine>
  void finish(OnLine&& onLine) {
    if (tooLong || stopped || pending.empty()) return;
    std::string_view line = pending;
    if (line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    pending.clear();
  }
};

struct StreamState {
  LineSplitter splitter;
  const std::function<bool(std::string_view)>* onLine;
  CURL* handle;
  const std::function<bool(long)>* onStatus;  // empty: the status is not looked at
  bool statusSeen = false;

  // Hands the final status to onStatus once; false when the body must not be read.
  bool acceptStatus() {
    if (statusSeen || !*onStatus) return true;
    statusSeen = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return (*onStatus)(status);
  }
};

size_t writeLines(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  size_t total = size * n;
  if (!st->acceptStatus()) {
    st->splitter.stopped = true;
    return 0;  // ends the transfer before any of the body is used
  }
  if (!st->splitter.feed(std::string_view(data, total), *st->onLine))
    return 0;  // ends the transfer
  return total;
}

}  // namespace

Result<HttpResponse> httpRequest(const HttpRequest& request) {
  if (request.Url.empty()) {
    return requestError(request.Method, request.Url, "unsupported protocol scheme \"\"");
  }
  CURL* h = threadHandle();
  char errorBuffer[CURL_ERROR_SIZE];
  errorBuffer[0] = '\0';
  HeaderList headers;
  setCommonOptions(h, request.Url, errorBuffer, headers, request.Direct);

  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(request.Timeout.count()));
  if (request.FollowRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }

  const std::string& method = request.Method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !request.JsonBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Any method with a body, or POST without one: curl's POST machinery sends the body (or
    // "Content-Length: 0"), and CUSTOMREQUEST renames the method when it is not POST.
    std::string_view body = request.JsonBody ? std::string_view(*request.JsonBody) : "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without a body there is no content, so no content type either (curl would add a form type).
    headers.add(request.JsonBody ? "Content-Type: application/json" : "Content-Type:");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  HttpResponse response;
  Transfer t;
  t.handle = h;
  t.request = &request;
  t.response = &response;
  // A proxy's answer to CONNECT is no answer of the peer's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const std::stop_token stop = boundStopToken();
  watchStop(h, &stop);
  CURLcode rc = curl_easy_perform(h);
  // One request within its time limit has ended, whatever its outcome: the caller's worker is
  // alive (support/liveness.h).
  reportProgress();
  // The handle outlives this call: drop pointers into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  unwatchStop(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return requestError(method, request.Url, kStopping);
  if (t.tooLarge) return fail(answerTooLarge(request.MaxBodyBytes));
  if (t.skipped && rc == CURLE_WRITE_ERROR) return response;
  if (rc != CURLE_OK) {
    if (t.headersDone && request.BodyErrorInResponse) {
      response.Body.clear();
      response.BodyError = curlReason(rc, errorBuffer);
      return response;
    }
    return requestError(method, request.Url, curlReason(rc, errorBuffer));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.Status);
  return response;
}

Result<> checkPanelURL(std::string_view baseURL) {
  auto startsWith = [&](std::string_view scheme) {
    return baseURL.size() >= scheme.size() &&
           strncasecmp(baseURL.data(), scheme.data(), scheme.size()) == 0;
  };
  if (startsWith("http://") || startsWith("https://")) return {};
  return fail("unsupported panel URL \"" + std::string(baseURL) +
              "\": it must start with http:// or https://");
}

Result<> httpStreamLines(const std::string& url,
                         const std::function<bool(std::string_view line)>& onLine,
                         const std::function<bool(long status)>& onStatus, bool direct) {
  if (url.empty()) return requestError("GET", url, "unsupported protocol scheme \"\"");
  CURL* h = threadHandle();
  char errorBuffer[CURL_ERROR_SIZE];
  errorBuffer[0] = '\0';
  HeaderList headers;
  setCommonOptions(h, url, errorBuffer, headers, direct);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  StreamState st{{}, &onLine, h, &onStatus};
  st.splitter.pending.reserve(4096);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeLines);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);

  const std::stop_token stop = boundStopToken();
  watchStop(h, &stop);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  unwatchStop(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return requestError("GET", url, kStopping);
  if (st.splitter.tooLong) return fail(std::string(kLineTooLong));
  if (st.splitter.stopped) return {};
  if (rc != CURLE_OK) return requestError("GET", url, curlReason(rc, errorBuffer));
  if (!st.acceptStatus()) return {};
  st.splitter.finish(onLine);
  return {};
}

std::vector<std::string> splitLines(std::string_view body, bool* tooLong) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  splitter.feed(body, keep);
  splitter.finish(keep);
  if (tooLong != nullptr) *tooLong = splitter.tooLong;
  return lines;
}

}  // namespace kerv
