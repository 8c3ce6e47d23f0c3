/*
 * Tests what a command line selects, the version and usage texts, and what a configuration check
 * accepts, warns about or refuses, all by direct calls without starting an agent. The
 * configuration tests share a fixture that owns a temporary directory: each case builds YAML text,
 * writes it over the same config.yaml there and passes that path to checkConfigFile or
 * runConfigCheck. The case table compares messages whole, so a change of wording, key path or line
 * number fails here.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kerv {
namespace {

// The match is on the whole string, case included, and only at index 1: "--version=1", "--help "
// with its trailing space, and "--version" standing after "start" all give RunAgent.
TEST(CommandLine, OnlyArgumentOneExactlySelectsASwitch) {
  struct Case {
    std::vector<const char*> args;
    Command want;
  };
  const Case cases[] = {
      {{"kerv-agent"}, Command::RunAgent},
      {{"kerv-agent", "--version"}, Command::Version},
      {{"kerv-agent", "--help"}, Command::Help},
      {{"kerv-agent", "--check-config"}, Command::CheckConfig},
      {{"kerv-agent", "--generate-reality-keys"}, Command::GenerateRealityKeys},
      {{"kerv-agent", "--version", "--help"}, Command::Version},  // later arguments are ignored
      {{"kerv-agent", "--version=1"}, Command::RunAgent},
      {{"kerv-agent", "-version"}, Command::RunAgent},
      {{"kerv-agent", "--Version"}, Command::RunAgent},
      {{"kerv-agent", "--help "}, Command::RunAgent},
      {{"kerv-agent", "-h"}, Command::RunAgent},
      {{"kerv-agent", "--check-config=/tmp/x"}, Command::RunAgent},
      {{"kerv-agent", ""}, Command::RunAgent},
      {{"kerv-agent", "start", "--version"}, Command::RunAgent},
  };
  for (const Case& c : cases) {
    // The vectors have no null pointer at the end, as a real argv would, so commandOf has to bound
    // its reads by the count; with one element, index 1 is already out of range.
    EXPECT_EQ(commandOf(static_cast<int>(c.args.size()), c.args.data()), c.want)
        << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
}

TEST(CommandLine, VersionAndUsage) {
  // The text has no newline of its own, though the binary's output ends with one.
  EXPECT_EQ(versionText(), "kerv-agent 1.1.0");
  std::string usage = usageText();
  for (const char* part : {"--check-config", "--generate-reality-keys", "--version", "--help",
                           "/opt/kerv-agent/config.yaml", "/usr/share/doc/kerv-agent/README.md"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process reuse the name, which works because TearDown removes the directory
    // in between.
    dir_ = std::filesystem::temp_directory_path() / ("kerv-check-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Opening it truncates, so nothing of the previous case
    // remains.
    std::ofstream(path("config.yaml")) << text;
    return path("config.yaml");
  }
  // Two unrelated self-signed certificates and their keys (a.pem/a.key, b.pem/b.key).
  bool makeCertificates() {
    for (const char* n : {"a", "b"}) {
      // -nodes leaves the key unencrypted, so it loads without a passphrase, and -subj stops
      // openssl from prompting for a name.
      std::string cmd = "cd " + dir_.string() +
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                        "-days 2 -subj /CN=" +
                        n + " -keyout " + n + ".key -out " + n + ".pem >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return false;
    }
    return true;
  }
  // A configuration as start-up wants it, its database in the test's directory; the cases change
  // one line of it.
  std::string configText(const std::string& serverExtra = "", const std::string& port = "8080",
                         const std::string& url = "https://panel.example.com",
                         const std::string& serverID = "42") const {
    return "server:\n  port: \"" + port + "\"\n" + serverExtra + "singbox:\n" +
           "  config_path: /etc/sing-box/config.json\n" + "vantor:\n  url: " + url +
           "\n  server_id: \"" + serverID + "\"\ndatabase:\n  path: " + path("kerv.db") + "\n";
  }
  std::string withDatabase(const std::string& db) const {
    std::string text = configText();
    return text.replace(text.find(path("kerv.db")), path("kerv.db").size(), db);
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigCheck, WarningsAndErrors) {
  struct Case {
    std::string name, text;
    std::vector<std::string> warnings;
    std::string error;  // empty: the check passes
  };
  // Boundaries worth keeping: port "0" only warns while 65536, one past the 16-bit maximum, fails;
  // a stream interval of 250 passes while 50 is below the lower limit of 100.
  const Case cases[] = {
      {"ok", configText(), {}, ""},
      {"unknown top-level key",
       configText() + "databse:\n  path: /x\n",
       {"Warning: unknown key databse (line 10) is ignored"},
       ""},
      {"misspelt port",
       "server:\n  prot: 8080\nvantor:\n  url: http://p\n  server_id: s\n",
       {"Warning: unknown key server.prot (line 2) is ignored",
        "Warning: server.port is empty: the API would listen on a random free port",
        "Warning: database.path is empty: nothing would be stored in a file"},
       ""},
      {"unknown nested key",
       configText("  whitelist_ips: [127.0.0.1]\n") + "singbox_extra: 1\n",
       {"Warning: unknown key singbox_extra (line 11) is ignored"},
       ""},
      {"empty server_id",
       configText("", "8080", "https://p", ""),
       {"Warning: vantor.server_id is empty: the panel will not know which server this is"},
       ""},
      {"zero port",
       configText("", "0"),
       {"Warning: server.port is \"0\": the API would listen on a random free port"},
       ""},
      {"bad url scheme",
       configText("", "8080", "panel.example.com"),
       {},
       "vantor.url: unsupported panel URL \"panel.example.com\": it must start with http:// or "
       "https://"},
      {"port not a number",
       configText("", "80a"),
       {},
       "server.port: listen tcp: lookup tcp/80a: unknown port"},
      {"port too large",
       configText("", "65536"),
       {},
       "server.port: listen tcp: address 65536: invalid port"},
      {"tls cert without key",
       configText("  tls_cert_file: /x.pem\n"),
       {},
       "tls_cert_file and tls_key_file must be set together"},
      {"tls missing file",
       configText("  tls_cert_file: " + path("none.pem") + "\n  tls_key_file: /k\n"),
       {},
       "tls_cert_file: open " + path("none.pem") + ": no such file or directory"},
      {"port written twice",
       configText("  port: \"9090\"\n"),
       {},
       "key server.port is written twice (lines 2 and 3)"},
      {"sections written twice",
       configText() + "server:\n  port: \"1\"\nvantor: {}\n",
       {},
       "key server is written twice (lines 1 and 10); key vantor is written twice (lines 5 and "
       "12)"},
      {"database directory missing",
       withDatabase(path("none/kerv.db")),
       {},
       "database.path: directory " + path("none") + " of " + path("none/kerv.db") +
           " does not exist"},
      {"database path a directory",
       withDatabase(dir_.string()),
       {},
       "database.path: " + dir_.string() + " is a directory"},
      {"stream mode",
       configText() + "traffic:\n  mode: stream\n  stream_interval_ms: 250\n",
       {},
       ""},
      {"unknown traffic mode",
       configText() + "traffic:\n  mode: push\n",
       {},
       "traffic.mode: unknown mode \"push\" (poll or stream)"},
      {"stream interval out of range",
       configText() + "traffic:\n  mode: stream\n  stream_interval_ms: 50\n",
       {},
       "traffic.stream_interval_ms: 50 is outside 100..10000"},
      {"decoding error",
       "server:\n  whitelist_ips: 5\n",
       {},
       "yaml: line 2: cannot unmarshal !!int `5` into []string"},
  };
  for (const Case& c : cases) {
    auto checked = checkConfigFile(write(c.text));
    if (c.error.empty()) {
      // This has to be an ASSERT, since the next line dereferences the result; a failure therefore
      // also ends the loop, and later cases do not run.
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
      // Vector equality fixes the order too: for the misspelt port the unknown key comes first,
      // then the empty port, then the empty database path.
      EXPECT_EQ(*checked, c.warnings) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.error) << c.name;
    }
  }
  auto missing = checkConfigFile(path("absent.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + path("absent.yaml") + ": no such file or directory");
}

TEST_F(ConfigCheck, TLSFilesMustLoadAndMatch) {
  if (!makeCertificates()) GTEST_SKIP() << "no openssl command to make certificates";
  auto tls = [&](const std::string& cert, const std::string& key) {
    return configText("  tls_cert_file: " + path(cert) + "\n  tls_key_file: " + path(key) + "\n");
  };
  // The matching pair goes first to show that generated files load at all; b.key is equally well
  // formed, so the refusal below comes from the pairing alone.
  EXPECT_TRUE(checkConfigFile(write(tls("a.pem", "a.key"))));
  auto mismatch = checkConfigFile(write(tls("a.pem", "b.key")));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "tls_key_file " + path("b.key") + " does not match tls_cert_file " + path("a.pem"));
}

TEST_F(ConfigCheck, ReportGoesToTheRightStream) {
  auto run = [&](const std::string& text, std::string& out, std::string& err) {
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    int status = runConfigCheck(write(text), o, e);
    auto slurp = [](std::FILE* f) {
      // The stream started empty and was only written to, so its position is the byte count: 17
      // for "configuration OK\n" alone. The rewind is required between writing and reading, and
      // closing a tmpfile deletes it. runConfigCheck must therefore leave both streams open.
      std::string s(static_cast<size_t>(std::ftell(f)), '\0');
      std::rewind(f);
      s.resize(std::fread(s.data(), 1, s.size(), f));
      std::fclose(f);
      return s;
    };
    out = slurp(o);
    err = slurp(e);
    return status;
  };
  std::string out, err;
  // A warning does not change the status: it goes to standard output ahead of the OK line, and the
  // result is still 0.
  EXPECT_EQ(run(configText("", ""), out, err), 0);
  EXPECT_EQ(out,
            "Warning: server.port is empty: the API would listen on a random free port\n"
            "configuration OK\n");
  EXPECT_EQ(err, "");
  // The unclosed bracket makes the YAML itself unparsable, so nothing at all may reach standard
  // output.
  EXPECT_EQ(run("server: [\n", out, err), 1);
  EXPECT_EQ(out, "");
  // Only the start is compared, which leaves the line number and the parser's wording free; the
  // missing space after "config:" is part of the expected format.
  EXPECT_TRUE(err.starts_with("Failed to load config:yaml: line ")) << err;
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
}  // namespace kerv
