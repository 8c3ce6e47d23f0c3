// Generation (documents and log lines per mode), the apply step with fake sing-box and systemctl,
// and the coalescing of concurrent regenerations.
#include "singbox/singbox.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "singbox/test_support.h"
#include "store/database.h"
#include "support/counters.h"
#include "support/stop.h"

namespace kerv {
namespace {

using namespace testing_support;

// Checks the way from settings and lists to a sing-box that runs the result. Settings, users and
// FixedLists go through buildSingBoxConfig and serializeSingBoxConfig, and the text is compared
// with golden files. The apply and settle tests then hand text to FakeTools scripts, whose control
// files set how they answer and whose logs show which calls were made. Three files carry the state
// between calls: the configuration, its .backup and the .pending marker, which says that the text
// in place is not confirmed. RegenFixture puts a database and a live configuration in front of the
// same steps.
std::string golden(const std::string& name) {
  // The directory comes from the path this source was compiled under, so the golden files must
  // still be there when the test runs.
  auto dir = std::filesystem::path(__FILE__).parent_path() / "golden";
  std::string text = readAll((dir / name).string());
  // The files end with a line feed for the editor's sake; the documents do not.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Leaves the donor, WARP, MAX, transparent and full-VPN settings at their defaults, which gives
// direct mode. Each test switches on only what it is about.
SingBoxSection baseSettings() {
  SingBoxSection s;
  s.ServerPort = 443;
  s.ServerName = "cdn.example.net";
  s.RealityPrivateKey = "priv-key";
  s.RealityShortID = "0123abcd";
  return s;
}

// Any type other than exactly "xkerv" gives the VLESS chain, which the log calls "kerv".
DonorTarget realityTarget() {
  DonorTarget t;
  t.Type = "vless";
  t.IP = "203.0.113.5";
  t.Port = 8443;
  t.UUID = "33333333-3333-4333-8333-333333333333";
  t.PublicKey = "pub-key";
  t.ServerName = "upstream.example";
  t.ShortID = "ab12";
  return t;
}

const VlessUser kUserA{"11111111-1111-4111-8111-111111111111", "router-a", "xtls-rprx-vision"};
const VlessUser kUserB{"22222222-2222-4222-8222-222222222222", "router-b", "xtls-rprx-vision"};

// The name is both the golden file to compare with and the trace shown on a failure. The log lines
// must match in full and in order.
struct ModeCase {
  std::string name;
  SingBoxSection settings;
  std::vector<VlessUser> users;
  FixedLists lists;
  std::vector<std::string> logs;
};

std::vector<ModeCase> modeCases() {
  std::vector<ModeCase> cases;
  {
    ModeCase c{"direct.json", baseSettings(), {kUserA, kUserB}, {}, {}};
    c.lists.Blacklist = {"ads.example", "a&b.example"};
    c.logs = {"DIRECT MODE: routing traffic directly", "MAX blocking is DISABLED"};
    cases.push_back(c);
  }
  {
    // With no users the document must still be complete, so this mode has its own golden file.
    ModeCase c{"no_keys.json", baseSettings(), {}, {}, {}};
    c.lists.Strategy = "ipv4_only";
    c.logs = {"DIRECT MODE: routing traffic directly", "MAX blocking is DISABLED"};
    cases.push_back(c);
  }
  {
    ModeCase c{"donor_reality.json", baseSettings(), {kUserA}, {}, {}};
    c.settings.IsDonor = true;
    c.settings.Donor = realityTarget();
    c.lists.Strategy = "ipv4_only";
    c.logs = {"DONOR MODE (kerv): routing through 203.0.113.5:8443", "MAX blocking is DISABLED"};
    cases.push_back(c);
  }
  {
    ModeCase c{"donor_xkerv.json", baseSettings(), {kUserA}, {}, {}};
    c.settings.IsDonor = true;
    DonorTarget t;
    t.Type = "xkerv";
    t.IP = "203.0.113.9";
    t.Port = 443;
    t.UUID = "44444444-4444-4444-8444-444444444444";
    c.settings.Donor = t;
    c.lists.Strategy = "ipv4_only";
    // The target has no server name, so the domain in this line is empty.
    c.logs = {"DONOR MODE (xkerv): routing through 203.0.113.9 (domain: )",
              "MAX blocking is DISABLED"};
    cases.push_back(c);
  }
  {
    ModeCase c{"full_vpn.json", baseSettings(), {kUserA}, {}, {}};
    c.settings.IsDonor = true;
    c.settings.Donor = realityTarget();
    // This is the port of an extra inbound on this server. The donor target also uses 8443, but on
    // the other host, so the two do not clash.
    c.settings.FullVPNPort = 8443;
    c.lists.Strategy = "ipv4_only";
    c.logs = {"DONOR MODE (kerv): routing through 203.0.113.5:8443",
              "FULL VPN inbound enabled on port 8443",
              "FULL VPN: vless-fullvpn inbound -> proxy-chain", "MAX blocking is DISABLED"};
    cases.push_back(c);
  }
  {
    ModeCase c{"warp.json", baseSettings(), {kUserA}, {}, {}};
    c.settings.IsWarpEnabled = true;
    // Two domains here give the count of 2 in the last log line; with an empty list that line
    // would be missing.
    c.lists.AI = {"openai.com", "claude.ai"};
    c.logs = {"DIRECT MODE: routing traffic directly",
              "WARP is ENABLED, adding warp-socks outbound", "MAX blocking is DISABLED",
              "WARP routing is ENABLED, loading AI domain list...",
              "WARP: 2 AI domains -> warp-socks"};
    cases.push_back(c);
  }
  {
    ModeCase c{"max_blocking.json", baseSettings(), {kUserA}, {}, {}};
    c.settings.MaxBlocked = true;
    c.lists.Blacklist = {"ads.example"};
    // The first braces are the domains and the second the ranges, which gives the counts 2 and 1
    // in the log.
    c.lists.Max = {{"max.ru", "oneme.ru"}, {"155.212.0.0/16"}};
    c.logs = {"DIRECT MODE: routing traffic directly",
              "MAX blocking is ENABLED, loading block lists...", "MAX block: 2 domains added",
              "MAX block: 1 IP ranges added"};
    cases.push_back(c);
  }
  {
    ModeCase c{"transparent.json", baseSettings(), {kUserA}, {}, {}};
    c.settings.IsDonor = true;
    c.settings.Donor = realityTarget();
    c.settings.TransparentMode = true;
    c.lists.Strategy = "ipv4_only";
    // One domain and two ranges, one of them IPv6. In this mode the listed targets take the donor
    // chain and the rest leaves directly, the reverse of plain donor mode.
    c.lists.Transparent = {{"gosuslugi.ru"}, {"95.0.0.0/8", "2a00::/16"}};
    c.logs = {"DONOR MODE (kerv): routing through 203.0.113.5:8443",
              "MAX blocking is DISABLED",
              "TRANSPARENT MODE is ENABLED, loading RU lists...",
              "TRANSPARENT: 1 domains -> proxy-chain",
              "TRANSPARENT: 2 IP ranges -> proxy-chain",
              "TRANSPARENT: final outbound switched to direct (RU exit)"};
    cases.push_back(c);
  }
  {
    ModeCase c{"prefer_ipv6.json", baseSettings(), {kUserA}, {}, {}};
    c.lists.Strategy = "prefer_ipv6";
    c.logs = {"DIRECT MODE: routing traffic directly", "MAX blocking is DISABLED"};
    cases.push_back(c);
  }
  return cases;
}

// A document that cannot be serialised is recorded as a failure and becomes an empty text, so the
// calling test goes on and its comparison fails too.
std::string render(const SingBoxSection& s, std::vector<VlessUser> users, const FixedLists& l) {
  auto doc = buildSingBoxConfig(s, std::move(users), fixedHooks(l));
  auto text = serializeSingBoxConfig(doc);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(BuildSingBoxConfig, EveryModeMatchesItsGoldenDocumentAndLogLines) {
  for (const auto& c : modeCases()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string text = render(c.settings, c.users, c.lists);
    EXPECT_EQ(text, golden(c.name));
    // Compared before the second rendering, because that one logs the same lines into the same
    // capture again.
    EXPECT_EQ(log.lines(), c.logs);
    // Same records, same bytes.
    EXPECT_EQ(render(c.settings, c.users, c.lists), text);
  }
}

TEST(BuildSingBoxConfig, DerivedModeRules) {
  // is_donor without a target is direct mode; transparent mode is then ignored with a log line.
  {
    SingBoxSection s = baseSettings();
    s.IsDonor = true;
    s.TransparentMode = true;
    s.FullVPNPort = 8443;
    LogCapture log;
    auto doc = buildSingBoxConfig(s, {}, fixedHooks({}));
    // Only the two fixed outbounds are present. The full-VPN port is ignored along with
    // transparent mode, so there is one inbound, and traffic leaves directly.
    EXPECT_EQ(doc.Outbounds.size(), 2u);
    EXPECT_EQ(doc.Inbounds.size(), 1u);
    EXPECT_EQ(doc.Route->Final, "direct");
    EXPECT_TRUE(log.contains("DIRECT MODE: routing traffic directly"));
    EXPECT_TRUE(log.contains("TRANSPARENT MODE requested but server is NOT donor, ignoring"));
  }
  // Only exactly "xkerv" selects the WebSocket chain.
  for (std::string type : {"XKERV", "vless", ""}) {
    SingBoxSection s = baseSettings();
    s.IsDonor = true;
    s.Donor = realityTarget();
    // Only the type changes; the rest of the target stays valid, so the choice of outbound depends
    // on this string alone.
    s.Donor->Type = type;
    auto doc = buildSingBoxConfig(s, {}, fixedHooks({}));
    ASSERT_EQ(doc.Outbounds.size(), 3u);
    // The donor chain is appended after the two outbounds of direct mode, which puts it at index
    // 2.
    EXPECT_TRUE(std::holds_alternative<VlessOutbound>(doc.Outbounds[2])) << type;
  }
  // A full-VPN port of 0 or below adds nothing.
  for (int64_t port : {0, -1}) {
    SingBoxSection s = baseSettings();
    s.IsDonor = true;
    s.Donor = realityTarget();
    s.FullVPNPort = port;
    auto doc = buildSingBoxConfig(s, {}, fixedHooks({}));
    EXPECT_EQ(doc.Inbounds.size(), 1u);
    // A valid port would add a rule sending its inbound to the donor chain, so an empty rule list
    // shows that the port had no effect there either.
    EXPECT_TRUE(!doc.Route->Rules.size());
  }
}

TEST(BuildSingBoxConfig, EmptyListsAddNoRules) {
  SingBoxSection s = baseSettings();
  s.MaxBlocked = true;
  s.IsWarpEnabled = true;
  FixedLists l;
  // Only the ranges are filled. The MAX domains and the AI list stay empty, so a single rule can
  // come out.
  l.Max.Ranges = {"10.0.0.0/8"};
  LogCapture log;
  auto doc = buildSingBoxConfig(s, {}, fixedHooks(l));
  // WARP on with an empty AI list: the outbound exists but no rule uses it.
  ASSERT_EQ(doc.Outbounds.size(), 3u);
  ASSERT_EQ(doc.Route->Rules.size(), 1u);
  EXPECT_EQ(doc.Route->Rules[0].IPCIDR, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(log.contains("MAX block: 1 IP ranges added"));
  // An empty list must not be reported either: no line may speak of zero domains added or routed.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("domains added"), std::string::npos);
    EXPECT_EQ(line.find("AI domains ->"), std::string::npos);
  }
}

TEST(BuildSingBoxConfig, EmptySettingsAreWrittenAsIs) {
  SingBoxSection s;  // no server name, key or short id
  auto text = render(s, {}, {});
  // The server name is the one empty text here that gets a default. The key and the short id are
  // written empty, and the unset port becomes 0.
  EXPECT_NE(text.find("\"server_name\": \"yandex.ru\""), std::string::npos);
  EXPECT_NE(text.find("\"private_key\": \"\""), std::string::npos);
  EXPECT_NE(text.find("\"short_id\": [\n            \"\"\n          ]"), std::string::npos);
  EXPECT_NE(text.find("\"listen_port\": 0"), std::string::npos);
}

// Joins an empty work directory with scripts standing in for sing-box and systemctl. The runtime
// is declared before the setup because members are initialised in that order and the setup is
// built from it.
struct ApplyFixture {
  FakeTools tools;
  TempDir work;
  RealRuntime runtime;
  ApplySetup setup{runtime};
  ApplyFixture() {
    setup.ConfigPath = work.file("config.json");
    setup.BinaryPath = tools.singBox;
    setup.Systemctl = tools.systemctl;
  }
};

TEST(ApplySingBoxConfig, FirstWriteThenUnchangedSkipsEverything) {
  ApplyFixture f;
  // The mask would turn a new file into 0600, while the checks below expect 0644 for the
  // configuration.
  ScopedUmask privateByDefault(077);
  {
    LogCapture log;
    ASSERT_TRUE(applySingBoxConfig("{\n  \"a\": 1\n}", "ipv4_only", "direct", f.setup));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Config changed, reloading sing-box...",
                                        "Using DNS strategy: ipv4_only, Final outbound: direct"}));
  }
  EXPECT_EQ(readAll(f.setup.ConfigPath), "{\n  \"a\": 1\n}");
  EXPECT_EQ(fileMode(f.setup.ConfigPath), 0644u);
  // There was no earlier file, so there is nothing to back up.
  EXPECT_FALSE(std::filesystem::exists(f.setup.ConfigPath + ".backup"));
  // The checker is given the final path, so the document is already in place when it is checked.
  // That is why a rejection needs a backup to go back to.
  EXPECT_EQ(f.tools.log("check.log"), "check -c " + f.setup.ConfigPath + "\n");
  EXPECT_EQ(f.tools.log("systemctl.log"), "reload sing-box\n");

  LogCapture log;
  // The same text with no marker left behind counts as applied, so neither log grows. The strategy
  // and outbound arguments serve the log line and do not force a reload.
  ASSERT_TRUE(applySingBoxConfig("{\n  \"a\": 1\n}", "ipv4_only", "direct", f.setup));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Config unchanged, skipping reload"});
  EXPECT_EQ(f.tools.log("systemctl.log"), "reload sing-box\n");
  EXPECT_EQ(f.tools.log("check.log"), "check -c " + f.setup.ConfigPath + "\n");
}

TEST(ApplySingBoxConfig, ChangedFileIsBackedUpAndKeepsItsMode) {
  ApplyFixture f;
  ScopedUmask privateByDefault(077);
  writeAll(f.setup.ConfigPath, "old");
  ::chmod(f.setup.ConfigPath.c_str(), 0600);
  // A trailing newline is a difference.
  ASSERT_TRUE(applySingBoxConfig("old\n", "s", "direct", f.setup));
  EXPECT_EQ(readAll(f.setup.ConfigPath), "old\n");
  EXPECT_EQ(readAll(f.setup.ConfigPath + ".backup"), "old");
  // Replacing the content keeps the mode the file already had, while the backup is a new file and
  // gets 0644 despite the mask.
  EXPECT_EQ(fileMode(f.setup.ConfigPath), 0600u);
  EXPECT_EQ(fileMode(f.setup.ConfigPath + ".backup"), 0644u);
}

TEST(ApplySingBoxConfig, RejectedDocumentRestoresPreviousFile) {
  ApplyFixture f;
  writeAll(f.setup.ConfigPath, "previous document");
  f.tools.set("check-status", "1");
  f.tools.set("check-output", "FATAL[0000] decode config: unknown field\n");
  auto r = applySingBoxConfig("new document", "s", "direct", f.setup);
  ASSERT_FALSE(r);
  // The message wraps the checker's output unchanged, including its final newline, so the operator
  // sees what sing-box said.
  EXPECT_EQ(r.error().message,
            "config validation failed: validation failed: FATAL[0000] decode config: unknown "
            "field\n");
  EXPECT_EQ(readAll(f.setup.ConfigPath), "previous document");
  // A rejected document must not lead to a reload or a restart.
  EXPECT_EQ(f.tools.log("systemctl.log"), "");
  // The next attempt finds the difference again and fails the same way.
  auto again = applySingBoxConfig("new document", "s", "direct", f.setup);
  ASSERT_FALSE(again);
  // The restore brought back the old text, so the second call sees a change again instead of
  // reporting the document as unchanged.
  EXPECT_EQ(again.error().message, r.error().message);
  EXPECT_EQ(readAll(f.setup.ConfigPath), "previous document");
}

TEST(ApplySingBoxConfig, CheckerThatCannotStart) {
  ApplyFixture f;
  f.setup.BinaryPath = "";
  auto r = applySingBoxConfig("doc", "s", "direct", f.setup);
  ASSERT_FALSE(r);
  // Nothing ran, so there is no output to quote and the message ends after the colon.
  EXPECT_EQ(r.error().message, "config validation failed: validation failed: ");
  // No backup existed, so the rejected document stays.
  EXPECT_EQ(readAll(f.setup.ConfigPath), "doc");
}

TEST(ApplySingBoxConfig, ReloadFallsBackToRestart) {
  struct Case {
    std::string reloadStatus, restartStatus;
    bool ok;
    std::string calls;
  };
  // In both rows the reload fails and a restart is tried once. Only the status of that restart
  // decides the result: 0 is success, 3 is reported as an error.
  for (const auto& c : std::vector<Case>{
           {"1", "0", true, "reload sing-box\nrestart sing-box\n"},
           {"1", "3", false, "reload sing-box\nrestart sing-box\n"},
       }) {
    ApplyFixture f;
    f.tools.set("reload-status", c.reloadStatus);
    f.tools.set("restart-status", c.restartStatus);
    auto r = applySingBoxConfig("doc", "s", "direct", f.setup);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "failed to restart sing-box: exit status 3");
    }
    EXPECT_EQ(f.tools.log("systemctl.log"), c.calls);
  }
}

// A link planted at the backup path is replaced, never written through; sing-box's own file may be
// an operator's link, which stays and is written (and restored) through.
TEST(ApplySingBoxConfig, BackupLinkIsReplacedAndConfigLinkIsFollowed) {
  ApplyFixture f;
  const std::string victim = f.work.file("victim");
  writeAll(victim, "precious");
  ::chmod(victim.c_str(), 0600);
  // A mode other than the usual 0644 shows that writing through the link leaves the target's mode
  // alone.
  const std::string real = f.work.file("real.json");
  writeAll(real, "previous");
  ::chmod(real.c_str(), 0640);
  ASSERT_EQ(::symlink(real.c_str(), f.setup.ConfigPath.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (f.setup.ConfigPath + ".backup").c_str()), 0);

  ASSERT_TRUE(applySingBoxConfig("next", "s", "direct", f.setup));
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(fileMode(victim), 0600u);
  EXPECT_FALSE(std::filesystem::is_symlink(f.setup.ConfigPath + ".backup"));
  EXPECT_EQ(readAll(f.setup.ConfigPath + ".backup"), "previous");
  // The backup has the mode of a new file, not the 0600 of the file the old link pointed to.
  EXPECT_EQ(fileMode(f.setup.ConfigPath + ".backup"), 0644u);
  EXPECT_TRUE(std::filesystem::is_symlink(f.setup.ConfigPath));
  EXPECT_EQ(readAll(real), "next");
  EXPECT_EQ(fileMode(real), 0640u);

  // A rejected document is restored through the operator's link as well.
  f.tools.set("check-status", "1");
  ASSERT_FALSE(applySingBoxConfig("rejected", "s", "direct", f.setup));
  EXPECT_TRUE(std::filesystem::is_symlink(f.setup.ConfigPath));
  // This call first backed up "next", then wrote "rejected" through the link, and after the failed
  // check wrote "next" back the same way.
  EXPECT_EQ(readAll(real), "next");
}

// A document that never passed the check (the check failed with no backup to go back to, or the
// agent stopped before it ended) is not taken as applied because its text is in place.
TEST(ApplySingBoxConfig, UncheckedDocumentInPlaceIsCheckedAgain) {
  ApplyFixture f;
  const std::string pending = f.setup.ConfigPath + ".pending";
  f.tools.set("check-status", "1");
  f.tools.set("check-output", "bad");
  auto r = applySingBoxConfig("doc", "s", "direct", f.setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(readAll(f.setup.ConfigPath), "doc");  // no backup: the rejected file stays
  // The marker outlives the failed call and is what keeps the next call from taking equal text as
  // applied.
  EXPECT_TRUE(std::filesystem::exists(pending));
  // The text in place is already "doc". Without the marker this call would report it as unchanged
  // and succeed, although sing-box had refused it.
  r = applySingBoxConfig("doc", "s", "direct", f.setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config validation failed: validation failed: bad");
  EXPECT_EQ(f.tools.log("systemctl.log"), "");

  // Once sing-box accepts it, the same text is checked and reloaded, then counts as applied.
  f.tools.set("check-status", "0");
  f.tools.set("check-output", "");
  {
    LogCapture log;
    ASSERT_TRUE(applySingBoxConfig("doc", "ipv4_only", "direct", f.setup));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Config changed, reloading sing-box...",
                                        "Using DNS strategy: ipv4_only, Final outbound: direct"}));
  }
  EXPECT_EQ(f.tools.log("systemctl.log"), "reload sing-box\n");
  EXPECT_FALSE(std::filesystem::exists(pending));
  // The file in place had not been confirmed when the document was accepted, so it was not saved
  // as a backup.
  EXPECT_FALSE(std::filesystem::exists(f.setup.ConfigPath + ".backup"));
  LogCapture log;
  ASSERT_TRUE(applySingBoxConfig("doc", "s", "direct", f.setup));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Config unchanged, skipping reload"});
  const std::string check = "check -c " + f.setup.ConfigPath + "\n";
  // Two rejected calls and the accepted one each ran the checker once; the last call, with the
  // marker gone, did not run it.
  EXPECT_EQ(f.tools.log("check.log"), check + check + check);
}

// The state an agent stopped during the check leaves behind: the new document unchecked in place,
// the previous one in the backup, the marker beside them. A rejection restores the backup.
TEST(ApplySingBoxConfig, StopDuringCheckThenRejection) {
  ApplyFixture f;
  // These three files are written by hand to stand for the interrupted state, since an apply that
  // ends by itself would not stop at this point.
  writeAll(f.setup.ConfigPath, "unchecked");
  writeAll(f.setup.ConfigPath + ".backup", "previous");
  writeAll(f.setup.ConfigPath + ".pending", "");
  f.tools.set("check-status", "1");
  f.tools.set("check-output", "FATAL bad key\n");
  auto r = applySingBoxConfig("unchecked", "s", "direct", f.setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config validation failed: validation failed: FATAL bad key\n");
  EXPECT_EQ(readAll(f.setup.ConfigPath), "previous");
  // The backup is copied back, not moved, so it is still there after the restore.
  EXPECT_EQ(readAll(f.setup.ConfigPath + ".backup"), "previous");
  EXPECT_EQ(f.tools.log("systemctl.log"), "");
}

// After a stop during the check the next, different document must not back up the unchecked one:
// when the check rejects it, the file sing-box last accepted comes back.
TEST(ApplySingBoxConfig, UncheckedFileInPlaceIsNeverBackedUp) {
  ApplyFixture f;
  writeAll(f.setup.ConfigPath, "unchecked");
  writeAll(f.setup.ConfigPath + ".backup", "previous");
  writeAll(f.setup.ConfigPath + ".pending", "");
  f.tools.set("check-status", "1");
  // "next" replaces "unchecked" without a backup being taken. Had one been taken, the rejection
  // would bring back "unchecked" instead of "previous".
  ASSERT_FALSE(applySingBoxConfig("next", "s", "direct", f.setup));
  EXPECT_EQ(readAll(f.setup.ConfigPath), "previous");
  EXPECT_EQ(readAll(f.setup.ConfigPath + ".backup"), "previous");

  // Accepted, it goes live and ends the marker; the backup still holds the last confirmed file.
  f.tools.set("check-status", "0");
  ASSERT_TRUE(applySingBoxConfig("next", "s", "direct", f.setup));
  EXPECT_EQ(readAll(f.setup.ConfigPath), "next");
  EXPECT_EQ(readAll(f.setup.ConfigPath + ".backup"), "previous");
  EXPECT_FALSE(std::filesystem::exists(f.setup.ConfigPath + ".pending"));
  // With no marker the file in place is backed up as usual.
  ASSERT_TRUE(applySingBoxConfig("after", "s", "direct", f.setup));
  // The call before accepted "next" and removed the marker, so "next" is now the confirmed text
  // worth keeping.
  EXPECT_EQ(readAll(f.setup.ConfigPath + ".backup"), "next");
}

// What the start makes of the files an apply left when the agent was stopped in its middle.
TEST(SettleInterruptedApply, ChecksTheFileInPlaceOnceAndActsOnTheVerdict) {
  struct Case {
    std::string name;
    bool marker, backup;
    std::string checkStatus, reloadStatus;
    // Whether the settle itself succeeds. A rejection that was dealt with counts as success, with
    // or without a backup; a failed reload does not.
    bool ok;
    std::string fileAfter;  // "unchecked" or "previous"
    bool markerAfter;
    std::string systemctlCalls;
    std::vector<std::string> logs;
  };
  const std::string what = "Settling an interrupted apply of sing-box's configuration: ";
  // The marker stays in two rows: when a rejected file has no backup to replace it, and when an
  // accepted file could not be made live. In both the text in place is still unconfirmed, so a
  // later call has to look at it again.
  const std::vector<Case> cases{
      {"no marker: nothing to settle", false, true, "1", "0", true, "unchecked", false, "", {}},
      {"accepted: made live",
       true,
       true,
       "0",
       "0",
       true,
       "unchecked",
       false,
       "reload sing-box\n",
       {what + "the file in place passes the check; sing-box reloaded"}},
      {"rejected: backup restored, nothing left unconfirmed",
       true,
       true,
       "1",
       "0",
       true,
       "previous",
       false,
       "",
       {what + "the file in place is rejected (validation failed: bad); the backup is restored"}},
      {"rejected, no backup: left for the next regeneration",
       true,
       false,
       "1",
       "0",
       true,
       "unchecked",
       true,
       "",
       {what + "the file in place is rejected (validation failed: bad); no backup to restore"}},
      {"accepted but sing-box cannot be reloaded",
       true,
       true,
       "0",
       "1",
       false,
       "unchecked",
       true,
       "reload sing-box\nrestart sing-box\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyFixture f;
    writeAll(f.setup.ConfigPath, "unchecked");
    if (c.backup) writeAll(f.setup.ConfigPath + ".backup", "previous");
    if (c.marker) writeAll(f.setup.ConfigPath + ".pending", "");
    f.tools.set("check-status", c.checkStatus);
    f.tools.set("check-output", "bad");
    f.tools.set("reload-status", c.reloadStatus);
    // Restart gets the same status as reload. With 1 both fail and the settle returns an error;
    // with 0 the reload works and no restart is called.
    f.tools.set("restart-status", c.reloadStatus);
    LogCapture log;
    auto r = settleInterruptedApply(f.setup);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(readAll(f.setup.ConfigPath), c.fileAfter);
    if (c.backup) {
      // Settling may read the backup but must leave it as it was, whatever the verdict.
      EXPECT_EQ(readAll(f.setup.ConfigPath + ".backup"), "previous");
    }
    EXPECT_EQ(std::filesystem::exists(f.setup.ConfigPath + ".pending"), c.markerAfter);
    // With a marker the checker runs exactly once on the file in place; without one it is not
    // started.
    EXPECT_EQ(f.tools.log("check.log"), c.marker ? "check -c " + f.setup.ConfigPath + "\n" : "");
    EXPECT_EQ(f.tools.log("systemctl.log"), c.systemctlCalls);
    EXPECT_EQ(log.lines(), c.logs);
  }
}

// The restored backup is what sing-box runs: the next apply of the same text is no news, and a stop
// during the check leaves every file as it was, for the next start.
TEST(SettleInterruptedApply, ARestoredBackupIsSettledAndAStoppedCheckDecidesNothing) {
  {
    ApplyFixture f;
    writeAll(f.setup.ConfigPath, "unchecked");
    writeAll(f.setup.ConfigPath + ".backup", "previous");
    writeAll(f.setup.ConfigPath + ".pending", "");
    f.tools.set("check-status", "1");
    ASSERT_TRUE(settleInterruptedApply(f.setup));
    // The checker would now accept anything, so only the count of its calls below can show whether
    // it ran again.
    f.tools.set("check-status", "0");
    // Starts with a value the call must overwrite, so Unchanged cannot be left over from here.
    RegenerationResult outcome = RegenerationResult::Error;
    ASSERT_TRUE(applySingBoxConfig("previous", "s", "direct", f.setup, &outcome));
    EXPECT_EQ(outcome, RegenerationResult::Unchanged);
    // This single call came from the settle. The apply added none, because the restore had removed
    // the marker.
    EXPECT_EQ(f.tools.log("check.log"), "check -c " + f.setup.ConfigPath + "\n");
    EXPECT_EQ(f.tools.log("systemctl.log"), "");
  }
  {
    ApplyFixture f;
    writeAll(f.setup.ConfigPath, "unchecked");
    writeAll(f.setup.ConfigPath + ".backup", "previous");
    writeAll(f.setup.ConfigPath + ".pending", "");
    f.tools.set("check-status", "1");
    std::stop_source stopping;
    // The stop is requested before the settle begins, so the outcome does not depend on timing.
    stopping.request_stop();
    StopBinding bound(stopping.get_token());
    auto r = settleInterruptedApply(f.setup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the agent is stopping");
    // The checker is set to reject. Had its verdict been used, the backup would be in place and
    // this would read "previous".
    EXPECT_EQ(readAll(f.setup.ConfigPath), "unchecked");
    EXPECT_TRUE(std::filesystem::exists(f.setup.ConfigPath + ".pending"));
  }
}

// Only the agent's own temporaries go: regular files named "<file>.tmp-" and six letters or digits,
// for sing-box's file (beside a link's target too), its backup and its marker.
TEST(RemoveStaleTemporaries, RemovesOnlyTheAgentsOwnRegularFiles) {
  TempDir work;
  const std::string real = work.file("real");
  std::filesystem::create_directory(real);
  writeAll(real + "/sing-box.json", "{}");
  const std::string config = work.file("config.json");
  // The configuration is a link into another directory, so temporaries may lie in two places:
  // beside the link under its name, and beside the target under the target's name.
  ASSERT_EQ(::symlink((real + "/sing-box.json").c_str(), config.c_str()), 0);
  const std::string victim = work.file("victim");
  writeAll(victim, "precious");

  // One name each for the configuration, the backup, the marker and the link's target, with
  // letters of both cases and digits in the suffix.
  const std::vector<std::string> removed{"config.json.tmp-a1B2c3", "config.json.backup.tmp-XyZ789",
                                         "config.json.pending.tmp-000000",
                                         "real/sing-box.json.tmp-qwerty"};
  // Each name misses the pattern in one way: three or seven characters instead of six, an
  // underscore, another file's name, or no .tmp- part. The last one carries the link's name but
  // lies in the target's directory.
  const std::vector<std::string> kept{
      "config.json.tmp-abc",        "config.json.tmp-abc1234", "config.json.tmp-ab_cde",
      "other.json.tmp-abcdef",      "config.json.old",         "real/other.json.tmp-abcdef",
      "real/config.json.tmp-abcdef"};
  for (const auto& name : removed) writeAll(work.file(name), "partial");
  for (const auto& name : kept) writeAll(work.file(name), "not ours");
  // The name fits the pattern, but this is a link and not a regular file, so it stays, and so does
  // its target. The directory below is kept for the same reason.
  ASSERT_EQ(::symlink(victim.c_str(), work.file("config.json.tmp-link01").c_str()), 0);
  std::filesystem::create_directory(work.file("config.json.backup.tmp-dir001"));

  EXPECT_EQ(removeStaleTemporaries(config), removed.size());
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(work.file(name))) << name;
  for (const auto& name : kept) EXPECT_EQ(readAll(work.file(name)), "not ours") << name;
  EXPECT_TRUE(std::filesystem::is_symlink(work.file("config.json.tmp-link01")));
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_directory(work.file("config.json.backup.tmp-dir001")));
  EXPECT_EQ(readAll(config), "{}");
  // A directory that does not exist gives zero, not an error.
  EXPECT_EQ(removeStaleTemporaries(work.file("missing-dir/config.json")), 0u);
}

// The start's entry point: temporaries first, then the marker, with the configuration in force.
TEST(RegenerateSingBoxConfig, SettleFilesBeforeTheFirstRun) {
  RegenFixture f;
  writeAll(f.configPath, "unchecked");
  writeAll(f.configPath + ".backup", "previous");
  writeAll(f.configPath + ".pending", "");
  writeAll(f.configPath + ".tmp-abcdef", "partial");
  // The checker rejects, so the settle restores the backup. The waiting regeneration is then
  // refused as well, which is why its result is not looked at.
  f.tools.set("check-status", "1");
  LogCapture log;
  // Held by the start: a regeneration waits until the settle has looked at the files.
  f.regen.holdForSettle();
  std::atomic<bool> regenerated{false};
  std::jthread early([&] {
    (void)f.regen.regenerate();  // its outcome is not the point: when it runs is
    regenerated = true;
  });
  // Gives the thread time to run into the hold. On a slow machine the pause can only miss a
  // mistake, it cannot make a correct run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(regenerated.load());
  EXPECT_EQ(readAll(f.configPath), "unchecked");
  ASSERT_TRUE(f.regen.settleFiles());
  // The join returns only because settling has let the waiting regeneration go on.
  early.join();
  EXPECT_TRUE(regenerated.load());
  EXPECT_FALSE(std::filesystem::exists(f.configPath + ".tmp-abcdef"));
  ASSERT_FALSE(log.lines().empty());
  // Only the first line is fixed: the removal is logged before the marker is handled, and the
  // regeneration may add lines of its own afterwards.
  EXPECT_EQ(log.lines().front(), "Removed 1 stale temporary files beside " + f.configPath);
}

// A document that passed the check but could not be made live is reloaded again next time, even
// though its text is already in place.
TEST(ApplySingBoxConfig, FailedReloadIsTriedAgain) {
  ApplyFixture f;
  f.tools.set("reload-status", "1");
  f.tools.set("restart-status", "1");
  ASSERT_FALSE(applySingBoxConfig("doc", "s", "direct", f.setup));
  f.tools.set("restart-status", "0");
  // The text is the same as before, but the marker left by the failed restart keeps it from
  // counting as unchanged.
  ASSERT_TRUE(applySingBoxConfig("doc", "s", "direct", f.setup));
  // Two calls with a reload and a restart each. Reload fails both times, and only the second
  // restart succeeds.
  EXPECT_EQ(f.tools.log("systemctl.log"),
            "reload sing-box\nrestart sing-box\nreload sing-box\nrestart sing-box\n");
  EXPECT_FALSE(std::filesystem::exists(f.setup.ConfigPath + ".pending"));
}

// Outside programs still running at the time limit are killed, and the failure says so after the
// output written so far.
TEST(ApplySingBoxConfig, TimeLimitEndsHungCheckerAndSystemctl) {
  ApplyFixture f;
  // Far below the 30 seconds the scripts sleep, so only the limit can end them.
  f.setup.TimeLimit = std::chrono::milliseconds(300);
  writeAll(f.setup.ConfigPath, "previous");
  // exec puts sleep in the place of the shell, so the process that was started is the one that
  // hangs and gets killed. The echo before it provides the output that must appear in the message.
  f.setup.BinaryPath = writeScript(f.work, "hung-sing-box", "echo checking...\nexec sleep 30");
  auto r = applySingBoxConfig("doc", "s", "direct", f.setup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "config validation failed: validation failed: checking...\ntime limit of 0.3 s "
            "reached");
  // Running out of time counts as a rejection, so the previous file comes back.
  EXPECT_EQ(readAll(f.setup.ConfigPath), "previous");

  f.setup.BinaryPath = f.tools.singBox;
  f.setup.Systemctl = writeScript(f.work, "hung-systemctl", "exec sleep 30");
  r = applySingBoxConfig("doc", "s", "direct", f.setup);
  ASSERT_FALSE(r);
  // The reload hangs first and hits the limit, then the restart does the same; the error reported
  // is that of the restart.
  EXPECT_EQ(r.error().message, "failed to restart sing-box: time limit of 0.3 s reached");
}

TEST(RegenerateSingBoxConfig, ActiveKeysReachTheFile) {
  RegenFixture f;
  f.addKey("11111111-1111-4111-8111-111111111111", "router-a");
  ASSERT_TRUE(f.regen.regenerate());
  std::string text = readAll(f.configPath);
  EXPECT_NE(text.find("\"name\": \"router-a\""), std::string::npos);
  // Deactivating the key changes the text again, so the second run writes a document with an empty
  // user list.
  ASSERT_TRUE(f.db->exec("UPDATE users SET is_active = 0"));
  ASSERT_TRUE(f.regen.regenerate());
  EXPECT_NE(readAll(f.configPath).find("\"users\": []"), std::string::npos);
  // The backup holds the whole document of the first run, which had been accepted.
  EXPECT_EQ(readAll(f.configPath + ".backup"), text);
}

TEST(RegenerateSingBoxConfig, RejectionIsReturnedWithTheCheckerOutput) {
  RegenFixture f;
  // Puts an accepted document in place first, so that the rejection has something to restore.
  ASSERT_TRUE(f.regen.regenerate());
  std::string before = readAll(f.configPath);
  // Without a new key the text would be unchanged and the checker would not run at all.
  f.addKey("11111111-1111-4111-8111-111111111111", "router-a");
  f.tools.set("check-status", "1");
  f.tools.set("check-output", "bad");
  auto r = f.regen.regenerate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "config validation failed: validation failed: bad");
  EXPECT_EQ(readAll(f.configPath), before);
}

// The operator hears of a run of rejections once and of its end once: further rejections, and
// failures that put no document in force, change nothing; the next rejection starts a new run.
TEST(RegenerateSingBoxConfig, RejectionsAreToldOnceAndTheirEndOnce) {
  RegenFixture f;
  ASSERT_TRUE(f.regen.regenerate());
  LogCapture log;
  // Counts the captured lines with a given start; each comparison adds 0 or 1. The notice goes on
  // after its prefix, so a whole line could not be compared.
  auto count = [&](std::string_view start) {
    int n = 0;
    for (const auto& line : log.lines()) n += line.starts_with(start);
    return n;
  };
  const std::string warning = "Warning: sing-box rejected the generated configuration: ";
  const std::string notice = "sing-box accepted the generated configuration again (rejected since ";
  f.tools.set("check-status", "1");
  f.tools.set("check-output", "bad");
  f.addKey("11111111-1111-4111-8111-111111111111", "router-a");
  ASSERT_FALSE(f.regen.regenerate());
  // A second key makes a different document, so this is a new rejection, but it belongs to the
  // same run and adds no warning.
  f.addKey("22222222-2222-4222-8222-222222222222", "router-b");
  ASSERT_FALSE(f.regen.regenerate());
  EXPECT_EQ(count(warning + "config validation failed: validation failed: bad"), 1);
  EXPECT_EQ(classifyLogMessage(warning), LogPriority::Warning);

  // Accepted by the check but not taken by sing-box: still no document in force.
  f.tools.set("check-status", "0");
  f.tools.set("reload-status", "1");
  f.tools.set("restart-status", "1");
  // The check passes but reload and restart both fail. The run of rejections stays open, so no
  // notice may appear yet.
  ASSERT_FALSE(f.regen.regenerate());
  EXPECT_EQ(count(notice), 0);

  f.tools.set("reload-status", "0");
  // Restart would still fail, but the reload now works and no restart is needed. This is the first
  // accepted document in force, and it brings the notice.
  ASSERT_TRUE(f.regen.regenerate());
  // Nothing has changed since, so this run must not repeat the notice.
  ASSERT_TRUE(f.regen.regenerate());
  EXPECT_EQ(count(notice), 1);
  EXPECT_EQ(count(warning), 1);

  f.tools.set("check-status", "1");
  f.addKey("33333333-3333-4333-8333-333333333333", "router-c");
  ASSERT_FALSE(f.regen.regenerate());
  // The notice closed the first run of rejections, so this one is announced again and the total
  // goes from 1 to 2.
  EXPECT_EQ(count(warning), 2);
}

TEST(RegenerateSingBoxConfig, RunsAreCountedByResult) {
  RegenFixture f;
  // Each step changes the fixture and then runs one regeneration. The two numbers are how far the
  // failure counters must move in that run, not their totals.
  struct Step {
    const char* what;
    std::function<void()> prepare;
    RegenerationResult result;
    uint64_t reloadsFailed, restartsFailed;
  };
  // The steps build on each other and must stay in this order. "restart helps", for example, has
  // no new text; it retries the document that the step before left unconfirmed, with the reload
  // still set to fail.
  const Step steps[] = {
      {"first write", [] {}, RegenerationResult::Applied, 0, 0},
      {"same text", [] {}, RegenerationResult::Unchanged, 0, 0},
      {"rejected",
       [&] {
         f.addKey("11111111-1111-4111-8111-111111111111", "router-a");
         f.tools.set("check-status", "1");
       },
       RegenerationResult::CheckFailed, 0, 0},
      {"reload and restart fail",
       [&] {
         f.tools.set("check-status", "0");
         f.tools.set("reload-status", "1");
         f.tools.set("restart-status", "1");
       },
       RegenerationResult::Error, 1, 1},
      {"restart helps", [&] { f.tools.set("restart-status", "0"); }, RegenerationResult::Applied, 1,
       0},
      {"file cannot be written",
       [&] {
         // The snapshot is copied, changed and put back as a whole. The new path lies in a
         // directory that does not exist, so the write fails before the checker or systemctl is
         // reached.
         Config c = *f.config.snapshot();
         c.SingBox.ConfigPath = f.work.file("missing/config.json");
         f.config.replace(c);
       },
       RegenerationResult::Error, 0, 0},
  };
  auto& regen = counters().Regen;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The counters are shared by the whole process and other tests move them too, so only
    // differences are compared.
    std::array<uint64_t, kRegenerationResults> before;
    for (size_t i = 0; i < kRegenerationResults; ++i) before[i] = regen.Results[i];
    const uint64_t reloads = regen.ReloadsFailed, restarts = regen.RestartsFailed;
    uint64_t runs = 0;
    for (const Counter& b : regen.Duration.Buckets) runs += b;
    step.prepare();
    (void)f.regen.regenerate();
    for (size_t i = 0; i < kRegenerationResults; ++i) {
      // Exactly one result may grow, and by one; the others must stay where they were.
      EXPECT_EQ(regen.Results[i] - before[i], i == static_cast<size_t>(step.result) ? 1u : 0u)
          << "result " << i;
    }
    EXPECT_EQ(regen.ReloadsFailed - reloads, step.reloadsFailed);
    EXPECT_EQ(regen.RestartsFailed - restarts, step.restartsFailed);
    uint64_t runsAfter = 0;
    for (const Counter& b : regen.Duration.Buckets) runsAfter += b;
    // A run is counted in one duration bucket only, so the sum over the buckets grows by one for
    // each run, failed ones included.
    EXPECT_EQ(runsAfter - runs, 1u);
  }
}

TEST(RegenerateSingBoxConfig, ConcurrentCallersShareFewRuns) {
  RegenFixture f;
  // Keeps a run busy for at least 0.2 seconds, long enough for the other callers to arrive while
  // it is going on.
  f.tools.set("check-sleep", "0.2");
  constexpr int kCallers = 20;
  LogCapture log;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Every caller has stored its key before any of them asks for a regeneration, so the calls
  // arrive together even on a slow machine.
  std::latch ready(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      char uuid[64];
      // The number is padded to twelve digits, so caller 7 gets a last group of 000000000007 and
      // each key is distinct.
      std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
      f.addKey(uuid, "router-" + std::to_string(i));
      ready.arrive_and_wait();
      // The result is counted in an atomic and compared after the joins, so the worker threads do
      // no checking themselves.
      if (!f.regen.regenerate()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int runs = 0, changes = 0;
  for (const auto& line : log.lines()) {
    // This line is logged once for each document built, which makes it a count of runs. The other
    // line appears only when the text differs from the file in place.
    if (line == "DIRECT MODE: routing traffic directly") ++runs;
    if (line == "Config changed, reloading sing-box...") ++changes;
  }
  EXPECT_GE(runs, 1);
  // Far fewer than the 20 callers. Those that ask during a run share a later one, and the limit of
  // three leaves room for a caller that comes late.
  EXPECT_LE(runs, 3);
  EXPECT_LE(changes, runs);
  std::string text = readAll(f.configPath);
  for (int i = 0; i < kCallers; ++i) {
    // Sharing a run must not lose a key: each caller's router has to be in the final file,
    // whichever run served it.
    EXPECT_NE(text.find("\"name\": \"router-" + std::to_string(i) + "\""), std::string::npos) << i;
  }
  // The checker never ran twice at once: runs are serialised.
  EXPECT_EQ(f.tools.log("overlap"), "");
}

}  // namespace
}  // namespace kerv
