// Routing lists: line reading, the transparent extractors, the block list and the panel fetch with
// its cache fallback, against an in-process fake panel on 127.0.0.1.
#include "singbox/lists.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include "singbox/test_support.h"
#include "support/http_client.h"

namespace kerv {
namespace {

using namespace testing_support;
using Lines = std::vector<std::string>;

// Checks how list text turns into routing entries, from single strings up to a fetch over HTTP.
// The first tests hand text straight to the line reader, the two extractors and the block list
// loader. The PanelLists tests start a FakePanel on a free local port, name cache paths inside a
// TempDir, and compare the returned entries, the log lines and the files left on disk. Order
// matters there: a cache has to be written before the load that should fall back on it, and a
// LogCapture has to exist before the call whose log is compared.
TEST(ReadListLines, LineRules) {
  struct Case {
    std::string text;
    Lines want;
  };
  // A # starts a comment only as the first character left after trimming, so "x.com # tail" stays
  // one whole entry. Repeated lines are kept at this level; the extractors are what drop
  // duplicates.
  for (const auto& c : std::vector<Case>{
           {"a.com\nb.com", {"a.com", "b.com"}},
           {"a.com\r\nb.com\r\n", {"a.com", "b.com"}},
           {"# comment\n\n  spaced.com \t\n  # indented comment\nx.com # tail",
            {"spaced.com", "x.com # tail"}},
           {"dup\ndup", {"dup", "dup"}},
           {"", {}},
       }) {
    EXPECT_EQ(readListLines(c.text), c.want) << c.text;
  }
  bool tooLong = false;
  // Reading ends at a line over the length limit: "ok" before it is returned, while "after" behind
  // it is lost. The flag tells the caller that the result is cut off.
  EXPECT_EQ(readListLines("ok\n" + std::string(70000, 'x') + "\nafter", &tooLong), Lines{"ok"});
  EXPECT_TRUE(tooLong);
}

// Trimming takes every character with Unicode's White_Space property, and only those.
TEST(ReadListLines, TrimsUnicodeWhiteSpace) {
  // In UTF-8 each of these takes two or three bytes, so trimming has to match whole sequences and
  // not single bytes.
  const std::string nbsp = "\u00a0", emsp = "\u2003", ideo = "\u3000", nel = "\u0085";
  struct Case {
    std::string text;
    Lines want;
  };
  // Trimming comes before the tests for empty lines and comments: a line holding only a no-break
  // space disappears, and an em space before # still leaves a comment. In the last row \xe2\x80 is
  // only the first two bytes of a character such as U+2003, so nothing is removed.
  for (const auto& c : std::vector<Case>{
           {nbsp, {}},
           {nbsp + "a.com" + ideo, {"a.com"}},
           {emsp + "# comment" + nel, {}},
           {nel + "b.com" + nel + "\r", {"b.com"}},
           {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\v\fc.com\u2001\u2009", {"c.com"}},
           {"d" + nbsp + "e.com", {"d" + nbsp + "e.com"}},  // inside a line it stays
           // Not white space: zero-width space, the byte order mark, a broken sequence.
           {"\u200bz.com\ufeff", {"\u200bz.com\ufeff"}},
           {"\xc2x.com\xe2\x80", {"\xc2x.com\xe2\x80"}},
       }) {
    EXPECT_EQ(readListLines(c.text), c.want) << c.text;
  }
  // The extractors trim the field they cut out by the same Unicode rule. In the second entry
  // nothing remains between the slashes, so it adds no domain.
  EXPECT_EQ(
      parseNftsetDomains({"nftset=/" + nbsp + "d.ru" + ideo + "/4#inet", "nftset=/" + emsp + "/x"}),
      Lines{"d.ru"});
  EXPECT_EQ(parseIPRangeList({"ip_range|" + ideo + "10.0.0.0/8" + nbsp + "|x"}),
            Lines{"10.0.0.0/8"});
}

TEST(TransparentExtractors, TakeFirstEntryOncePerLine) {
  // Only the field between the first two slashes counts, so second.ru is ignored. The repeated
  // d.ru, the empty field, the upper-case prefix, the entry without a closing slash and the
  // server= line add nothing.
  EXPECT_EQ(parseNftsetDomains({"nftset=/d.ru/second.ru/4#inet#fw4#vpn",
                                "nftset=/d.ru/4#inet#fw4#vpn", "nftset=//x", "NFTSET=/e.ru/x",
                                "nftset=/ f.ru /x", "nftset=/noslash", "server=/g.ru/1.1.1.1"}),
            (Lines{"d.ru", "f.ru"}));
  EXPECT_EQ(parseIPRangeList({"ip_range|10.0.0.0/8|x", "ip_range|10.0.0.0/8", "ip_range|10.0.0.1",
                              "ip_range| 192.168.0.0/16 |y", "ip_range|", "IP_RANGE|1.0.0.0/8",
                              "ip_range|2a00::/16"}),
            (Lines{"10.0.0.0/8", "192.168.0.0/16", "2a00::/16"}));
}

TEST(LoadBlacklist, FileCases) {
  TempDir dir;
  {
    // Each case has its own capture, so the exact comparison sees only the lines of one load.
    LogCapture log;
    EXPECT_TRUE(loadBlacklist(dir.file("absent.lst")).empty());
    EXPECT_EQ(log.lines(), Lines{"DEBUG: No blacklist file found, skipping"});
  }
  {
    writeAll(dir.file("black.lst"), "# header\n\n   ads.example.com  \n");
    LogCapture log;
    EXPECT_EQ(loadBlacklist(dir.file("black.lst")), Lines{"ads.example.com"});
    EXPECT_EQ(log.lines(), Lines{"DEBUG: Loaded 1 domains from blacklist"});
  }
  {
    // One line of 65536 characters makes the loader return nothing, not even a.com. A panel list
    // treats this differently and keeps the lines before the long one.
    writeAll(dir.file("long.lst"), "a.com\n" + std::string(65536, 'x') + "\n");
    LogCapture log;
    EXPECT_TRUE(loadBlacklist(dir.file("long.lst")).empty());
    EXPECT_EQ(log.lines(), Lines{"DEBUG: Error reading blacklist: bufio.Scanner: token too long"});
  }
  {
    // A directory opens but cannot be read: an error, not an absent list.
    std::filesystem::create_directory(dir.file("dir.lst"));
    LogCapture log;
    EXPECT_TRUE(loadBlacklist(dir.file("dir.lst")).empty());
    EXPECT_EQ(log.lines(), Lines{"DEBUG: Error reading blacklist: read " + dir.file("dir.lst") +
                                 ": is a directory"});
  }
}

// A panel that serves the texts in `files` (path -> body) and 404 for everything else.
class FakePanel {
 public:
  FakePanel() {
    // The handler runs on the server's threads while the test thread adds texts and reads the
    // count, so it holds the lock for its whole run. Requests that end in 404 are counted too.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_;
      if (auto cut = cutShort_.find(req.path); cut != cutShort_.end()) {
        // Announces twice what it sends, then breaks off.
        std::string body = cut->second;
        // For a start of 16 bytes the answer announces 32. The body is captured by value because
        // the provider runs after this handler has returned and released the lock.
        res.set_content_provider(2 * body.size(), "text/plain",
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;
                                 });
        return;
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    // One request per connection, so stop() does not wait out a kept-alive client.
    server_.set_keep_alive_max_count(1);
    // Binding happens before the thread starts, so the port is known by the time url() can be
    // called. The system picks a free port, which lets several panels exist at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePanel() {
    // Stopping makes the listening call return, so the join can finish. Destroying a thread that
    // is still joinable would end the program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[path] = body;
  }
  // Serves the start of a list whose answer then breaks off.
  void serveCutShort(const std::string& path, const std::string& start) {
    std::lock_guard lock(mu_);
    cutShort_[path] = start;
  }
  int hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  httplib::Server server_;
  // Guards files_, cutShort_ and hits_. port_ needs no lock, as it is set before the thread starts
  // and not changed afterwards.
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> cutShort_;
  int hits_ = 0;
  int port_ = 0;
  std::thread thread_;
};

// Only names the files and creates nothing. A test that wants a cache or a link in place has to
// make the parent directory first.
ListPaths pathsUnder(const TempDir& dir) {
  ListPaths p;
  p.MaxDomains = dir.file("max/domains.txt");
  p.MaxIPs = dir.file("max/ip.txt");
  p.AIDomains = dir.file("ai/domains.txt");
  p.TransparentDomains = dir.file("transparent/ru-domains.lst");
  p.TransparentIPs = dir.file("transparent/ru-ip.lst");
  return p;
}

TEST(PanelLists, FetchedListsBecomeTheCache) {
  FakePanel panel;
  TempDir dir;
  auto paths = pathsUnder(dir);
  panel.serve("/max/domains.txt", "# MAX\r\nmax.ru\r\n oneme.ru \r\n");
  panel.serve("/max/ip.txt", "155.212.0.0/16");
  LogCapture log;
  auto lists = loadMaxBlockLists(panel.url(), paths);
  EXPECT_EQ(lists.Domains, (Lines{"max.ru", "oneme.ru"}));
  EXPECT_EQ(lists.Ranges, Lines{"155.212.0.0/16"});
  EXPECT_EQ(log.lines(), (Lines{"DEBUG: MAX domains loaded from remote: 2",
                                "DEBUG: MAX IPs loaded from remote: 1"}));
  // The cache holds the cleaned entries joined by line feeds, without the comment, the carriage
  // returns or a final newline.
  EXPECT_EQ(readAll(paths.MaxDomains), "max.ru\noneme.ru");
  EXPECT_EQ(fileMode(paths.MaxDomains), 0644u);
  // Nothing in the test created this directory, so the load itself made it.
  EXPECT_EQ(fileMode(dir.file("max")), 0755u);
}

TEST(PanelLists, CachesAreReadableWhateverTheUmask) {
  FakePanel panel;
  TempDir dir;
  auto paths = pathsUnder(dir);
  panel.serve("/max/domains.txt", "max.ru\n");
  LogCapture log;
  // Under this mask a file created with 0644 would end up as 0600, so the mode has to be set
  // explicitly.
  ScopedUmask privateByDefault(077);
  (void)loadMaxBlockLists(panel.url(), paths);
  EXPECT_EQ(fileMode(paths.MaxDomains), 0644u);
}

// A link planted at a cache's place is replaced; panel content never reaches what it points at.
TEST(PanelLists, CacheReplacesALinkAtItsPath) {
  FakePanel panel;
  TempDir dir;
  auto paths = pathsUnder(dir);
  std::filesystem::create_directories(dir.file("max"));
  const std::string victim = dir.file("victim");
  writeAll(victim, "precious");
  ::chmod(victim.c_str(), 0600);
  // An ASSERT, because without the link in place the checks below would prove nothing.
  ASSERT_EQ(::symlink(victim.c_str(), paths.MaxDomains.c_str()), 0);
  panel.serve("/max/domains.txt", "max.ru\n");
  LogCapture log;
  EXPECT_EQ(loadMaxBlockLists(panel.url(), paths).Domains, Lines{"max.ru"});
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(fileMode(victim), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(paths.MaxDomains));
  EXPECT_EQ(readAll(paths.MaxDomains), "max.ru");
  EXPECT_EQ(fileMode(paths.MaxDomains), 0644u);
}

TEST(PanelLists, FallbackKeepsTheCacheUnchanged) {
  FakePanel panel;
  TempDir dir;
  auto paths = pathsUnder(dir);
  std::filesystem::create_directories(dir.file("ai"));
  // The final newline matters: a rewritten cache would lose it, so the comparison below notices a
  // rewrite even with the same entry.
  writeAll(paths.AIDomains, "openai.com\n");
  // A list of comments only is no list: the cache answers and stays as it was.
  panel.serve("/ai.lst", "# emptied\n");
  {
    LogCapture log;
    EXPECT_EQ(loadAILists(panel.url(), paths), Lines{"openai.com"});
    EXPECT_EQ(log.lines(), Lines{"DEBUG: AI domains loaded from LOCAL fallback: 1"});
    EXPECT_EQ(readAll(paths.AIDomains), "openai.com\n");
  }
  // A status other than 200.
  {
    LogCapture log;
    EXPECT_TRUE(loadMaxBlockLists(panel.url(), paths).Domains.empty());
    // Only the first two lines are compared, since the same call goes on to log about the IP list.
    EXPECT_EQ(log.lines().at(0),
              "DEBUG: Failed to fetch " + panel.url() + "/max/domains.txt: status 404");
    EXPECT_EQ(log.lines().at(1), "DEBUG: MAX domains loaded from LOCAL fallback: 0");
  }
  // No panel at all and no cache file.
  {
    LogCapture log;
    // Nothing is expected to listen on port 1. The reason after the address comes from the HTTP
    // client, so only the start of that line is compared.
    EXPECT_TRUE(loadAILists("http://127.0.0.1:1", pathsUnder(TempDir())).empty());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG: Failed to fetch http://127.0.0.1:1/ai.lst: "));
    EXPECT_EQ(lines[1], "DEBUG: AI domains loaded from LOCAL fallback: 0");
  }
}

TEST(PanelLists, BrokenOversizedOrUnschemedFetchesFallBack) {
  FakePanel panel;
  TempDir dir;
  auto paths = pathsUnder(dir);
  std::filesystem::create_directories(dir.file("max"));
  writeAll(paths.MaxDomains, "cached.ru");
  writeAll(paths.MaxIPs, "10.9.0.0/16");
  // Both lines arrive complete, so the text alone looks like a valid list. Only the missing half
  // of the announced length shows that it was cut.
  panel.serveCutShort("/max/domains.txt", "max.ru\noneme.ru\n");
  // Each line has 11 bytes, so the loop stops at 3050403 lines or 33554433 bytes, one byte over 32
  // MiB.
  std::string huge;  // three million usable lines, just over 32 MiB
  while (huge.size() <= kMaxAnswerBytes) huge += "1.2.3.0/24\n";
  panel.serve("/max/ip.txt", huge);
  {
    LogCapture log;
    auto lists = loadMaxBlockLists(panel.url(), paths);
    EXPECT_EQ(lists.Domains, Lines{"cached.ru"});
    EXPECT_EQ(lists.Ranges, Lines{"10.9.0.0/16"});
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG: Failed to read body from " + panel.url() +
                                     "/max/domains.txt: "))
        << lines[0];
    EXPECT_EQ(lines[1], "DEBUG: MAX domains loaded from LOCAL fallback: 1");
    EXPECT_EQ(lines[2],
              "DEBUG: Failed to fetch " + panel.url() + "/max/ip.txt: answer larger than 32 MiB");
    EXPECT_EQ(lines[3], "DEBUG: MAX IPs loaded from LOCAL fallback: 1");
    EXPECT_EQ(readAll(paths.MaxDomains), "cached.ru");
  }
  {
    // Without its scheme the base URL is not used at all: libcurl would guess one.
    panel.serve("/ai.lst", "remote.ai\n");
    int before = panel.hits();
    std::string base = panel.url().substr(std::string("http://").size());
    LogCapture log;
    EXPECT_TRUE(loadAILists(base, paths).empty());
    EXPECT_EQ(log.lines(),
              (Lines{"DEBUG: Failed to fetch " + base + "/ai.lst: unsupported panel URL \"" + base +
                         "\": it must start with http:// or https://",
                     "DEBUG: AI domains loaded from LOCAL fallback: 0"}));
    // The panel does serve /ai.lst, so an unchanged count shows that the URL was refused before
    // any request went out.
    EXPECT_EQ(panel.hits(), before);
  }
}

TEST(PanelLists, OverlongLineKeepsTheLinesBeforeIt) {
  FakePanel panel;
  TempDir dir;
  auto paths = pathsUnder(dir);
  panel.serve("/ai.lst", "a.ai\nb.ai\n" + std::string(70000, 'z') + "\nc.ai\n");
  EXPECT_EQ(loadAILists(panel.url(), paths), (Lines{"a.ai", "b.ai"}));
  // The shortened list also becomes the cache; the overlong line and c.ai are in neither place.
  EXPECT_EQ(readAll(paths.AIDomains), "a.ai\nb.ai");
}

TEST(PanelLists, TransparentListsCacheRawLinesAndParse) {
  FakePanel panel;
  TempDir dir;
  auto paths = pathsUnder(dir);
  panel.serve("/domains.lst", "nftset=/a.ru/4#inet#fw4#vpn\nnftset=/a.ru/6#inet\nnftset=/b.ru/x\n");
  panel.serve("/ip-rules.lst", "ip_range|95.0.0.0/8|x\nip_range|95.0.0.1\n");
  LogCapture log;
  auto lists = loadTransparentLists(panel.url(), paths);
  EXPECT_EQ(lists.Domains, (Lines{"a.ru", "b.ru"}));
  EXPECT_EQ(lists.Ranges, Lines{"95.0.0.0/8"});
  EXPECT_EQ(log.lines(), (Lines{"DEBUG: Transparent domains raw loaded from remote: 3 lines",
                                "DEBUG: Transparent domains parsed: 2 unique",
                                "DEBUG: Transparent IPs raw loaded from remote: 2 lines",
                                "DEBUG: Transparent IPs parsed: 1 unique"}));
  EXPECT_EQ(readAll(paths.TransparentIPs), "ip_range|95.0.0.0/8|x\nip_range|95.0.0.1");
}

}  // namespace
}  // namespace kerv
