// Status and metrics endpoints: liveness with sing-box's service state (GET /api/health), identity
// and counts (GET /api/info), the newest load sample and the load history. They keep no state;
// they read the configuration snapshot, the database and systemctl.
#include <string>
#include <string_view>

#include "api/api.h"
#include "metrics/rollup.h"
#include "store/config.h"
#include "store/database.h"
#include "store/keys.h"
#include "store/routers.h"
#include "store/traffic.h"
#include "support/constants.h"
#include "support/process.h"
#include "support/text.h"

namespace kerv {

namespace {

// A count read from the database; 0 when there is none or the read fails.
int64_t countOr0(Db& db, Result<int64_t> (*read)(Db&)) {
  auto r = read(db);
  return r ? *r : 0;
}

// What systemctl says of the sing-box service ("active", "inactive", "failed", ...), whatever its
// exit status; empty when systemctl cannot be run.
std::string singBoxServiceState(Runtime& runtime) {
  auto r = runtime.runProcess({"systemctl", "is-active", std::string(kSingBoxService)},
                              ProcessOutput::StdoutOnly);
  if (!r) return "";
  return std::string(trimSpace(r->Output));
}

// A load sample object; its keys are written in byte order like every composed object.
void writeLoadSample(JsonWriter& w, const SystemMetrics& m) {
  w.beginObject();
  w.member("active_connections", m.ActiveConnections);
  w.member("active_users", m.ActiveUsers);
  w.member("cpu_usage", m.CPUUsage);
  w.member("memory_usage", m.MemoryUsage);
  w.member("rx_bandwidth", m.RxBandwidth);
  w.member("timestamp", m.Timestamp);
  w.member("tx_bandwidth", m.TxBandwidth);
  w.endObject();
}

}  // namespace

ApiResponse healthCheckHandler(const ApiContext& ctx, const ApiRequest&) {
  std::string state = singBoxServiceState(ctx.System);
  int64_t active = countOr0(ctx.Store, countActiveUsers);
  JsonObject body{
      {"active_users", active},
      {"server_id", ctx.Configuration.snapshot()->Vantor.ServerID},
      {"server_time", formatRFC3339Seconds(ctx.System.now())},
      {"sing_box", std::move(state)},
      {"status", "healthy"},
  };
  // Only while the database file at its path is not the one the agent opened (writes are refused
  // then, and the operator must restart the agent on the right file): the usual answer keeps its
  // five keys.
  if (ctx.Store.fileReplaced()) body.emplace("database_file_replaced", true);
  return jsonResponse(200, body);
}

ApiResponse getServerInfoHandler(const ApiContext& ctx, const ApiRequest&) {
  // The counts record is typed: its keys keep this order.
  JsonWriter stats;
  stats.beginObject();
  stats.member("TotalUsers", countOr0(ctx.Store, countAllUsers));
  stats.member("ActiveUsers", countOr0(ctx.Store, countActiveUsers));
  stats.member("TotalTraffic", countOr0(ctx.Store, rawTrafficBytes));
  stats.member("UniqueRouters", countOr0(ctx.Store, countRouters));
  stats.endObject();
  auto cfg = ctx.Configuration.snapshot();
  JsonObject body{
      {"server_id", cfg->Vantor.ServerID},
      {"server_ip", cfg->SingBox.ServerIP},
      {"stats", JsonValue::RawJson{stats.take()}},
      {"version", std::string(kVersion)},
  };
  return jsonResponse(200, body);
}

ApiResponse getCurrentMetricsHandler(const ApiContext& ctx, const ApiRequest&) {
  auto sample = getCurrentMetrics(ctx.Store);
  if (!sample) return errorResponse(500, sample.error().message);
  JsonWriter w;
  writeLoadSample(w, *sample);
  return jsonTextResponse(200, w.take());
}

ApiResponse getMetricsHistoryHandler(const ApiContext& ctx, const ApiRequest& req) {
  std::string period = req.queryParam("period").value_or("24h");
  auto history = getMetricsHistory(ctx.Store, period, ctx.System.now());
  if (!history) return errorResponse(500, history.error().message);
  JsonWriter w;
  // A day of raw samples is about 8,640 objects of ~170 bytes.
  w.reserve(64 + history->size() * 180);
  w.beginObject();
  w.key("metrics");
  if (history->empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const SystemMetrics& m : *history) writeLoadSample(w, m);
    w.endArray();
  }
  w.endObject();
  return jsonTextResponse(200, w.take());
}

}  // namespace kerv
