// Routing lists that the generated sing-box document turns into route rules: the local block list,
// the MAX-block lists, the AI domain list and the two transparent-mode lists.
//
// Five lists are fetched from the panel (base URL + list path) on every call; a fetched non-empty
// copy is stored as a local cache file, which is the fallback whenever the panel does not deliver.
// Cache files are replaced atomically (temporary file + rename), so a concurrent reader sees the
// old or the new copy, never a partial one. Nothing here fails: a list that cannot be had is empty.
//
// Line reading, shared by every list: lines split at line feeds (a carriage return before it
// dropped), each trimmed of white space (Unicode's White_Space characters), empty lines and lines
// starting with "#" skipped. A line longer than 64 KiB ends the reading.
//
// The panel lists are requests to the panel: a base URL that does not start with http:// or
// https:// is not used (the fetch fails with checkPanelURL's text and the cache answers), and a
// list longer than kMaxAnswerBytes is a failed fetch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/constants.h"

namespace kerv {

// Where the local copies live. Defaults are the agent's fixed paths; tests point them elsewhere.
struct ListPaths {
  std::string Blacklist{kBlacklistPath};
  std::string MaxDomains{kMaxDomainsPath};
  std::string MaxIPs{kMaxIPsPath};
  std::string AIDomains{kAIDomainsPath};
  std::string TransparentDomains{kTransparentDomainsPath};
  std::string TransparentIPs{kTransparentIPsPath};
  std::chrono::milliseconds FetchTimeLimit{10000};  // each remote list's request
};

// Panel paths appended to the base URL.
inline constexpr std::string_view kMaxDomainsListPath = "/max/domains.txt";
inline constexpr std::string_view kMaxIPsListPath = "/max/ip.txt";
inline constexpr std::string_view kAIListPath = "/ai.lst";
inline constexpr std::string_view kTransparentDomainsListPath = "/domains.lst";
inline constexpr std::string_view kTransparentIPsListPath = "/ip-rules.lst";

// A list of domains and a list of address ranges (CIDR).
struct DomainsAndRanges {
  std::vector<std::string> Domains;
  std::vector<std::string> Ranges;
};

// The usable entries of a text under the line-reading rules. tooLong (when given) is set when an
// over-long line ended the reading; the entries before it are returned.
std::vector<std::string> readListLines(std::string_view text, bool* tooLong = nullptr);

// The local block list. Logs "DEBUG: No blacklist file found, skipping" when the file cannot be
// opened, "DEBUG: Error reading blacklist: %v" (and returns nothing) on a read error (a directory
// at path: "read <path>: is a directory") or an over-long line, else "DEBUG: Loaded %d domains
// from blacklist".
std::vector<std::string> loadBlacklist(const std::string& path = std::string(kBlacklistPath));

// GET url (10 s limit by default). Any failure logs its DEBUG line and yields an empty list:
// "DEBUG: Failed to fetch %s: %v" for a failed exchange, "DEBUG: Failed to fetch %s: status %d" for
// a status other than 200 (its body is not read), "DEBUG: Failed to read body from %s: %v" when the
// body breaks.
std::vector<std::string> fetchRemoteList(
    const std::string& url, std::chrono::milliseconds timeLimit = std::chrono::seconds(10));
// The entries of a local file; empty, silently, when it cannot be read.
std::vector<std::string> loadLocalList(const std::string& path);

// The MAX-block domains and address ranges, each fetched or taken from its cache.
DomainsAndRanges loadMaxBlockLists(const std::string& baseURL, const ListPaths& paths = {});
// The AI domain list, fetched or taken from its cache.
std::vector<std::string> loadAILists(const std::string& baseURL, const ListPaths& paths = {});
// The transparent domains and address ranges extracted from their raw lists (fetched or cached;
// the cache holds the raw lines), each without duplicates in order of first appearance.
DomainsAndRanges loadTransparentLists(const std::string& baseURL, const ListPaths& paths = {});

// Domains of "nftset=/<domain>/..." lines, each once, in order of first appearance.
std::vector<std::string> parseNftsetDomains(const std::vector<std::string>& lines);
// Ranges of "ip_range|<cidr>|..." lines (a range needs a "/"), each once, in order.
std::vector<std::string> parseIPRangeList(const std::vector<std::string>& lines);

}  // namespace kerv
