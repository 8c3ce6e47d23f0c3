// The operator's switches. The configuration check reads the file with the same decoder as
// start-up, but into a local record: no agent is made and nothing is installed.
#include "app/command_line.h"

#include <fmt/format.h>

#include <string_view>

#include "api/http_server.h"
#include "store/config.h"
#include "store/config_check.h"
#include "support/constants.h"
#include "support/files.h"
#include "support/http_client.h"

namespace kerv {

namespace {

constexpr std::string_view kReadmePath = "/usr/share/doc/kerv-agent/README.md";

}  // namespace

// Compares whole strings, so case and trailing text matter, and falls back to starting the agent.
// For the arguments "--help --version" it returns Help, because the second one is not looked at.
Command commandOf(int argc, const char* const* argv) {
  // argv[1] may only be viewed as text when argc says it is there.
  if (argc < 2) return Command::RunAgent;
  const std::string_view first = argv[1];
  if (first == "--generate-reality-keys") return Command::GenerateRealityKeys;
  if (first == "--version") return Command::Version;
  if (first == "--help") return Command::Help;
  if (first == "--check-config") return Command::CheckConfig;
  return Command::RunAgent;
}

std::string versionText() { return fmt::format("kerv-agent {}", kVersion); }

std::string usageText() {
  return fmt::format(
      "Usage: kerv-agent [switch]\n"
      "\n"
      "Without a switch the agent starts: it reads {0}, opens its database\n"
      "and keeps sing-box in step with the panel until SIGINT or SIGTERM.\n"
      "\n"
      "Switches (argument 1, exactly as written):\n"
      "  --check-config           check {0} and exit (0: OK, 1: error)\n"
      "  --generate-reality-keys  print a fresh Reality key pair and short id as JSON\n"
      "  --version                print the version\n"
      "  --help                   print this text\n"
      "\n"
      "Documentation: {1}\n",
      kConfigPath, kReadmePath);
}

// Reads the file once and keeps its raw text, because the duplicate and unknown key checks work on
// that text and not on the decoded record. The checks run in a fixed order and the first failure
// returns, dropping the warnings gathered so far, so a caller gets either the whole list or one
// error.
Result<std::vector<std::string>> checkConfigFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto cfg = parseConfig(*text);
  if (!cfg) return std::unexpected(cfg.error());
  // YAML forbids them; the start only warns (the later value wins), so that a node that started
  // before keeps starting, but the check says what the operator has to clean up.
  if (auto duplicates = duplicateConfigKeys(*text); !duplicates.empty()) {
    // All duplicates go into a single error, so one run shows them together: descriptions A and B
    // become "A; B".
    std::string all;
    for (const DuplicateConfigKey& d : duplicates) {
      all += (all.empty() ? "" : "; ") + describeDuplicate(d);
    }
    return fail(all);
  }

  std::vector<std::string> warnings;
  for (const std::string& key : unknownConfigKeys(*text)) {
    warnings.push_back("Warning: unknown key " + key + " is ignored");
  }

  if (auto ok = checkPanelURL(cfg->Vantor.URL); !ok) return wrap("vantor.url", ok.error());
  if (cfg->Vantor.ServerID.empty()) {
    warnings.push_back(
        "Warning: vantor.server_id is empty: the panel will not know which server this is");
  }

  auto port = parsePort(cfg->Server.Port);
  if (!port) return wrap("server.port", port.error());
  // Port zero is accepted with a warning. The text tells an empty setting from a written one,
  // which is shown in quotes as in "0".
  if (*port == 0) {
    warnings.push_back(
        fmt::format("Warning: server.port is {}: the API would listen on a random free port",
                    cfg->Server.Port.empty() ? "empty" : "\"" + cfg->Server.Port + "\""));
  }

  // Success carries a list of warnings to append; an error passes on as it is, without a key put
  // in front here.
  auto database = checkDatabasePath(cfg->Database.Path);
  if (!database) return std::unexpected(database.error());
  warnings.insert(warnings.end(), database->begin(), database->end());

  // Only the three file paths are filled in, since no server is started from these settings.
  HttpServerSettings tls;
  tls.TLSCertFile = cfg->Server.TLSCertFile;
  tls.TLSKeyFile = cfg->Server.TLSKeyFile;
  tls.TLSClientCAFile = cfg->Server.TLSClientCAFile;
  if (auto ok = checkTLSSettings(tls); !ok) return std::unexpected(ok.error());
  return warnings;
}

int runConfigCheck(const std::string& path, std::FILE* out, std::FILE* err) {
  auto checked = checkConfigFile(path);
  if (!checked) {
    fmt::print(err, "Failed to load config:{}\n", checked.error().message);
    return 1;
  }
  // Warnings do not change the exit status: a file with three of them prints three lines, then the
  // OK line, and returns 0.
  for (const std::string& w : *checked) fmt::print(out, "{}\n", w);
  fmt::print(out, "configuration OK\n");
  return 0;
}

}  // namespace kerv
