/*
 * Exercises updateConfigFromPanel against a fake panel that serves canned JSON. A fixture seeds a
 * ConfigStore with a known record; each test sets an answer, runs the update, then compares three
 * results: the in-memory snapshot, the YAML file read back, and the captured log. Together the
 * tests fix the order of effects: a failed fetch or decode leaves both memory and file as they
 * were, while a failed file write comes after memory has already changed. They also pin the file's
 * mode, its handling of links and the quoting of panel text.
 */
#include "sync/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/http_client.h"
#include "sync/fake_panel.h"

namespace kerv {
namespace {

using testing::FakePanel;
using testing::LogCapture;
using testing::panelConfig;
using testing::TempDir;

// Adjacent raw strings join into one JSON object. Its server_name and full_vpn_port differ from
// the values SetUp loads, so a field that was not merged shows up as the old value.
constexpr const char* kFullAnswer =
    R"({"server_id":"someone-else","server_ip":"198.51.100.7","server_port":8443,)"
    R"("reality_private_key":"new-priv","reality_public_key":"new-pub","reality_short_id":"beef",)"
    R"("server_name":"www.example.com","max_users":10,"agent_port":9000,"is_donor":true,)"
    R"("donor_target":{"type":"xkerv","ip":"192.0.2.1","port":2053,"uuid":"u-1"},)"
    R"("max_blocked":true,"transparent_mode":true,"is_warp_enabled":true,"full_vpn_port":7443})";

class SettingsTest : public ::testing::Test {
 protected:
  // Only names the file in path without creating it, so a test that needs an existing file must
  // write one first.
  void SetUp() override {
    loaded = panelConfig(panel.url());
    loaded.SingBox.ConfigPath = "/etc/sing-box/config.json";
    loaded.SingBox.BinaryPath = "sing-box";
    loaded.SingBox.ServerName = "old.example.com";
    // Differs from the 7443 in kFullAnswer and is not empty, so both replacing and clearing the
    // port can be seen.
    loaded.SingBox.FullVPNPort = 9443;
    config.replace(loaded);
    path = dir.file("config.yaml");
  }

  void serve(int status, const std::string& body) {
    panel.answer("GET", "/api/vps/srv-1/config", status, body);
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. A missing or unparsable file therefore records a failure and yields a fallback Config
  // instead of dereferencing an empty result.
  Config fileConfig() {
    auto text = readFile(path);
    EXPECT_TRUE(text) << "no file written";
    auto c = parseConfig(text ? *text : "");
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : Config{};
  }

  FakePanel panel;
  LogCapture log;
  TempDir dir;
  // The untouched baseline: tests copy it into config to start again, and compare against it to
  // show that nothing changed.
  Config loaded;
  ConfigStore config;
  std::string path;
};

TEST_F(SettingsTest, AppliesThePanelsSettingsAndWritesTheWholeRecord) {
  serve(200, kFullAnswer);
  ASSERT_TRUE(updateConfigFromPanel(config, path));

  auto c = config.snapshot();
  // Refers into the snapshot, so c has to stay in scope as long as s is used.
  const SingBoxSection& s = c->SingBox;
  EXPECT_EQ(s.ServerIP, "198.51.100.7");
  EXPECT_EQ(s.ServerPort, 8443);
  EXPECT_EQ(s.ServerName, "www.example.com");
  EXPECT_EQ(s.RealityPrivateKey, "new-priv");
  EXPECT_EQ(s.RealityPublicKey, "new-pub");
  EXPECT_EQ(s.RealityShortID, "beef");
  EXPECT_TRUE(s.IsDonor);
  ASSERT_TRUE(s.Donor);
  EXPECT_EQ(s.Donor->IP, "192.0.2.1");
  EXPECT_EQ(s.Donor->Port, 2053);
  EXPECT_TRUE(s.MaxBlocked && s.TransparentMode && s.IsWarpEnabled);
  EXPECT_EQ(s.FullVPNPort, 7443);
  // What the panel does not own stays as loaded; its server_id is not taken.
  EXPECT_EQ(s.ConfigPath, "/etc/sing-box/config.json");
  EXPECT_EQ(s.BinaryPath, "sing-box");
  EXPECT_EQ(c->Vantor.ServerID, "srv-1");
  EXPECT_EQ(c->Vantor.URL, panel.url());
  EXPECT_EQ(c->Database.Path, "/var/lib/kerv.db");
  EXPECT_EQ(c->Server.WhitelistIPs, std::vector<std::string>{"127.0.0.1"});

  // The file reads back as the record in memory.
  Config written = fileConfig();
  // Comparing the serialised text covers whatever the writer emits, without listing the fields one
  // by one.
  EXPECT_EQ(writeConfigYAML(written), writeConfigYAML(*c));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a new file holds the private key

  // Compares the whole list, so an extra, missing or reordered line fails too.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "DEBUG: Fetching configuration from Vantor panel...",
                "DEBUG: Requesting URL: " + panel.url() + "/api/vps/srv-1/config",
                "DEBUG: Response status: 200", "DEBUG: Server is DONOR, target: 192.0.2.1:2053",
                "DEBUG: Configuration updated successfully from panel"}));
}

TEST_F(SettingsTest, AbsentAndEmptyMembersReplaceThePreviousValues) {
  struct Case {
    const char* answer;
    bool donorLog;
    // Optional keeps an explicit 0 apart from no port: the second case expects 0, the third
    // expects nullopt.
    std::optional<int64_t> fullVPN;
    bool isDonor;
  } cases[] = {
      // is_donor without a target is direct mode; an absent full_vpn_port is none.
      {R"({"is_donor":true,"donor_target":null})", false, std::nullopt, true},
      {R"({"full_vpn_port":0})", false, 0, false},
      {R"({"full_vpn_port":null,"server_port":1})", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Starts each case from filled values again; otherwise blanks left by the previous case would
    // let a merge that skips absent members pass.
    config.replace(loaded);
    serve(200, c.answer);
    ASSERT_TRUE(updateConfigFromPanel(config, path)) << c.answer;
    auto cfg = config.snapshot();
    EXPECT_EQ(cfg->SingBox.RealityPrivateKey, "") << c.answer;
    EXPECT_EQ(cfg->SingBox.ServerName, "") << c.answer;
    EXPECT_FALSE(cfg->SingBox.Donor) << c.answer;
    EXPECT_EQ(cfg->SingBox.IsDonor, c.isDonor) << c.answer;
    EXPECT_EQ(cfg->SingBox.FullVPNPort, c.fullVPN) << c.answer;
    Config written = fileConfig();
    EXPECT_EQ(written.SingBox.RealityPrivateKey, "") << c.answer;
    EXPECT_EQ(written.SingBox.FullVPNPort, c.fullVPN) << c.answer;
  }
  EXPECT_TRUE(log.contains("DEBUG: Server is NOT a donor (direct mode)\n"));
  // The search is case-sensitive: the direct-mode line says "donor" in lower case, so only the
  // "Server is DONOR, target" line would match.
  EXPECT_FALSE(log.contains("DONOR"));
}

TEST_F(SettingsTest, FailuresBeforeTheMergeChangeNothing) {
  ASSERT_TRUE(writeFileAtomic(path, "# operator's file\n", 0640));
  struct Case {
    int status;
    const char* body;
    // An empty prefix accepts whatever message comes, so those cases only require that the update
    // fails.
    const char* error;  // prefix
  } cases[] = {
      {404, "no such server", "failed to fetch config: status 404"},
      {200, R"({"server_port":"8443"})", "json: cannot unmarshal"},
      {200, "[]", ""},
      {200, "", ""},
  };
  for (const auto& c : cases) {
    serve(c.status, c.body);
    auto r = updateConfigFromPanel(config, path);
    ASSERT_FALSE(r) << c.body;
    // rfind with position 0 can match only at the start, which makes this a prefix test. An empty
    // prefix gives 0 as well.
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    EXPECT_EQ(writeConfigYAML(*config.snapshot()), writeConfigYAML(loaded)) << c.body;
    EXPECT_EQ(*readFile(path), "# operator's file\n") << c.body;
  }
  EXPECT_TRUE(log.contains("DEBUG: Response status: 404\n"));
  EXPECT_TRUE(log.contains("DEBUG: Response body: no such server\n"));
  EXPECT_FALSE(log.contains("Configuration updated successfully"));

  // Points at a loopback port where no server is expected, so the error comes from the connection
  // rather than from a status code.
  config.replace(panelConfig("http://127.0.0.1:1"));
  auto r = updateConfigFromPanel(config, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("HTTP request failed: ", 0), 0u) << r.error().message;
}

TEST_F(SettingsTest, OversizedAnswerAndSchemeLessURLFailTheExchangeAndChangeNothing) {
  ASSERT_TRUE(writeFileAtomic(path, "# operator's file\n", 0640));
  // Valid settings padded past 32 MiB are refused before they are decoded.
  serve(200,
        R"({"server_ip":"198.51.100.9","pad":")" + std::string(kMaxAnswerBytes, 'x') + R"("})");
  // The padding alone is kMaxAnswerBytes long, so the JSON around it pushes the body over the
  // limit.
  auto big = updateConfigFromPanel(config, path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "HTTP request failed: answer larger than 32 MiB");

  serve(200, kFullAnswer);
  Config schemeLess = loaded;
  schemeLess.Vantor.URL = panel.url().substr(std::string("http://").size());
  config.replace(schemeLess);
  auto guessed = updateConfigFromPanel(config, path);
  ASSERT_FALSE(guessed);
  EXPECT_EQ(guessed.error().message, "HTTP request failed: unsupported panel URL \"" +
                                         schemeLess.Vantor.URL +
                                         "\": it must start with http:// or https://");
  // The count stays at one because the scheme is checked before anything is sent.
  EXPECT_EQ(panel.requests().size(), 1u);  // only the oversized answer's request
  EXPECT_EQ(config.snapshot()->SingBox.ServerIP, loaded.SingBox.ServerIP);
  EXPECT_EQ(*readFile(path), "# operator's file\n");
}

TEST_F(SettingsTest, RewriteKeepsAnExistingFilesModeAndDropsItsExtras) {
  ASSERT_TRUE(writeFileAtomic(path, "# comment\nextra_section:\n    key: 1\n", 0640));
  serve(200, kFullAnswer);
  ASSERT_TRUE(updateConfigFromPanel(config, path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // An existing file passes on its 0640, whereas a newly created one gets 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto text = *readFile(path);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("extra_section"), std::string::npos);
  // A port loaded from a YAML number goes back as quoted text.
  EXPECT_NE(text.find("port: \"8080\""), std::string::npos) << text;
}

// A link planted at the configuration file's place is replaced by a file only the owner reads; what
// it pointed at keeps its content and mode.
TEST_F(SettingsTest, RewriteReplacesALinkAtThePath) {
  const std::string victim = dir.file("victim");
  ASSERT_TRUE(writeFileAtomic(victim, "precious", 0644));
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  serve(200, kFullAnswer);
  ASSERT_TRUE(updateConfigFromPanel(config, path));
  EXPECT_EQ(*readFile(victim), "precious");
  struct stat st {};
  // lstat does not follow links, so a link still in place would fail the regular-file check; stat
  // would report on the victim instead.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 0600 rather than the victim's 0644 shows that the mode is not taken through the link.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileConfig().SingBox.ServerIP, "198.51.100.7");
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SettingsTest, PanelTextsCannotAddKeysToTheFile) {
  // Values from the panel are written as plain scalars, whatever they hold.
  serve(200, R"({"server_name":"x\nvantor:\n    url: http://evil\n","reality_short_id":"yes",)"
             R"("server_ip":"[a, b]","reality_public_key":"# not a comment"})");
  // Each value would mean something else to YAML if left unquoted: line breaks starting a vantor
  // section, a boolean word, a flow sequence and a comment. JSON decoding has already turned each
  // \n into a real line break.
  ASSERT_TRUE(updateConfigFromPanel(config, path));
  Config written = fileConfig();
  EXPECT_EQ(written.Vantor.URL, panel.url());
  EXPECT_EQ(written.SingBox.ServerName, "x\nvantor:\n    url: http://evil\n");
  EXPECT_EQ(written.SingBox.RealityShortID, "yes");
  EXPECT_EQ(written.SingBox.ServerIP, "[a, b]");
  EXPECT_EQ(written.SingBox.RealityPublicKey, "# not a comment");
}

TEST_F(SettingsTest, WriteFailureKeepsTheNewValuesInMemory) {
  serve(200, kFullAnswer);
  // The parent directory does not exist, so the fetch and merge succeed and only the write fails.
  // A caller that gets this error must expect the new settings to be in effect already.
  auto r = updateConfigFromPanel(config, dir.file("missing-dir/config.yaml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("failed to write config: ", 0), 0u) << r.error().message;
  EXPECT_EQ(config.snapshot()->SingBox.ServerIP, "198.51.100.7");
}

}  // namespace
}  // namespace kerv
