// Routing lists: the panel fetch with its local fallback, the cache files, the local block list and
// the extraction of the transparent-mode entries. Runs inside a regeneration, on whichever thread
// regenerates; the cache files are the only state and are replaced atomically.
#include "singbox/lists.h"

#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "support/counters.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/text.h"

namespace kerv {
namespace {

std::string joinLines(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Stores fetched lines as the cache file; failures are ignored (the previous copy then stays).
void writeCache(const std::string& path, const std::vector<std::string>& lines) {
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) (void)makeDirs(dir.string(), 0755);  // a failure shows in the write below
  (void)writeFileAtomic(path, joinLines(lines), 0644);   // its error is ignored: see above
}

// One panel list (base URL + list path) with its local fallback. remoteMessage and
// fallbackMessage are fmt formats taking the number of lines.
std::vector<std::string> loadRemoteWithFallback(std::chrono::milliseconds timeLimit,
                                                const std::string& baseURL, std::string_view path,
                                                const std::string& cachePath,
                                                fmt::format_string<size_t> remoteMessage,
                                                fmt::format_string<size_t> fallbackMessage) {
  std::string url = baseURL + std::string(path);
  std::vector<std::string> lines;
  if (auto ok = checkPanelURL(baseURL); !ok) {
    logf("DEBUG: Failed to fetch {}: {}", url, ok.error().message);
  } else {
    lines = fetchRemoteList(url, timeLimit);
  }
  if (!lines.empty()) {
    writeCache(cachePath, lines);
    logf(remoteMessage, lines.size());
    return lines;
  }
  lines = loadLocalList(cachePath);
  logf(fallbackMessage, lines.size());
  return lines;
}

}  // namespace

std::vector<std::string> readListLines(std::string_view text, bool* tooLong) {
  auto lines = splitLines(text, tooLong);
  size_t kept = 0;
  for (auto& line : lines) {
    std::string_view t = trimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.size() != line.size()) {
      line = std::string(t);
    }
    if (&lines[kept] != &line) lines[kept] = std::move(line);
    ++kept;
  }
  lines.resize(kept);
  return lines;
}

std::vector<std::string> loadBlacklist(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    // readFile names the step that failed: a file that opened but cannot be read (a directory
    // there, an I/O error) is a reading error, not an absent list.
    if (text.error().message.starts_with("read ")) {
      logf("DEBUG: Error reading blacklist: {}", text.error().message);
    } else {
      logLine("DEBUG: No blacklist file found, skipping");
    }
    return {};
  }
  bool tooLong = false;
  auto lines = readListLines(*text, &tooLong);
  if (tooLong) {
    logf("DEBUG: Error reading blacklist: {}", kLineTooLong);
    return {};
  }
  logf("DEBUG: Loaded {} domains from blacklist", lines.size());
  return lines;
}

std::vector<std::string> fetchRemoteList(const std::string& url,
                                         std::chrono::milliseconds timeLimit) {
  HttpRequest req;
  req.Method = "GET";
  req.Url = url;
  req.Timeout = timeLimit;
  req.ReadBody = BodyRead::OnlyOn200;
  req.BodyErrorInResponse = true;
  auto resp = httpRequest(req);
  countPanelAnswer(PanelRequestKind::List, resp);
  if (!resp) {
    logf("DEBUG: Failed to fetch {}: {}", url, resp.error().message);
    return {};
  }
  if (resp->Status != 200) {
    logf("DEBUG: Failed to fetch {}: status {}", url, resp->Status);
    return {};
  }
  if (resp->BodyError) {
    logf("DEBUG: Failed to read body from {}: {}", url, *resp->BodyError);
    return {};
  }
  return readListLines(resp->Body);
}

std::vector<std::string> loadLocalList(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  return readListLines(*text);
}

DomainsAndRanges loadMaxBlockLists(const std::string& baseURL, const ListPaths& paths) {
  DomainsAndRanges out;
  out.Domains =
      loadRemoteWithFallback(paths.FetchTimeLimit, baseURL, kMaxDomainsListPath, paths.MaxDomains,
                             "DEBUG: MAX domains loaded from remote: {}",
                             "DEBUG: MAX domains loaded from LOCAL fallback: {}");
  out.Ranges = loadRemoteWithFallback(paths.FetchTimeLimit, baseURL, kMaxIPsListPath, paths.MaxIPs,
                                      "DEBUG: MAX IPs loaded from remote: {}",
                                      "DEBUG: MAX IPs loaded from LOCAL fallback: {}");
  return out;
}

std::vector<std::string> loadAILists(const std::string& baseURL, const ListPaths& paths) {
  return loadRemoteWithFallback(paths.FetchTimeLimit, baseURL, kAIListPath, paths.AIDomains,
                                "DEBUG: AI domains loaded from remote: {}",
                                "DEBUG: AI domains loaded from LOCAL fallback: {}");
}

DomainsAndRanges loadTransparentLists(const std::string& baseURL, const ListPaths& paths) {
  DomainsAndRanges out;
  auto rawDomains = loadRemoteWithFallback(
      paths.FetchTimeLimit, baseURL, kTransparentDomainsListPath, paths.TransparentDomains,
      "DEBUG: Transparent domains raw loaded from remote: {} lines",
      "DEBUG: Transparent domains raw loaded from LOCAL fallback: {} lines");
  out.Domains = parseNftsetDomains(rawDomains);
  logf("DEBUG: Transparent domains parsed: {} unique", out.Domains.size());
  auto rawRanges = loadRemoteWithFallback(
      paths.FetchTimeLimit, baseURL, kTransparentIPsListPath, paths.TransparentIPs,
      "DEBUG: Transparent IPs raw loaded from remote: {} lines",
      "DEBUG: Transparent IPs raw loaded from LOCAL fallback: {} lines");
  out.Ranges = parseIPRangeList(rawRanges);
  logf("DEBUG: Transparent IPs parsed: {} unique", out.Ranges.size());
  return out;
}

std::vector<std::string> parseNftsetDomains(const std::vector<std::string>& lines) {
  constexpr std::string_view kPrefix = "nftset=/";
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& line : lines) {
    std::string_view v(line);
    if (!v.starts_with(kPrefix)) continue;
    v.remove_prefix(kPrefix.size());
    size_t slash = v.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    std::string_view domain = trimSpace(v.substr(0, slash));
    if (domain.empty() || seen.contains(domain)) continue;
    // Views point into the caller's lines, which outlive this call.
    seen.insert(domain);
    out.emplace_back(domain);
  }
  return out;
}

std::vector<std::string> parseIPRangeList(const std::vector<std::string>& lines) {
  constexpr std::string_view kPrefix = "ip_range|";
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& line : lines) {
    std::string_view v(line);
    if (!v.starts_with(kPrefix)) continue;
    // The second "|"-separated field of the whole line (the first is "ip_range").
    std::string_view rest = v.substr(kPrefix.size());
    std::string_view field = rest.substr(0, rest.find('|'));
    std::string_view range = trimSpace(field);
    if (range.empty() || range.find('/') == std::string_view::npos || seen.contains(range)) {
      continue;
    }
    seen.insert(range);
    out.emplace_back(range);
  }
  return out;
}

}  // namespace kerv
