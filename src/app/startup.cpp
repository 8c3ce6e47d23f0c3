// Start-up, the process's fatal errors and shutdown. runAgent below is the one place that shows the
// order in which the subsystems come up: configuration, database, the API's router, the log
// stream reader, the API routes, the workers, the HTTP server; then the main thread waits for a
// stop signal, stops the workers and the server in the reverse order (workers.h), closes the
// database and returns 0. Stopping takes at most 10 s: what still runs then is cut off, and the
// process exits with status 2 (kStopCutShortStatus).
//
// Signals: SIGINT and SIGTERM are blocked in every thread (the mask is set before the first thread
// starts and inherited by all of them) and taken synchronously by sigwait in the main thread, so no
// handler ever runs in the middle of a worker's work.
//
// systemd: READY=1 once the server listens, STOPPING=1 at shutdown, WATCHDOG=1 every half
// watchdog period when the unit sets one, from READY=1 on and as long as the ticking workers and
// the HTTP server's threads keep reporting. sd_notify
// does nothing when NOTIFY_SOCKET is unset, so a hand-started agent behaves the same.
#include "app/startup.h"

#include <malloc.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "api/api.h"
#include "api/http_server.h"
#include "app/agent.h"
#include "app/command_line.h"
#include "app/workers.h"
#include "singbox/lists.h"
#include "store/config.h"
#include "store/config_check.h"
#include "store/database.h"
#include "store/reality.h"
#include "support/constants.h"
#include "support/counters.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/memory.h"
#include "support/runtime.h"
#include "sync/sync.h"

namespace kerv {

namespace {

// Logs "<what><error>" as a critical line and ends the process at once: other threads may be
// running, so no destructors or exit handlers run, and the database is left to SQLite's journal.
[[noreturn]] void fatal(std::string_view what, const Error& err) {
  logLine(LogPriority::Critical, std::string(what) + err.message);
  std::fflush(nullptr);
  _exit(1);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The HTTP server worker: its start lines, then serving until stop. A failure to listen, or
// serving that ends on its own, ends the whole process.
void runServerWorker(const ApiContext& api, Liveness& liveness, std::atomic<bool>& ready,
                     std::stop_token stop) {
  auto cfg = api.Configuration.snapshot();
  const std::string port = cfg->Server.Port;
  logf("Starting KERV Agent v{} on port {}", kVersion, port);
  if (isDonorMode(cfg->SingBox)) {
    logf("Running in DONOR mode -> {}:{}", cfg->SingBox.Donor->IP, cfg->SingBox.Donor->Port);
  } else {
    logLine("Running in DIRECT mode");
  }
  if (auto ok = checkPanelURL(cfg->Vantor.URL); !ok) logf("Warning: {}", ok.error().message);
  HttpServerSettings settings;
  settings.Port = port;
  settings.TLSCertFile = cfg->Server.TLSCertFile;
  settings.TLSKeyFile = cfg->Server.TLSKeyFile;
  settings.TLSClientCAFile = cfg->Server.TLSClientCAFile;
  settings.Stop = stop;
  settings.Watch = &liveness;
  cfg.reset();
  // A stop before the server listens is kept by the handle, so the server then returns at once.
  HttpServerHandle server;
  std::stop_callback stopServer(stop, [&server] { server.stop(); });
  auto served = runHttpServer(api, settings, server, [&ready](int) {
    sd_notify(0, "READY=1");
    ready.store(true);
  });
  if (!served) fatal("Failed to start server:", served.error());
}

// Pings systemd's watchdog at half its period, when the unit asked for one, while every ticking
// worker is alive; a worker stuck for good stops the pings and systemd restarts the service. No
// ping goes before READY=1: a start that fails to listen must not look alive for a moment.
Result<> startWatchdog(AgentWorkers& workers, const Liveness& liveness, Runtime& runtime,
                       const std::atomic<bool>& ready) {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return {};
  return workers.start("watchdog", [interval = std::chrono::microseconds(usec / 2), &liveness,
                                    &runtime, &ready](std::stop_token stop) {
    std::string reported;
    do {
      if (!ready.load()) continue;
      std::string stalled = liveness.stalledWorker(runtime.steadyNow());
      if (stalled.empty()) {
        sd_notify(0, "WATCHDOG=1");
      } else if (stalled != reported) {
        logf("Watchdog: the {} has stopped working, not confirming liveness", stalled);
      }
      reported = stalled;
    } while (runtime.sleepUntil(runtime.steadyNow() + interval, stop));
  });
}

// Once start-up has settled, and every minute after, gives back the library and program pages
// that are not in use, and the heap's free pages. The kernel maps 16 pages around every code page
// a worker touches, so a ticking process drifts back up between passes; a pass costs about 2 ms of
// CPU.
Result<> startPageRelease(AgentWorkers& workers, Runtime& runtime) {
  return workers.start("page release", [&runtime](std::stop_token stop) {
    auto pause = std::chrono::steady_clock::duration(std::chrono::seconds(15));
    while (runtime.sleepUntil(runtime.steadyNow() + pause, stop)) {
      (void)releaseStartupPages();  // a page not given back only costs memory until the next pass
      // Free heap pages left by a burst of requests go back too.
      malloc_trim(0);
      pause = std::chrono::minutes(1);
    }
  });
}

// A stop cut short at its deadline (workers.h) ends the process at once with a status of its own,
// so systemd records a stop that did not finish; the database is then left to SQLite's journal, as
// after a fatal error.
[[noreturn]] void exitCutShort(int status) {
  std::fflush(nullptr);
  _exit(status);
}

int runAgent() {
  // One malloc arena per core instead of eight: the workers mostly sleep, and every extra arena
  // keeps its own partly used heap resident.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  // Answers of a few megabytes (a key list of 10,000 keys) come from the heap rather than from
  // fresh mappings, so a burst of them reuses pages instead of faulting new ones in for every
  // answer; the minute's malloc_trim gives them back once the burst is over.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Workers never see a stop signal; only the sigwait below does.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that hangs up mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  setGauge(counters().StartTimeSeconds, wallClockSeconds());

  auto text = readFile(std::string(kConfigPath));
  if (!text) fatal("Failed to load config:", text.error());
  auto loaded = parseConfig(*text);
  if (!loaded) fatal("Failed to load config:", loaded.error());
  // The later value is used, as before the check existed, so that a node keeps starting.
  for (const DuplicateConfigKey& d : duplicateConfigKeys(*text)) {
    logf("Warning: {} in {}; the later one is used", describeDuplicate(d), kConfigPath);
  }
  auto opened = openDatabase(loaded->Database.Path);
  if (!opened) fatal("Failed to init database:", opened.error());
  // The system's clocks, threads and programs; declared first, so it outlives every user.
  RealRuntime system;
  Agent agent(std::move(*loaded), std::move(*opened), system);
  // A kill mid-replacement leaves "<file>.tmp-XXXXXX" beside the agent's own files (the settings'
  // copy holds the private key); none is ever read again.
  const ListPaths lists;
  const std::string rewritten[] = {
      std::string(kConfigPath), lists.MaxDomains,         lists.MaxIPs,
      lists.AIDomains,          lists.TransparentDomains, lists.TransparentIPs};
  if (size_t n = removeStaleTemporariesOf(rewritten); n > 0) {
    logf("Removed {} stale temporary files of the agent's own files", n);
  }

  // The API's route table was built with the agent: the failure catcher and the whitelist are
  // fixed stages of every request (api.cpp); /check comes first and is public, every later route is
  // whitelisted. The server starts serving it only after the workers.
  AgentWorkers workers(agent);
  // A crash mid-apply leaves an unchecked file or stray temporaries beside sing-box's file. They
  // are settled on a worker of their own while the rest starts, so that neither READY=1 nor a stop
  // signal waits for sing-box's check; every regeneration waits for the settle, so none backs up
  // or compares that file first. Not fatal: the first regeneration checks whatever is in place.
  agent.Regen.holdForSettle();
  // A thread the system refuses at start-up ends the process like any other start-up failure.
  if (auto ok = workers.start("sing-box settle",
                              [&agent](std::stop_token) {
                                if (auto settled = agent.Regen.settleFiles(); !settled) {
                                  logf("Failed to settle sing-box's configuration: {}",
                                       settled.error().message);
                                }
                              });
      !ok) {
    fatal("Failed to start worker:", ok.error());
  }
  if (auto ok = workers.startLogStream(); !ok) fatal("Failed to start worker:", ok.error());

  if (auto ok = workers.startTickingWorkers(); !ok) fatal("Failed to start worker:", ok.error());
  // Background full syncs are started by the API's handlers and give up with them; they are
  // joined once the server is.
  // Outlives the workers: they are joined before runAgent returns.
  std::atomic<bool> ready{false};
  auto server = workers.start(
      "HTTP server",
      [&agent, &ready](std::stop_token stop) {
        runServerWorker(agent.Api, agent.WorkerLiveness, ready, stop);
      },
      [&agent] { agent.Sync.stopBackgroundSyncs(); });
  if (!server) fatal("Failed to start worker:", server.error());
  if (auto ok = startWatchdog(workers, agent.WorkerLiveness, agent.System, ready); !ok) {
    fatal("Failed to start worker:", ok.error());
  }
  if (auto ok = startPageRelease(workers, agent.System); !ok) {
    fatal("Failed to start worker:", ok.error());
  }

  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  logLine("Shutting down KERV Agent...");
  sd_notify(0, "STOPPING=1");
  // Further signals stay blocked and pending: a second one changes nothing.
  auto deadline = startStopDeadline(workers, agent.System, exitCutShort);
  // Without its watch the stop still runs; only its bound is lost (systemd's own stop timeout
  // remains).
  if (!deadline) logf("Stopping without a deadline: {}", deadline.error().message);
  workers.stop();
  // The main file alone then holds every change: a copy of it is the whole database.
  if (auto r = checkpointDatabase(*agent.Store, CheckpointMode::Truncate); !r) {
    logf("Failed to checkpoint the database: {}", r.error().message);
  }
  agent.Store->close();
  if (deadline) {
    deadline->request_stop();
    deadline->join();
  }
  std::fflush(nullptr);
  // Every thread has been joined, so the static destructors that follow race nothing.
  return 0;
}

}  // namespace

int agentMain(int argc, char** argv) {
  // Decided once: under systemd's journal every line carries its syslog priority.
  setLogOutput(stderrLogOutput(std::getenv("JOURNAL_STREAM")));
  switch (commandOf(argc, argv)) {
    case Command::GenerateRealityKeys:
      if (auto printed = printRealityKeypair(); !printed) {
        fatal("Failed to generate reality keypair:", printed.error());
      }
      return 0;
    case Command::Version:
      std::printf("%s\n", versionText().c_str());
      return 0;
    case Command::Help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case Command::CheckConfig:
      return runConfigCheck(std::string(kConfigPath), stdout, stderr);
    case Command::RunAgent:
      break;
  }
  return runAgent();
}

}  // namespace kerv
