// The HTTP front door on Boost.Beast. One Session per connection runs on one of the I/O contexts:
// it waits for a request's first byte, reads the head, asks planRequest what the head allows, reads
// the body only for admitted peers whose head frames it unambiguously, hands the request to a
// handler lane and writes the answer. A OpenConnections bounds how many connections may be open
// and from where. Until a peer sends its first byte a connection holds only its socket: the read
// buffer and, on the HTTPS port, the TLS stream are made when bytes arrive.
//
// Threads: HttpLimits::IOThreads each run an I/O context of their own (the thread calling
// runHttpServer runs the first, which also accepts); the two lanes are asio thread pools whose FIFO
// queues take every admitted request. Every other thread starts through the agent's runtime, and
// all of them end before runHttpServer returns. Each reports
// liveness: the I/O threads by their loop's beat (io_loop.h), the lanes by context 0's beat while
// none of their handlers has run too long.
#include "api/http_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/api.h"
#include "api/io_loop.h"
#include "api/open_connections.h"
#include "support/files.h"
#include "support/log.h"
#include "support/mutex.h"
#include "support/netaddr.h"
#include "support/stop.h"

namespace kerv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Asio's timers run on the system's steady clock and cannot take the runtime's, so the server's
// socket time-outs are measured on it too; its threads start through the runtime.
using Clock = std::chrono::steady_clock;

// How long a finished answer may take to reach a client that reads slowly.
constexpr std::chrono::seconds kWriteTimeout{60};
// After answering a peer whose body we will not read, the connection lingers this long (reading
// and discarding at most kDrainBytes) so that closing it does not reset the answer in flight.
constexpr std::chrono::seconds kDrainTimeout{2};
constexpr size_t kDrainBytes = 256 * 1024;
// The most one read takes from a socket; the read buffer holds at most the head limit plus this.
constexpr size_t kReadBytes = 16 * 1024;
// A chunk's size line (size and extensions) must end within this many bytes.
constexpr size_t kMaxChunkLine = 4 * 1024;
// A chunked body as sent (payload, chunk lines, trailers) may be this many times the body limit.
constexpr size_t kChunkedWireFactor = 2;
constexpr std::string_view kOutOfDescriptors =
    "HTTP server: out of file descriptors, accepting paused";

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

// ---- TLS ----

// A file the TLS setup reads: its absence or unreadability said the way the rest of the agent
// says it, before OpenSSL gets a chance to report it less plainly.
Result<> checkReadable(const std::string& key, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return fail(key + ": open " + path + ": " + errnoMessage(errno));
  }
  std::fclose(f);
  return {};
}

Result<std::unique_ptr<ssl::context>> makeTLSContext(const HttpServerSettings& s) {
  bool cert = !s.TLSCertFile.empty();
  bool key = !s.TLSKeyFile.empty();
  bool ca = !s.TLSClientCAFile.empty();
  if (cert != key) return fail("tls_cert_file and tls_key_file must be set together");
  if (ca && !cert) return fail("tls_client_ca_file needs tls_cert_file and tls_key_file");
  if (!cert) return std::unique_ptr<ssl::context>();

  for (auto [name, path] : {std::pair<std::string, std::string>{"tls_cert_file", s.TLSCertFile},
                            {"tls_key_file", s.TLSKeyFile},
                            {"tls_client_ca_file", s.TLSClientCAFile}}) {
    if (path.empty()) continue;
    if (auto readable = checkReadable(name, path); !readable) {
      return std::unexpected(readable.error());
    }
  }

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // A connection between records gives its read and write buffers back: idle peers stay cheap.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // OpenSSL's own failures stay in its per-thread queue; none of them may leak into later calls.
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clearErrors;
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(s.TLSCertFile, ec);
  if (ec) return fail("tls_cert_file " + s.TLSCertFile + ": no usable PEM certificate");
  // The key is parsed on its own first, so that a key that does not belong to the certificate is
  // told apart from a file that holds no key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(nullptr, EVP_PKEY_free);
  if (std::FILE* f = std::fopen(s.TLSKeyFile.c_str(), "rb")) {
    privateKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (!privateKey) return fail("tls_key_file " + s.TLSKeyFile + ": no usable PEM private key");
  if (SSL_CTX_use_PrivateKey(ctx->native_handle(), privateKey.get()) != 1 ||
      SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return fail("tls_key_file " + s.TLSKeyFile + " does not match tls_cert_file " + s.TLSCertFile);
  }
  if (ca) {
    ctx->load_verify_file(s.TLSClientCAFile, ec);
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.TLSClientCAFile.c_str());
    if (ec || names == nullptr) {
      return fail("tls_client_ca_file " + s.TLSClientCAFile + ": no usable PEM certificate");
    }
    // Tells clients which CA to pick their certificate by.
    SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
    // A certificate is asked for but not required: /check stays public.
    ctx->set_verify_mode(ssl::verify_peer);
    static const unsigned char kSessionContext[] = "kerv-agent";
    SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext,
                                   sizeof kSessionContext - 1);
  }
  return ctx;
}

// ---- The server ----

// One I/O context per I/O thread, each run by its thread alone: a connection lives on one context,
// so its handlers never run concurrently and need no strand.
std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t count) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (size_t i = 0; i < std::max<size_t>(1, count); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  return contexts;
}

// Which handlers a lane is running and since when, and how many wait in its queue: the lane is
// alive while none has run longer than it may, and stop reports what it cut short.
class LaneWatch {
 public:
  explicit LaneWatch(std::chrono::milliseconds allowance) : allowance_(allowance) {}

  void queued() { queued_.fetch_add(1); }
  // Marks one handler, named by what (method and path), running on the calling thread for this
  // object's lifetime.
  class Running {
   public:
    Running(LaneWatch& watch, std::string what) : watch_(watch) {
      watch_.queued_.fetch_sub(1);
      MutexLock lock(watch_.mu_);
      at_ = watch_.running_.emplace(Clock::now(), std::move(what));
    }
    ~Running() {
      MutexLock lock(watch_.mu_);
      watch_.running_.erase(at_);
    }
    // The handler finished a unit of work (a child program, a panel request, or one of a shared
    // run it waits for): its allowance starts again.
    void progressed() {
      MutexLock lock(watch_.mu_);
      auto node = watch_.running_.extract(at_);
      node.key() = Clock::now();
      at_ = watch_.running_.insert(std::move(node));
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    LaneWatch& watch_;
    std::multimap<Clock::time_point, std::string>::iterator at_;
  };

  // True while no handler has run longer than the allowance (an idle lane is alive).
  bool alive(Clock::time_point now) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return running_.empty() || now - running_.begin()->first <= allowance_;
  }
  // What runs now, longest running first.
  std::vector<std::string> running() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [since, what] : running_) names.push_back(what);
    return names;
  }
  size_t waiting() const { return static_cast<size_t>(std::max<int64_t>(0, queued_.load())); }

 private:
  const std::chrono::milliseconds allowance_;
  mutable Mutex mu_;
  std::multimap<Clock::time_point, std::string> running_ GUARDED_BY(mu_);  // by start time
  std::atomic<int64_t> queued_{0};
};

LivenessBeacon watchThread(Liveness* list, const std::string& name, const HttpLimits& limits) {
  if (list == nullptr) return {};
  return list->watch(name, limits.LivenessPeriod + limits.StallAllowance);
}

struct Server {
  Server(const ApiContext& api, const HttpServerSettings& settings,
         std::unique_ptr<ssl::context> tlsContext)
      : Api(api),
        Limits(settings.Limits),
        Table(Limits),
        TLS(std::move(tlsContext)),
        Contexts(makeContexts(Limits.IOThreads)),
        Acceptor(*Contexts[0]),
        RetryTimer(*Contexts[0]),
        // No threads of the pools' own: ours join them (startThreads), so a refused thread is an
        // error value rather than an exception out of a constructor.
        SlowLane(0),
        FastLane(0),
        RequireClientCert(!settings.TLSClientCAFile.empty()),
        Stop(settings.Stop),
        Watch(settings.Watch),
        SlowWatch(Limits.StallAllowance),
        FastWatch(Limits.StallAllowance),
        SlowBeacon(watchThread(Watch, "HTTP slow lane", Limits)),
        FastBeacon(watchThread(Watch, "HTTP fast lane", Limits)) {}

  void accept();
  void onAccepted(tcp::socket socket);
  // Runs context i on the calling thread until stop(). Context 0's beat also reports the lanes.
  void runContext(size_t i) {
    std::string name = std::to_string(i);
    std::function<void()> onBeat;
    if (i == 0) {
      onBeat = [this] {
        auto now = Clock::now();
        if (SlowWatch.alive(now)) SlowBeacon.alive();
        if (FastWatch.alive(now)) FastBeacon.alive();
      };
    }
    runIOLoop(*Contexts[i], name, watchThread(Watch, "HTTP I/O thread " + name, Limits),
              Limits.LivenessPeriod, onBeat);
  }
  void stop() {
    for (auto& context : Contexts) context->stop();
  }
  // Starts the I/O threads of contexts 1 and on, and the lanes' threads, through the runtime. The
  // first refusal ends the call with its error; the threads started until then are in threads.
  Result<> startThreads(std::vector<std::jthread>& threads) {
    auto add = [&](std::string name, std::function<void()> body) -> Result<> {
      auto started =
          Api.System.startThread(name, [body = std::move(body)](std::stop_token) { body(); });
      if (!started) return std::unexpected(started.error());
      threads.push_back(std::move(*started));
      return {};
    };
    for (size_t i = 1; i < Contexts.size(); ++i) {
      if (auto ok = add("HTTP I/O " + std::to_string(i), [this, i] { runContext(i); }); !ok) {
        return ok;
      }
    }
    const size_t fast =
        Limits.FastLaneThreads != 0
            ? Limits.FastLaneThreads
            : std::max<size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
    for (size_t i = 0; i < Limits.SlowLaneThreads; ++i) {
      if (auto ok = add("HTTP slow " + std::to_string(i + 1), [this] { SlowLane.attach(); }); !ok) {
        return ok;
      }
    }
    for (size_t i = 0; i < fast; ++i) {
      if (auto ok = add("HTTP fast " + std::to_string(i + 1), [this] { FastLane.attach(); }); !ok) {
        return ok;
      }
    }
    return {};
  }
  // What a stop requested now cuts short, taken before the handlers have seen the stop token (they
  // end soon after: their child programs and panel requests are abandoned at once).
  std::string cutShort() const {
    std::vector<std::string> running = SlowWatch.running();
    for (auto& what : FastWatch.running()) running.push_back(std::move(what));
    size_t open = Table.size();
    size_t queued = SlowWatch.waiting() + FastWatch.waiting();
    if (open == 0 && running.empty() && queued == 0) return "";
    return fmt::format(
        "HTTP server stopping: {} open connections closed, {} requests in progress abandoned {}, "
        "{} queued requests dropped",
        open, running.size(), formatList(running), queued);
  }

  const ApiContext& Api;  // what the handlers work with
  const HttpLimits Limits;
  OpenConnections Table;              // outlives every session: they leave it when destroyed
  std::unique_ptr<ssl::context> TLS;  // null: plain HTTP
  std::vector<std::unique_ptr<asio::io_context>> Contexts;  // [0] also accepts
  tcp::acceptor Acceptor;
  asio::steady_timer RetryTimer;
  asio::thread_pool SlowLane;
  asio::thread_pool FastLane;
  bool RequireClientCert;
  std::stop_token Stop;  // bound to every handler's thread while it runs
  std::atomic<uint64_t> NextID{0};
  bool OutOfDescriptors = false;  // within an exhaustion episode; only the accept chain uses it
  size_t NextContext = 0;         // round robin over Contexts; only the accept chain uses it
  Liveness* Watch;                // where the threads report; may be null
  LaneWatch SlowWatch;
  LaneWatch FastWatch;
  LivenessBeacon SlowBeacon;
  LivenessBeacon FastBeacon;
};

ApiResponse plainStatus(int status, std::string_view text) {
  ApiResponse r;
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = text;
  return r;
}

// A response body held by shared ownership: an answer rendered once for several requests (the key
// list) is written to each of them without a copy, and other answers move their text in.
struct SharedTextBody {
  using value_type = std::shared_ptr<const std::string>;

  static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_ || !body_ || body_->empty()) return boost::none;
      done_ = true;
      return {{asio::const_buffer(body_->data(), body_->size()), false}};
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

// A request's path for the log: a query may carry what does not belong there.
std::string routeOf(std::string_view target) {
  std::string_view path = originFormTarget(target);
  return std::string(path.substr(0, path.find('?')));
}

void logHandlerFailure(std::string_view method, std::string_view target, std::string_view what) {
  logLine(LogPriority::Error, "HTTP handler " + std::string(method) + " " + routeOf(target) +
                                  " failed: " + std::string(what));
}

// Runs one request's handler on a lane thread. serveApiRequest has its own failure catcher; this
// one takes whatever still escapes, so that no lane thread ever ends (asio would terminate the
// process) and the client gets its 500.
ApiResponse runHandler(const ApiContext& api, const std::string& method, const std::string& target,
                       std::string body, const std::string& peer) {
  try {
    return serveApiRequest(api, method, target, std::move(body), peer);
  } catch (const std::exception& e) {
    logHandlerFailure(method, target, e.what());
  } catch (...) {
    logHandlerFailure(method, target, "unknown exception");
  }
  ApiResponse failed;
  failed.Status = 500;
  return failed;
}

ApiResponse forbidden() {
  ApiResponse r;
  r.Status = 403;
  return r;
}

// Whether a head leaves its body's end in doubt (RFC 9112, 6.1 and 6.3): a Transfer-Encoding whose
// last coding is not chunked, or any Transfer-Encoding in HTTP/1.0. Read on, the bytes after such a
// head could run as a request of their own. Beast itself refuses Content-Length beside chunked and
// conflicting Content-Lengths.
bool framingIsAmbiguous(const http::request_parser<http::string_body>& parser) {
  const auto& req = parser.get();
  if (req.count(http::field::transfer_encoding) == 0) return false;
  return req.version() < 11 || !parser.chunked();
}

// RFC 3986's unreserved characters and sub-delimiters: what a host name may hold besides
// percent-encodings.
bool isHostNameChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A Host value as RFC 9110, 7.2 has it: uri-host [ ":" port ], empty allowed (a target without an
// authority).
bool isValidHostValue(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!isHostNameChar(c) && c != ':') return false;
    }
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = {};
    port = rest.empty() ? rest : rest.substr(1);
  } else if (size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!isHostNameChar(host[i])) {
      return false;
    }
  }
  return std::ranges::all_of(port,
                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// RFC 9112, 3.2: an HTTP/1.1 request names its host once; any request with two Host lines or an
// invalid one is refused, since a proxy in front may have read another host than we would.
bool hostIsAcceptable(const http::request_header<>& req) {
  size_t lines = req.count(http::field::host);
  if (lines == 0) return req.version() < 11;
  if (lines > 1) return false;
  return isValidHostValue(req[http::field::host]);
}

// A target in origin form ("/...") or in absolute form (a scheme, then ':'). Anything else
// ("api/health", "*") names no resource of ours, and reading it as a path would serve a request the
// client did not make.
bool targetHasUsableForm(std::string_view target) {
  if (target.starts_with('/')) return true;
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target.front()))) return false;
  size_t colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  return std::ranges::all_of(target.substr(0, colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// One connection. kTLS: the HTTPS port, whose TLS stream is made when the peer's first byte
// arrives (until then the connection is a plain socket, as on the HTTP port).
template <bool kTLS>
class Session : public Connection, public std::enable_shared_from_this<Session<kTLS>> {
 public:
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;

  Session(Server& server, uint64_t id, bool whitelisted, std::string peer, tcp::socket socket)
      : server_(server),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        waitTimer_(executor_),
        id_(id),
        whitelisted_(whitelisted),
        peer_(std::move(peer)),
        buffer_(server.Limits.MaxHeadBytes + kReadBytes) {}

  void start() {
    asio::dispatch(executor_, [self = this->shared_from_this()] {
      if constexpr (kTLS) {
        // The handshake's deadline counts from the accept, the wait for its first byte included.
        self->handshakeDeadline_ = Clock::now() + self->limits().TLSHandshakeTimeout;
        self->awaitReadable(self->limits().TLSHandshakeTimeout, &Session::handshake);
      } else {
        self->waitForRequest();
      }
    });
  }

  void close() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->closeNow(); });
  }

 private:
  const HttpLimits& limits() const { return server_.Limits; }
  beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : socket_; }
  auto& stream() {
    if constexpr (kTLS) {
      return *tls_;
    } else {
      return socket_;
    }
  }

  // Waits until the socket has bytes to read, or closes the connection after timeout. Nothing is
  // allocated for the wait: a silent peer costs its socket and this session.
  void awaitReadable(std::chrono::milliseconds timeout, void (Session::*next)()) {
    waitTimer_.expires_after(timeout);
    waitTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeNow();
    });
    tcp().socket().async_wait(tcp::socket::wait_read,
                              [self = this->shared_from_this(), next](beast::error_code ec) {
                                self->waitTimer_.cancel();
                                if (ec) return self->closeNow();
                                ((*self).*next)();
                              });
  }

  void handshake() {
    if constexpr (kTLS) {
      tls_ = std::make_unique<TLSStream>(std::move(socket_), *server_.TLS);
      tcp().expires_at(handshakeDeadline_);
      tls_->async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) return self->closeNow();
                              if (self->server_.RequireClientCert) {
                                X509* cert = SSL_get1_peer_certificate(self->tls_->native_handle());
                                self->certMissing_ = cert == nullptr;
                                X509_free(cert);
                              }
                              self->waitForRequest();
                            });
    }
  }

  // Waits for the first byte of the next request: only connections in this state can be evicted.
  void waitForRequest() {
    if (buffer_.size() > 0) return readHead();  // pipelined: already here
    markIdle(true);
    buffer_.shrink_to_fit();  // empty: an idle connection holds no read buffer
    auto timeout =
        !served_ || !whitelisted_ ? limits().IdleTimeout : limits().WhitelistedKeepAliveTimeout;
    if constexpr (kTLS) {
      // The TLS stream may hold decrypted bytes already, so the socket's readiness says nothing.
      tcp().expires_after(timeout);
      tls_->async_read_some(buffer_.prepare(512),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHead();
                            });
    } else {
      awaitReadable(timeout, &Session::readHead);
    }
  }

  void markIdle(bool idle) {
    IdleSince.store(nowTicks());
    Idle.store(idle);
  }

  void readHead() {
    markIdle(false);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().MaxHeadBytes));
    // The body's size is judged after the whitelist, so a refused peer's large Content-Length
    // still gets its 403.
    parser_->body_limit(boost::none);
    tcp().expires_after(limits().HeadTimeout);
    http::async_read_header(
        stream(), buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuseAndClose(431);
    if (ec) {
      // A head that is not HTTP gets a 400; one cut short by the peer or the clock, nothing.
      bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      return malformed ? refuseAndClose(400) : closeNow();
    }
    auto& req = parser_->get();
    if (static_cast<size_t>(std::distance(req.begin(), req.end())) > limits().MaxHeaderLines) {
      return refuseAndClose(431);
    }
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    if (!targetHasUsableForm(target_) || !hostIsAcceptable(req)) return refuseAndClose(400);
    plan_ = planRequest(server_.Api, method_, target_, peer_);

    if (!plan_.Admitted || (certMissing_ && !plan_.Public)) {
      // Answered from the head alone; the body, if any, is never read.
      closeAfterWrite_ = true;
      if (plan_.Admitted) return write(forbidden());
      return write(serveApiRequest(server_.Api, method_, target_, std::string(), peer_));
    }
    if (framingIsAmbiguous(*parser_)) return refuseAndClose(400);
    if (auto length = parser_->content_length(); length && *length > limits().MaxBodyBytes) {
      return refuseAndClose(413);
    }
    parser_->body_limit(limits().MaxBodyBytes);
    parser_->eager(true);
    bodyBytes_ = 0;
    bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    // An HTTP/1.0 client knows no interim answers: it would take the 100 for the final one.
    if (hasBody && version_ >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      tcp().expires_after(kWriteTimeout);
      return asio::async_write(stream(), asio::buffer(kContinue.data(), kContinue.size()),
                               [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->closeNow();
                                 self->readBody();
                               });
    }
    readBody();
  }

  // Parses what the buffer holds, then reads more: every byte of the body passes a bound here.
  void readBody() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      bodyBytes_ += used;
      if (ec == http::error::body_limit) return refuseAndClose(413);
      if (ec && ec != http::error::need_more) return closeNow();
      if (bodyBytes_ > kChunkedWireFactor * limits().MaxBodyBytes) return refuseAndClose(413);
      if (ec == http::error::need_more) {
        if (unfinishedChunkMetadataTooLong()) return refuseAndClose(413);
        break;
      }
    }
    if (parser_->is_done()) return dispatch();
    tcp().expires_after(limits().BodyStallTimeout);
    // The bound above keeps the pending bytes well below the buffer's maximum.
    size_t room = buffer_.max_size() - buffer_.size();
    stream().async_read_some(buffer_.prepare(std::min(room, kReadBytes)),
                             [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                               if (ec) return self->closeNow();
                               self->buffer_.commit(n);
                               self->readBody();
                             });
  }

  // When the parser needs more, what the buffer holds is an unfinished chunk line (size and
  // extensions) or, after the last chunk's line, an unfinished trailer section.
  bool unfinishedChunkMetadataTooLong() {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (pending.size() > limits().MaxHeadBytes) return true;
    // From 1: a leading CRLF ends the previous chunk's data, not this line.
    size_t end = pending.find("\r\n", 1);
    return (end == std::string_view::npos ? pending.size() : end) > kMaxChunkLine;
  }

  void dispatch() {
    std::string body = std::move(parser_->get().body());
    parser_.reset();
    if (plan_.Public) {
      return write(serveApiRequest(server_.Api, method_, target_, std::move(body), peer_));
    }
    bool slow = plan_.Lane == HandlerLane::Slow;
    auto& lane = slow ? server_.SlowLane : server_.FastLane;
    LaneWatch& watch = slow ? server_.SlowWatch : server_.FastWatch;
    watch.queued();
    asio::post(lane, [self = this->shared_from_this(), body = std::move(body), &watch]() mutable {
      LaneWatch::Running running(watch, self->method_ + " " + routeOf(self->target_));
      ProgressBinding progress([&running] { running.progressed(); });
      StopBinding bound(self->server_.Stop);
      ApiResponse answer =
          runHandler(self->server_.Api, self->method_, self->target_, std::move(body), self->peer_);
      try {
        asio::post(self->executor_, [self, answer = std::move(answer)]() mutable {
          self->write(std::move(answer));
        });
      } catch (const std::exception& e) {
        // Out of memory: the connection closes unanswered, the lane thread carries on.
        logHandlerFailure(self->method_, self->target_, e.what());
      }
    });
  }

  // Ends a request whose head broke a limit: an admitted peer learns why; a refused one only sees
  // the connection close.
  void refuseAndClose(int status) {
    if (!whitelisted_) return closeNow();
    closeAfterWrite_ = true;
    keepAlive_ = false;
    switch (status) {
      case 400:
        return write(plainStatus(400, "400 Bad Request"));
      case 413:
        return write(plainStatus(413, "413 Payload Too Large"));
      default:
        return write(plainStatus(431, "431 Request Header Fields Too Large"));
    }
  }

  void write(ApiResponse answer) {
    // The body moves into the response: a key list of megabytes is not copied again.
    response_.emplace();
    response_->version(version_);
    response_->result(static_cast<unsigned>(answer.Status));
    for (auto& [name, value] : answer.Headers) response_->set(name, value);
    if (!answer.ContentType.empty()) {
      response_->set(http::field::content_type, answer.ContentType);
    }
    response_->body() = answer.SharedBody
                            ? std::move(answer.SharedBody)
                            : std::make_shared<const std::string>(std::move(answer.Body));
    response_->keep_alive(keepAlive_ && !closeAfterWrite_);
    response_->prepare_payload();
    // A HEAD answer announces the length a GET would get, and carries no body.
    if (method_ == "HEAD") response_->body().reset();
    tcp().expires_after(kWriteTimeout);
    http::async_write(
        stream(), *response_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    bool keep = response_->keep_alive();
    response_.reset();
    if (ec) return closeNow();
    if (!keep) return finish();
    served_ = true;
    closeAfterWrite_ = false;
    waitForRequest();
  }

  // Closes after an answer without resetting it in flight: TLS says goodbye; plain TCP stops
  // sending and discards what the peer still sends, for a short while.
  void finish() {
    if constexpr (kTLS) {
      tcp().expires_after(kDrainTimeout);
      tls_->async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
    } else {
      beast::error_code ignored;
      tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
      drained_ = 0;
      drainBuffer_ = std::make_unique<std::array<char, 4096>>();
      tcp().expires_after(kDrainTimeout);
      drain();
    }
  }

  void drain() {
    tcp().async_read_some(asio::buffer(*drainBuffer_),
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ >= kDrainBytes) return self->closeNow();
                            self->drain();
                          });
  }

  void closeNow() {
    waitTimer_.cancel();
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().close();
  }

  Server& server_;
  const asio::any_io_executor executor_;  // the connection's I/O context, fixed for its life
  beast::tcp_stream socket_;              // the connection until a TLS stream takes it over
  std::unique_ptr<TLSStream> tls_;        // HTTPS port, from the peer's first byte on
  asio::steady_timer waitTimer_;          // deadline of a wait for bytes on the bare socket
  Clock::time_point handshakeDeadline_;   // HTTPS port: accept plus the handshake limit
  const uint64_t id_;
  const bool whitelisted_;    // judged from the TCP peer at accept: sets limits and answers
  const std::string peer_;    // the peer's address in canonical form
  bool certMissing_ = false;  // TLS with client CA: the client sent no certificate
  bool served_ = false;       // at least one answer written (keep-alive wait applies)

  beast::flat_buffer buffer_;  // allocated while a request is read; at most head limit + one read
  size_t bodyBytes_ = 0;       // the current body's bytes as sent, chunk lines included
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<SharedTextBody>> response_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closeAfterWrite_ = false;
  RequestPlan plan_;
  std::unique_ptr<std::array<char, 4096>> drainBuffer_;
  size_t drained_ = 0;
};

bool isDescriptorShortage(const boost::system::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

void Server::accept() {
  asio::io_context& home = *Contexts[NextContext++ % Contexts.size()];
  Acceptor.async_accept(home, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!isDescriptorShortage(ec)) return accept();
      if (!OutOfDescriptors) logLine(std::string(kOutOfDescriptors));
      OutOfDescriptors = true;
      RetryTimer.expires_after(Limits.AcceptRetryDelay);
      RetryTimer.async_wait([this](beast::error_code wait) {
        if (wait != asio::error::operation_aborted) accept();
      });
      return;
    }
    OutOfDescriptors = false;
    // Armed again first: should handling this connection throw, accepting goes on.
    accept();
    onAccepted(std::move(socket));
  });
}

void Server::onAccepted(tcp::socket socket) {
  beast::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = canonicalIPAddress(remote.address().to_string());
  bool whitelisted = isWhitelisted(Api.Configuration, peer);
  const std::string client = countedClient(peer);  // before peer moves into the session
  uint64_t id = ++NextID;
  std::shared_ptr<Connection> conn;
  auto startSession = [&](auto session) {
    conn = session;
    if (!Table.admit(id, conn, whitelisted, client)) return;
    session->start();
  };
  if (TLS) {
    startSession(std::make_shared<Session<true>>(*this, id, whitelisted, std::move(peer),
                                                 std::move(socket)));
  } else {
    startSession(std::make_shared<Session<false>>(*this, id, whitelisted, std::move(peer),
                                                  std::move(socket)));
  }
}

bool lacksIPv6(const beast::error_code& ec) {
  return ec == asio::error::address_family_not_supported ||
         (ec.category() == boost::system::system_category() &&
          (ec.value() == EADDRNOTAVAIL || ec.value() == EPROTONOSUPPORT));
}

// Opens, binds and listens: dual-stack first, plain IPv4 where the host has no IPv6.
Result<> listenOn(tcp::acceptor& acceptor, const std::string& portText, int port) {
  auto tryListen = [&](const tcp::endpoint& at) -> beast::error_code {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(at.protocol(), ec);
    if (ec) return ec;
    if (at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(at, ec);
    if (ec) return ec;
    // The system's largest backlog: a burst of new clients must not lose handshakes.
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  auto port16 = static_cast<unsigned short>(port);
  beast::error_code ec = tryListen(tcp::endpoint(asio::ip::address_v6::any(), port16));
  if (ec && lacksIPv6(ec)) ec = tryListen(tcp::endpoint(asio::ip::address_v4::any(), port16));
  if (ec)
    return fail("listen tcp :" + portText + ": bind: " +
                (ec.category() == boost::system::system_category() ? errnoMessage(ec.value())
                                                                   : ec.message()));
  return {};
}

}  // namespace

Result<int> parsePort(const std::string& port) {
  if (port.empty()) return 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  if (port.size() > 5 || std::stoi(port) > 65535) {
    return fail("listen tcp: address " + port + ": invalid port");
  }
  return std::stoi(port);
}

Result<> checkTLSSettings(const HttpServerSettings& settings) {
  auto ctx = makeTLSContext(settings);
  if (!ctx) return std::unexpected(ctx.error());
  return {};
}

Result<> runHttpServer(const ApiContext& api, const HttpServerSettings& settings,
                       HttpServerHandle& handle,
                       const std::function<void(int boundPort)>& onListening) {
  auto number = parsePort(settings.Port);
  if (!number) return std::unexpected(number.error());
  auto tls = makeTLSContext(settings);
  if (!tls) return std::unexpected(tls.error());

  Server server(api, settings, std::move(*tls));
  auto listening = listenOn(server.Acceptor, settings.Port, *number);

  MutexLock lock(handle.mu_);
  if (!listening) {
    handle.stopRequested_ = false;
    return listening;
  }
  if (handle.stopRequested_) {
    handle.stopRequested_ = false;
    return {};
  }
  std::string cutShort;  // written and read under handle.mu_
  handle.stopRunning_ = [&server, &cutShort] {
    cutShort = server.cutShort();
    server.stop();
  };
  lock.unlock();

  // The I/O threads first, then the lanes' threads; joined at the end in reverse order.
  std::vector<std::jthread> threads;
  Result<> started = server.startThreads(threads);
  if (started) {
    if (onListening) onListening(server.Acceptor.local_endpoint().port());
    server.accept();
    server.runContext(0);
  }
  server.stop();  // context 0 ended on its own, or never ran: the others follow

  lock.lock();
  handle.stopRunning_ = nullptr;
  bool stopped = handle.stopRequested_;
  handle.stopRequested_ = false;
  lock.unlock();

  if (started && stopped && !cutShort.empty()) logLine(cutShort);
  // Queued requests are dropped; handlers still running end before their threads are joined.
  server.SlowLane.stop();
  server.FastLane.stop();
  while (!threads.empty()) threads.pop_back();  // joins, the lanes' threads first
  if (!started) return started;
  if (stopped) return {};
  return fail("http server stopped unexpectedly");
}

Result<> runHttpServer(const ApiContext& api, const std::string& port, HttpServerHandle& handle,
                       const std::function<void(int boundPort)>& onListening) {
  HttpServerSettings settings;
  settings.Port = port;
  return runHttpServer(api, settings, handle, onListening);
}

void HttpServerHandle::stop() {
  MutexLock lock(mu_);
  stopRequested_ = true;
  if (stopRunning_) stopRunning_();
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the connection caps still bound use
}

}  // namespace kerv
