// Generation and application of sing-box's configuration, and the coalescing of overlapping
// regenerations.
//
// Callers (key changes, the sync worker, the IP enforcer, API handlers) all end in
// Regenerator::regenerate. Runs are serialised by a Coalescer (support/coalescer.h): one run at a
// time; a caller that arrives while a run is in progress waits for the next run (which reads the
// database after the caller's change) and receives that run's result, so a burst of changes costs
// one or two runs and no two runs ever compare, back up, write or validate the file at once.
#include "singbox/singbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>

#include "store/database.h"
#include "store/keys.h"
#include "support/coalescer.h"
#include "support/constants.h"
#include "support/counters.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/log.h"
#include "support/mutex.h"
#include "support/process.h"
#include "support/stop.h"

namespace kerv {
namespace {

RouteRule domainRule(std::vector<std::string> domains, std::string_view outbound) {
  RouteRule r;
  r.DomainSuffix = std::move(domains);
  r.Outbound = std::string(outbound);
  return r;
}

RouteRule rangeRule(std::vector<std::string> ranges, std::string_view outbound) {
  RouteRule r;
  r.IPCIDR = std::move(ranges);
  r.Outbound = std::string(outbound);
  return r;
}

OutboundValue chainOutbound(const DonorTarget& t) {
  if (t.Type == "xkerv") {
    logf("DONOR MODE (xkerv): routing through {} (domain: {})", t.IP, t.Domain);
    JsonObject tls{{"enabled", true}, {"server_name", t.Domain.empty() ? t.IP : t.Domain}};
    JsonObject transport{{"type", "ws"},
                         {"path", t.WSPath.empty() ? std::string("/ws") : t.WSPath}};
    return JsonObject{{"type", "vless"},
                      {"tag", std::string(kChainTag)},
                      {"server", t.IP},
                      {"server_port", t.Port},
                      {"uuid", t.UUID},
                      {"tls", std::move(tls)},
                      {"transport", std::move(transport)}};
  }
  logf("DONOR MODE (kerv): routing through {}:{}", t.IP, t.Port);
  VlessOutbound o;
  o.Type = "vless";
  o.Tag = std::string(kChainTag);
  o.Server = t.IP;
  o.ServerPort = t.Port;
  o.UUID = t.UUID;
  o.Flow = std::string(kUserFlow);
  VlessOutboundTLS tls;
  tls.Enabled = true;
  tls.ServerName = t.ServerName;
  tls.UTLS = UTLS{true, "chrome"};
  tls.Reality = OutboundReality{true, t.PublicKey, t.ShortID};
  o.TLS = std::move(tls);
  return o;
}

// One regeneration, start to end, with no coalescing. *outcome is set when the apply got as far as
// an outcome of its own; it is left as it was when the run failed before or after that.
Result<> regenerateOnce(Db& db, const ConfigStore& config, Runtime& runtime,
                        const SingBoxHooks& installed, RegenerationResult* outcome) {
  auto cfg = config.snapshot();
  auto users = getActiveUsers(db);
  if (!users) return wrap("failed to get active users", users.error());
  std::vector<VlessUser> vless;
  vless.reserve(users->size());
  for (auto& u : *users) {
    vless.push_back(VlessUser{std::move(u.UUID), std::move(u.RouterName), std::string(kUserFlow)});
  }
  users->clear();

  SingBoxHooks hooks = withRealHooks(installed, *cfg);
  SingBoxConfig doc = buildSingBoxConfig(cfg->SingBox, std::move(vless), hooks);
  auto text = serializeSingBoxConfig(doc);
  if (!text) return wrap("failed to marshal config", text.error());
  std::string strategy = doc.DNS ? doc.DNS->Strategy : std::string();
  std::string finalOutbound = doc.Route ? doc.Route->Final : std::string();
  doc = SingBoxConfig{};  // the records are no longer needed; keep the peak low during the apply

  ApplySetup setup(runtime);
  setup.ConfigPath = cfg->SingBox.ConfigPath;
  setup.BinaryPath = cfg->SingBox.BinaryPath;
  setup.Systemctl = hooks.Systemctl;
  return applySingBoxConfig(*text, strategy, finalOutbound, setup, outcome);
}

}  // namespace

SingBoxHooks withRealHooks(SingBoxHooks h, const Config& c) {
  if (!h.DetectStrategy) h.DetectStrategy = [s = c.SingBox] { return detectDNSStrategy(s); };
  if (!h.LoadBlacklist) h.LoadBlacklist = [] { return loadBlacklist(); };
  if (!h.LoadMaxBlockLists)
    h.LoadMaxBlockLists = [url = c.Vantor.URL] { return loadMaxBlockLists(url); };
  if (!h.LoadAILists) h.LoadAILists = [url = c.Vantor.URL] { return loadAILists(url); };
  if (!h.LoadTransparentLists) {
    h.LoadTransparentLists = [url = c.Vantor.URL] { return loadTransparentLists(url); };
  }
  if (h.Systemctl.empty()) h.Systemctl = "systemctl";
  return h;
}

SingBoxConfig buildSingBoxConfig(const SingBoxSection& s, std::vector<VlessUser> users,
                                 const SingBoxHooks& hooks) {
  const std::string strategy = hooks.DetectStrategy();
  const bool donor = isDonorMode(s);
  const std::string serverName = effectiveServerName(s);
  const std::string finalOutbound = donor && !s.TransparentMode ? std::string(kChainTag) : "direct";
  const bool fullVPN = donor && s.FullVPNPort && *s.FullVPNPort > 0;

  SingBoxConfig doc;
  doc.Log = LogConfig{"info", std::string(kSingBoxLogPath)};
  doc.Experimental.ClashAPI.ExternalController = std::string(kClashAPIAddress);

  DNSConfig dns;
  dns.Servers = {DNSServer{"", "8.8.8.8"}, DNSServer{"", "1.1.1.1"}};
  if (strategy == "prefer_ipv6") {
    dns.Servers.push_back(DNSServer{"", "2001:4860:4860::8888"});
    dns.Servers.push_back(DNSServer{"", "2606:4700:4700::1111"});
  }
  dns.Strategy = strategy;
  doc.DNS = std::move(dns);

  doc.Outbounds.push_back(Outbound{"direct", "direct", strategy});
  doc.Outbounds.push_back(Outbound{"block", "block", ""});
  if (donor) {
    doc.Outbounds.push_back(chainOutbound(*s.Donor));
  } else {
    logLine("DIRECT MODE: routing traffic directly");
  }
  if (s.IsWarpEnabled) {
    logLine("WARP is ENABLED, adding warp-socks outbound");
    doc.Outbounds.push_back(JsonObject{{"type", "socks"},
                                       {"tag", std::string(kWarpTag)},
                                       {"server", "127.0.0.1"},
                                       {"server_port", 40000},
                                       {"version", "5"}});
  }

  Inbound main;
  main.Type = "vless";
  main.Tag = std::string(kMainInboundTag);
  main.Listen = "0.0.0.0";
  main.ListenPort = s.ServerPort;
  main.Users = std::move(users);
  main.Sniff = true;
  main.SniffOverrideDestination = true;
  TLSConfig tls;
  tls.Enabled = true;
  tls.ServerName = serverName;
  tls.Reality = Reality{true, Handshake{serverName, 443}, s.RealityPrivateKey, {s.RealityShortID}};
  main.TLS = std::move(tls);
  doc.Inbounds.push_back(std::move(main));
  if (fullVPN) {
    logf("FULL VPN inbound enabled on port {}", *s.FullVPNPort);
    Inbound second = doc.Inbounds.front();
    second.Tag = std::string(kFullVPNInboundTag);
    second.ListenPort = *s.FullVPNPort;
    doc.Inbounds.push_back(std::move(second));
  }

  Route route;
  route.Final = finalOutbound;
  if (fullVPN) {
    RouteRule r;
    r.Inbound = {std::string(kFullVPNInboundTag)};
    r.Outbound = std::string(kChainTag);
    route.Rules.push_back(std::move(r));
    logLine("FULL VPN: vless-fullvpn inbound -> proxy-chain");
  }
  if (auto blocked = hooks.LoadBlacklist(); !blocked.empty()) {
    route.Rules.push_back(domainRule(std::move(blocked), "block"));
  }
  if (s.MaxBlocked) {
    logLine("MAX blocking is ENABLED, loading block lists...");
    auto lists = hooks.LoadMaxBlockLists();
    if (!lists.Domains.empty()) {
      size_t n = lists.Domains.size();
      route.Rules.push_back(domainRule(std::move(lists.Domains), "block"));
      logf("MAX block: {} domains added", n);
    }
    if (!lists.Ranges.empty()) {
      size_t n = lists.Ranges.size();
      route.Rules.push_back(rangeRule(std::move(lists.Ranges), "block"));
      logf("MAX block: {} IP ranges added", n);
    }
  } else {
    logLine("MAX blocking is DISABLED");
  }
  if (s.IsWarpEnabled) {
    logLine("WARP routing is ENABLED, loading AI domain list...");
    auto ai = hooks.LoadAILists();
    if (!ai.empty()) {
      size_t n = ai.size();
      route.Rules.push_back(domainRule(std::move(ai), kWarpTag));
      logf("WARP: {} AI domains -> warp-socks", n);
    }
  }
  if (s.TransparentMode) {
    if (donor) {
      logLine("TRANSPARENT MODE is ENABLED, loading RU lists...");
      auto lists = hooks.LoadTransparentLists();
      if (!lists.Domains.empty()) {
        size_t n = lists.Domains.size();
        route.Rules.push_back(domainRule(std::move(lists.Domains), kChainTag));
        logf("TRANSPARENT: {} domains -> proxy-chain", n);
      }
      if (!lists.Ranges.empty()) {
        size_t n = lists.Ranges.size();
        route.Rules.push_back(rangeRule(std::move(lists.Ranges), kChainTag));
        logf("TRANSPARENT: {} IP ranges -> proxy-chain", n);
      }
      logLine("TRANSPARENT: final outbound switched to direct (RU exit)");
    } else {
      logLine("TRANSPARENT MODE requested but server is NOT donor, ignoring");
    }
  }
  doc.Route = std::move(route);
  return doc;
}

bool fileHoldsExactly(const std::string& path, std::string_view text) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) != text.size()) return false;
  char buf[64 * 1024];
  size_t pos = 0;
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    size_t got = static_cast<size_t>(n);
    if (pos + got > text.size() || std::memcmp(buf, text.data() + pos, got) != 0) return false;
    pos += got;
  }
  return pos == text.size();
}

Result<> copyFile(const std::string& from, const std::string& to, AtLink atLink) {
  auto content = readFile(from);
  if (!content) return std::unexpected(content.error());
  return writeFileAtomic(to, *content, 0644, atLink);
}

Result<> validateSingBoxConfig(Runtime& runtime, const std::string& binaryPath,
                               const std::string& path, std::chrono::milliseconds timeLimit) {
  auto r = runtime.runProcess({binaryPath, "check", "-c", path}, ProcessOutput::Merged, timeLimit);
  if (!r) return fail("validation failed: ");
  if (r->TimedOut) return fail("validation failed: " + r->Output + timeLimitText(timeLimit));
  if (r->ExitStatus != 0) return fail("validation failed: " + r->Output);
  return {};
}

Result<> reloadSingBox(Runtime& runtime, const std::string& systemctl,
                       std::chrono::milliseconds timeLimit) {
  const std::string service(kSingBoxService);
  if (runtime.runCommand({systemctl, "reload", service}, timeLimit)) return {};
  bump(counters().Regen.ReloadsFailed);
  auto restarted = runtime.runCommand({systemctl, "restart", service}, timeLimit);
  if (!restarted) bump(counters().Regen.RestartsFailed);
  if (!restarted) return wrap("failed to restart sing-box", restarted.error());
  return {};
}

Result<> applySingBoxConfig(const std::string& text, const std::string& strategy,
                            const std::string& finalOutbound, const ApplySetup& setup,
                            RegenerationResult* outcome) {
  auto settle = [outcome](RegenerationResult r) {
    if (outcome) *outcome = r;
  };
  const std::string& path = setup.ConfigPath;
  const std::string backupPath = path + ".backup";
  // Marks a document written but not yet checked and made live; it outlives a stop of the agent.
  const std::string pendingPath = path + ".pending";
  struct stat st {};
  const bool pending = ::lstat(pendingPath.c_str(), &st) == 0;

  if (fileHoldsExactly(path, text)) {
    if (!pending) {
      logLine("Config unchanged, skipping reload");
      settle(RegenerationResult::Unchanged);
      return {};
    }
    // The text in place was never accepted: check it as it is. Backing it up first would put the
    // unchecked text over the backup, the one copy a rejection can go back to.
  } else {
    // With the marker present the file in place was never confirmed (an agent stopped during the
    // check, a rejection with no backup, a failed reload): the backup keeps the last file that was,
    // so a rejection never "restores" a document sing-box did not accept.
    if (!pending && fileExists(path)) {
      if (auto r = copyFile(path, backupPath); !r) {
        return wrap("failed to backup config", r.error());
      }
    }
    if (auto r = writeFileAtomic(pendingPath, "", 0644); !r) {
      return wrap("failed to write config", r.error());
    }
    // Replaced atomically: a crash or a full disk leaves the previous file, never a torn one. The
    // operator may keep sing-box's file behind a link, so that one link is written through.
    if (auto r = writeFileAtomic(path, text, 0644, AtLink::Follow); !r) {
      return wrap("failed to write config", r.error());
    }
  }
  if (auto r = validateSingBoxConfig(setup.System, setup.BinaryPath, path, setup.TimeLimit); !r) {
    // Its error is ignored: the rejection is what the caller hears, and the marker keeps the file
    // unconfirmed, so the next start settles it.
    if (fileExists(backupPath)) (void)copyFile(backupPath, path, AtLink::Follow);
    settle(RegenerationResult::CheckFailed);
    return wrap("config validation failed", r.error());
  }
  logLine("Config changed, reloading sing-box...");
  logf("Using DNS strategy: {}, Final outbound: {}", strategy, finalOutbound);
  if (auto r = reloadSingBox(setup.System, setup.Systemctl, setup.TimeLimit); !r) return r;
  // A marker that cannot be removed only costs one more check and reload of this text.
  (void)::unlink(pendingPath.c_str());  // see above: the cost is one more check and reload
  settle(RegenerationResult::Applied);
  return {};
}

size_t removeStaleTemporaries(const std::string& configPath) {
  const std::string beside[] = {configPath, configPath + ".backup", configPath + ".pending"};
  size_t removed = removeStaleTemporariesOf(beside);
  // sing-box's file behind the operator's link is replaced beside the link's target.
  std::error_code ec;
  if (std::filesystem::is_symlink(configPath, ec)) {
    auto target = std::filesystem::canonical(configPath, ec);
    const std::string behind[] = {target.string()};
    if (!ec) removed += removeStaleTemporariesOf(behind);
  }
  return removed;
}

Result<> settleInterruptedApply(const ApplySetup& setup) {
  const std::string& path = setup.ConfigPath;
  const std::string pendingPath = path + ".pending";
  const std::string backupPath = path + ".backup";
  struct stat st {};
  if (::lstat(pendingPath.c_str(), &st) != 0) return {};
  constexpr std::string_view kWhat = "Settling an interrupted apply of sing-box's configuration: ";
  if (auto checked = validateSingBoxConfig(setup.System, setup.BinaryPath, path, setup.TimeLimit);
      !checked) {
    // A check killed by the agent's stop gave no verdict: everything stays for the next start.
    if (boundStopToken().stop_requested()) return fail("the agent is stopping");
    // No backup: the marker stays, so the next regeneration checks and reloads what is in place.
    if (!fileExists(backupPath)) {
      logf("{}the file in place is rejected ({}); no backup to restore", kWhat,
           checked.error().message);
      return {};
    }
    if (auto r = copyFile(backupPath, path, AtLink::Follow); !r) {
      return wrap("failed to restore the backup", r.error());
    }
    // The backup is the last file sing-box accepted and the one it still runs (the interrupted
    // apply never reloaded it): with it in place nothing is left unconfirmed.
    if (::unlink(pendingPath.c_str()) != 0 && errno != ENOENT) {
      return fail("remove " + pendingPath + ": " + errnoMessage(errno));
    }
    logf("{}the file in place is rejected ({}); the backup is restored", kWhat,
         checked.error().message);
    return {};
  }
  if (auto r = reloadSingBox(setup.System, setup.Systemctl, setup.TimeLimit); !r) return r;
  if (::unlink(pendingPath.c_str()) != 0 && errno != ENOENT) {
    return fail("remove " + pendingPath + ": " + errnoMessage(errno));
  }
  logf("{}the file in place passes the check; sing-box reloaded", kWhat);
  return {};
}

void Regenerator::holdForSettle() {
  MutexLock lock(settleMu_);
  settleDue_ = true;
}

void Regenerator::waitForSettle() {
  MutexLock lock(settleMu_);
  while (settleDue_) settled_.wait(lock);
}

Result<> Regenerator::settleFiles() {
  Result<> r = settleFilesNow();
  MutexLock lock(settleMu_);
  settleDue_ = false;
  settled_.notifyAll();
  return r;
}

Result<> Regenerator::settleFilesNow() {
  auto cfg = config_.snapshot();
  ApplySetup setup(runtime_);
  setup.ConfigPath = cfg->SingBox.ConfigPath;
  setup.BinaryPath = cfg->SingBox.BinaryPath;
  setup.Systemctl = hooks(*cfg).Systemctl;
  if (setup.ConfigPath.empty()) return {};
  if (size_t n = removeStaleTemporaries(setup.ConfigPath); n > 0) {
    logf("Removed {} stale temporary files beside {}", n, setup.ConfigPath);
  }
  return settleInterruptedApply(setup);
}

Regenerator::Regenerator(Db& db, const ConfigStore& config, Runtime& runtime, SingBoxHooks hooks)
    : db_(db),
      config_(config),
      runtime_(runtime),
      hooks_(std::move(hooks)),
      runs_([this]() -> Result<> {
        Result<> r;
        const auto began = runtime_.steadyNow();
        // A run the apply did not settle (no users, a failed reload, an exception) is an error:
        // the apply names only its successes and the check's rejection.
        RegenerationResult outcome = RegenerationResult::Error;
        // Nothing compares, backs up or writes sing-box's file before the start has settled it.
        waitForSettle();
        try {
          r = regenerateOnce(db_, config_, runtime_, installedHooks(), &outcome);
        } catch (const std::exception& e) {
          r = fail(std::string("regeneration failed: ") + e.what());
        }
        countRegeneration(outcome);
        counters().Regen.Duration.observe(runtime_.steadyNow() - began);
        reportCheck(outcome, r);
        return r;
      }) {}

// A caller that arrives while a run is in progress waits for the next run, which reads the
// database after the caller's change, and receives that run's result.
Result<> Regenerator::regenerate() { return runs_.run(); }

void Regenerator::reportCheck(RegenerationResult outcome, const Result<>& run) {
  if (outcome == RegenerationResult::CheckFailed) {
    if (rejectedSince_) return;
    rejectedSince_ = toLocal(runtime_.now());
    logLine(LogPriority::Warning,
            "Warning: sing-box rejected the generated configuration: " + run.error().message);
    return;
  }
  // Only a document sing-box took ends the episode: another failure says nothing about the check.
  if (outcome == RegenerationResult::Error || !rejectedSince_) return;
  logLine(LogPriority::Notice,
          "sing-box accepted the generated configuration again (rejected since " +
              formatDateTime(*rejectedSince_) + ")");
  rejectedSince_.reset();
}

void Regenerator::setHooks(SingBoxHooks hooks) {
  MutexLock lock(hooksMu_);
  hooks_ = std::move(hooks);
}

SingBoxHooks Regenerator::installedHooks() const {
  MutexLock lock(hooksMu_);
  return hooks_;
}

SingBoxHooks Regenerator::hooks(const Config& c) const {
  return withRealHooks(installedHooks(), c);
}

}  // namespace kerv
