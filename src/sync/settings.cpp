// The configuration from the panel: the settings pull, the merge into the configuration record and
// the rewrite of the configuration file. Only this file changes the record after start.
#include "sync/settings.h"

#include <utility>

#include "support/counters.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/mutex.h"

namespace kerv {

void applyServerConfig(SingBoxSection& s, const ServerConfigResponse& r) {
  s.ServerIP = r.ServerIP;
  s.ServerPort = r.ServerPort;
  s.ServerName = r.ServerName;
  s.RealityPrivateKey = r.RealityPrivateKey;
  s.RealityPublicKey = r.RealityPublicKey;
  s.RealityShortID = r.RealityShortID;
  s.IsDonor = r.IsDonor;
  s.Donor = r.Donor;
  s.MaxBlocked = r.MaxBlocked;
  s.TransparentMode = r.TransparentMode;
  s.IsWarpEnabled = r.IsWarpEnabled;
  s.FullVPNPort = r.FullVPNPort;
}

Result<> updateConfigFromPanel(ConfigStore& config, const std::string& configPath) {
  logLine("DEBUG: Fetching configuration from Vantor panel...");
  auto cfg = config.snapshot();
  std::string url = panelServerURL(*cfg, "/config");
  logf("DEBUG: Requesting URL: {}", url);

  if (auto ok = checkRequestURL(url); !ok) return ok;
  if (auto ok = checkPanelURL(cfg->Vantor.URL); !ok) return wrap("HTTP request failed", ok.error());
  HttpRequest req;
  req.Method = "GET";
  req.Url = url;
  req.Timeout = std::chrono::milliseconds(10000);
  auto resp = httpRequest(req);
  countPanelAnswer(PanelRequestKind::Config, resp);
  if (!resp) return wrap("HTTP request failed", resp.error());

  logf("DEBUG: Response status: {}", resp->Status);
  if (resp->Status != 200) {
    logf("DEBUG: Response body: {}", resp->Body);
    return fail("failed to fetch config: status " + std::to_string(resp->Status));
  }
  auto answer = decodeServerConfig(resp->Body);
  if (!answer) return std::unexpected(answer.error());

  // Updates from the start of the worker and from the API's trigger take turns, so that the record
  // swapped in and the file written always come from the same answer.
  MutexLock lock(config.updateMutex());
  Config updated = *config.snapshot();
  applyServerConfig(updated.SingBox, *answer);
  if (isDonorMode(updated.SingBox)) {
    logf("DEBUG: Server is DONOR, target: {}:{}", updated.SingBox.Donor->IP,
         updated.SingBox.Donor->Port);
  } else {
    logLine("DEBUG: Server is NOT a donor (direct mode)");
  }
  std::string yaml = writeConfigYAML(updated);
  config.replace(std::move(updated));

  if (auto ok = writeFileAtomic(configPath, yaml, 0600); !ok) {
    return wrap("failed to write config", ok.error());
  }
  logLine("DEBUG: Configuration updated successfully from panel");
  return {};
}

}  // namespace kerv
