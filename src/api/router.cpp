// Route selection for the management API (see router.h for the rules). The table is small (30
// routes), so a linear scan with a specificity comparison is both the simplest and fast enough.
#include "api/router.h"

namespace kerv {

namespace {

// Yields at least one segment, so "" and "/" both become a single empty one. Only one leading
// slash is dropped and a trailing slash leaves an empty last segment: "/a/b/" gives "a", "b", "".
// The views point into path's storage, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Accepts either letter case; -1 marks a character that is no hex digit, which decode turns into a
// failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41"
      // has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The byte is stored as it is, with no check of its
      // character encoding.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when the route's pattern matches the decoded segments.
bool matches(const ApiRoute& route, const std::vector<std::string>& segments) {
  if (route.Segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& p = route.Segments[i];
    if (!p.empty() && p.front() == ':') {
      // A parameter never binds an empty segment, so "/api/users/" does not match
      // "/api/users/:uuid".
      if (segments[i].empty()) return false;
    } else if (p != segments[i]) {
      return false;
    }
  }
  return true;
}

// True when a is more specific than b: a fixed segment where b has a parameter, at the first
// position where they differ in kind.
bool moreSpecific(const ApiRoute& a, const ApiRoute& b) {
  // The leftmost difference decides: for /a/b/c, "/a/b/:y" beats "/a/:x/c" at the second segment,
  // whatever follows.
  for (size_t i = 0; i < a.Segments.size() && i < b.Segments.size(); ++i) {
    bool aParam = !a.Segments[i].empty() && a.Segments[i].front() == ':';
    bool bParam = !b.Segments[i].empty() && b.Segments[i].front() == ':';
    if (aParam != bParam) return !aParam;
  }
  return false;
}

const ApiRoute* findRoute(const ApiRouter& router, std::string_view method,
                          const std::vector<std::string>& segments) {
  const ApiRoute* best = nullptr;
  for (const ApiRoute& r : router.Routes) {
    if (r.Method != method || !matches(r, segments)) continue;
    // On a tie moreSpecific is false, so the route added first stays selected.
    if (best == nullptr || moreSpecific(r, *best)) best = &r;
  }
  return best;
}

// Splitting comes before decoding so that an escaped slash stays data: "/x/a%2Fb" gives "x" and
// "a/b", not three segments. One malformed escape fails the whole path.
std::optional<std::vector<std::string>> decodeSegments(std::string_view rawPath) {
  std::vector<std::string> out;
  for (std::string_view s : splitPath(rawPath)) {
    auto d = decode(s, false);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

void addRoute(ApiRouter& router, std::string method, std::string pattern, ApiHandler handler,
              bool isPublic, HandlerLane lane) {
  ApiRoute r;
  r.Method = std::move(method);
  r.Pattern = std::move(pattern);
  r.Handler = handler;
  r.Public = isPublic;
  r.Lane = lane;
  // Copies each view into an owned string, since the views point into r.Pattern and r is moved
  // away next.
  for (std::string_view s : splitPath(r.Pattern)) r.Segments.emplace_back(s);
  router.Routes.push_back(std::move(r));
}

RouteOutcome routeRequest(const ApiRouter& router, std::string_view method,
                          std::string_view rawPath, std::string_view rawQuery) {
  RouteOutcome out;
  auto decodedPath = percentDecode(rawPath);
  auto segments = decodeSegments(rawPath);
  if (!decodedPath || !segments) {
    out.Kind = RouteKind::BadRequest;
    return out;
  }
  // Set before the lookup, so redirects and "not found" outcomes carry the decoded path too.
  out.DecodedPath = std::move(*decodedPath);

  if (const ApiRoute* r = findRoute(router, method, *segments)) {
    out.Kind = RouteKind::Matched;
    // Points into router.Routes; a later addRoute may reallocate that vector and leave the pointer
    // dangling.
    out.Route = r;
    for (size_t i = 0; i < r->Segments.size(); ++i) {
      if (!r->Segments[i].empty() && r->Segments[i].front() == ':') {
        // substr(1) drops the colon from the name. matches has already ensured equal segment
        // counts, so index i is valid in both lists.
        out.Params[r->Segments[i].substr(1)] = (*segments)[i];
      }
    }
    return out;
  }

  // The other form of the path: trailing slash removed, or added. The root path has no other form.
  if (rawPath.size() > 1) {
    // Works on the raw path, so the escapes survive unchanged in Location.
    std::string other(rawPath);
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    auto otherSegments = decodeSegments(other);
    // Redirects only to a form that has a route itself, so the client's next request with the same
    // method matches instead of bouncing back.
    if (otherSegments && findRoute(router, method, *otherSegments) != nullptr) {
      out.Kind = RouteKind::Redirect;
      // Clients may turn a 301 into a GET; 307 makes them repeat the method and body.
      out.Status = method == "GET" ? 301 : 307;
      out.Location = std::move(other);
      if (!rawQuery.empty()) {
        out.Location += '?';
        out.Location += rawQuery;
      }
      return out;
    }
  }
  out.Kind = RouteKind::NotFound;
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) { return decode(text, false); }

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // start may equal the size after a trailing "&"; substr then gives an empty pair, which is
  // skipped, and the loop ends.
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    std::string_view pair =
        rawQuery.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!pair.empty()) {
      // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
      size_t eq = pair.find('=');
      auto name = decode(pair.substr(0, eq), true);
      // The npos test must come first: npos + 1 wraps to 0 and would take the whole pair as the
      // value.
      auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                : decode(pair.substr(eq + 1), true);
      // Repeated names are all kept, as separate entries.
      if (name && value) out.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace kerv
