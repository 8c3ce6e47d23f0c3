// sing-box's configuration: the document, its generation and application, the routing lists, the
// DNS strategy and the router client configuration.
//
// A Regenerator is the one road to sing-box; the app makes one over its store and its configuration
// and hands it to every module that changes keys. It reads the active keys, detects the DNS
// strategy, loads the routing lists the modes need, builds the document (document.h) and
// applies it: unchanged text already live is left alone; changed text is backed up, written
// atomically, checked with sing-box (restored from the backup on failure) and made live with
// systemctl. Overlapping calls are serialised and coalesced: one run at a time, and callers that
// arrive while a run is in progress share the result of the next run, which starts after all of
// them arrived.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "singbox/document.h"
#include "singbox/lists.h"
#include "store/config.h"
#include "store/database.h"
#include "support/coalescer.h"
#include "support/counters.h"
#include "support/error.h"
#include "support/files.h"
#include "support/mutex.h"
#include "support/process.h"
#include "support/runtime.h"
#include "support/timefmt.h"

namespace kerv {

// The outside work of a regeneration, replaceable so tests and benchmarks run without network or
// the real service. An empty member means the real one: detectDNSStrategy, the loaders of
// lists.h on the agent's fixed paths and the panel URL, and "systemctl" on PATH.
struct SingBoxHooks {
  std::function<std::string()> DetectStrategy;
  std::function<std::vector<std::string>()> LoadBlacklist;
  std::function<DomainsAndRanges()> LoadMaxBlockLists;
  std::function<std::vector<std::string>()> LoadAILists;
  std::function<DomainsAndRanges()> LoadTransparentLists;
  std::string Systemctl;
};
// h with its empty members filled by the real ones working with the configuration c.
SingBoxHooks withRealHooks(SingBoxHooks h, const Config& c);

// Regenerations over one store: runs never overlap and overlapping requests are coalesced. Each run
// takes one snapshot of the configuration and builds the whole document from it.
class Regenerator {
 public:
  // hooks replace outside work (tests and benchmarks); the agent passes none. The check and
  // systemctl run through runtime, which must outlive the regenerator.
  Regenerator(Db& db, const ConfigStore& config, Runtime& runtime, SingBoxHooks hooks = {});
  Regenerator(const Regenerator&) = delete;
  Regenerator& operator=(const Regenerator&) = delete;

  // Builds the document from the active keys and the settings and applies it. Errors:
  // "failed to get active users: %v", "failed to marshal config: %v", or the apply's error.
  // Thread-safe; concurrent callers are coalesced as described above.
  Result<> regenerate();
  // The store whose active keys the document carries.
  Db& db() const { return db_; }
  // The configuration the document is built from.
  const ConfigStore& config() const { return config_; }
  // The hooks in force for configuration c (router documents use the same DNS strategy).
  SingBoxHooks hooks(const Config& c) const;
  // Replaces the hooks for later runs (tests).
  void setHooks(SingBoxHooks hooks);
  // Start-up, before any thread that may regenerate runs: marks a settleFiles() as due. Until it
  // has run, every regeneration waits for it, so the start can settle on a thread of its own while
  // the API already serves.
  void holdForSettle() EXCLUDES(settleMu_);
  // What an agent stopped mid-apply left beside sing-box's file, settled before the first run:
  // removeStaleTemporaries, then settleInterruptedApply, with the configuration and hooks in force.
  // Logs what it found. Ends the hold of holdForSettle() whatever its outcome (a regeneration
  // checks whatever is in place again). A stop request bound to the calling thread (support/stop.h)
  // kills the check, which then gives no verdict: the error "the agent is stopping", nothing
  // changed. Not serialised with regenerate(): call it before the first run, or after
  // holdForSettle().
  Result<> settleFiles() EXCLUDES(settleMu_);
  // The clock and child programs the runs use.
  Runtime& runtime() const { return runtime_; }

 private:
  SingBoxHooks installedHooks() const;
  Result<> settleFilesNow();
  void waitForSettle() EXCLUDES(settleMu_);
  // Tells the operator once when sing-box starts rejecting the generated documents ("Warning:
  // sing-box rejected the generated configuration: <error>") and once when it takes one again
  // ("sing-box accepted the generated configuration again (rejected since <local date and
  // time>)", notice); the rejections between are left to the callers' debug lines and the counter.
  void reportCheck(RegenerationResult outcome, const Result<>& run);

  Db& db_;
  const ConfigStore& config_;
  Runtime& runtime_;
  mutable Mutex hooksMu_;
  SingBoxHooks hooks_ GUARDED_BY(hooksMu_);
  // Touched only inside a run, and runs never overlap.
  std::optional<Time> rejectedSince_;
  Mutex settleMu_;
  CondVar settled_;                               // settleDue_ became false
  bool settleDue_ GUARDED_BY(settleMu_) = false;  // holdForSettle() came, settleFiles() not yet
  Coalescer<Result<>> runs_;
};

// "prefer_ipv6", "prefer_ipv4" or "ipv4_only" for this server's network and settings (dns.cpp).
std::string detectDNSStrategy(const SingBoxSection& settings);
// The client configuration document of a router under the configuration c (two-space JSON), or
// "no active user for router %s".
Result<std::string> generateRouterConfig(Db& db, const Config& c, const SingBoxHooks& hooks,
                                         const std::string& routerID);

// Fixed values of the generated document.
inline constexpr std::string_view kUserFlow = "xtls-rprx-vision";
inline constexpr std::string_view kMainInboundTag = "vless-main";
inline constexpr std::string_view kFullVPNInboundTag = "vless-fullvpn";
inline constexpr std::string_view kChainTag = "proxy-chain";
inline constexpr std::string_view kWarpTag = "warp-socks";

// Steps 2 to 9 of a regeneration: the document for these settings and users (moved in), with the
// DNS strategy and the lists taken from hooks (whose members must all be set; see withRealHooks).
// Logs every mode line in order. The strategy is the document's DNS strategy, the final outbound
// its route's final.
SingBoxConfig buildSingBoxConfig(const SingBoxSection& settings, std::vector<VlessUser> users,
                                 const SingBoxHooks& hooks);

// Where and how a document is applied.
struct ApplySetup {
  explicit ApplySetup(Runtime& system) : System(system) {}
  Runtime& System;                      // runs the check and systemctl
  std::string ConfigPath;               // sing-box's configuration file
  std::string BinaryPath;               // sing-box executable for "check -c"
  std::string Systemctl = "systemctl";  // service manager for reload/restart of "sing-box"
  // How long the check and each systemctl call may run before they are killed.
  std::chrono::milliseconds TimeLimit = kProcessTimeLimit;
};

// Puts text in force unless the file in place already holds exactly these bytes and is known to
// be live. Before a new document is written, a marker "<config path>.pending" is created; it is
// removed once the document passed the check and sing-box took it. While the marker exists (a
// rejected document with no backup to return to, a failed reload, an agent stopped mid-apply),
// text equal to the file in place is checked and reloaded again rather than skipped, and the file
// in place is not backed up: the backup keeps the last file that was confirmed. The backup
// "<config path>.backup" is replaced, never written through a link; the configuration file may be
// the operator's link and is written through it. Errors: "failed to backup config: %v", "failed
// to write config: %v", "config validation failed: %v" (the previous file restored from the
// backup), "failed to restart sing-box: %v". Not safe to run concurrently on one path;
// Regenerator serialises it. When outcome is given, it receives how the apply ended (unchanged,
// applied, or rejected by the check); it is left alone on the other errors.
Result<> applySingBoxConfig(const std::string& text, const std::string& strategy,
                            const std::string& finalOutbound, const ApplySetup& setup,
                            RegenerationResult* outcome = nullptr);

// Removes the temporaries that writeFileAtomic leaves when the process dies between a write and
// its rename: regular files "<name>.tmp-XXXXXX" for sing-box's file (beside it, and beside a
// link's target), its ".backup" and its ".pending". Other names, links and directories are left
// alone. Returns how many were removed. Only while nothing writes these files.
size_t removeStaleTemporaries(const std::string& configPath);

// Settles the apply an agent stopped in the middle of, told by the ".pending" marker (without it:
// nothing to do). The file in place is checked with sing-box. Accepted: sing-box is reloaded (as
// the apply would have) and the marker removed. Rejected: the backup, when there is one, is copied
// back through a link at the path and the marker removed (the backup is the file sing-box last
// accepted, still live); with no backup the marker stays so the next regeneration checks and
// reloads what is in place then. A check killed by a stop request bound to the calling thread
// gives no verdict: nothing changes, error "the agent is stopping". Logs what it settled. Errors:
// "failed to restore the backup: %v", reloadSingBox's error, "remove <path>: %v"; the marker then
// stays.
Result<> settleInterruptedApply(const ApplySetup& setup);

// True when the file at path can be read and holds exactly text (read in chunks, so a large
// document is not held twice).
bool fileHoldsExactly(const std::string& path, std::string_view text);
// Runs "<binary> check -c <path>"; "validation failed: %s" with the checker's output on failure,
// followed by "time limit of 180 s reached" when the checker was killed at timeLimit.
Result<> validateSingBoxConfig(Runtime& runtime, const std::string& binaryPath,
                               const std::string& path,
                               std::chrono::milliseconds timeLimit = kProcessTimeLimit);
// "systemctl reload sing-box", falling back to restart; "failed to restart sing-box: %v" (the
// restart's "exit status N", or "time limit of 180 s reached").
Result<> reloadSingBox(Runtime& runtime, const std::string& systemctl = "systemctl",
                       std::chrono::milliseconds timeLimit = kProcessTimeLimit);
// Copies a whole file; the destination is replaced atomically (a regular file keeps its mode, else
// 0644), a link at it replaced or followed as atLink says.
Result<> copyFile(const std::string& from, const std::string& to, AtLink atLink = AtLink::Replace);

}  // namespace kerv
