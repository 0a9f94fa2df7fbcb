/*
 * Tests Config, the typed accessor layer over a Store. The fixture loads it as start-up does. It
 * writes files into a temporary directory, registers the name "config", the type yaml and that
 * directory, sets defaults, reads the file, then lays flag values on top. The tests cover each
 * accessor's default when no file exists, reading of every key, which layer wins, and that a parse
 * failure keeps defaults and flags. They also cover how single accessors normalise values:
 * trimming, lower-casing, timeout fallback and api-host validation. FromYaml builds a Store and
 * Config straight from text for the per-value tables.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace korvid::config {
namespace {

using testutil::TempDir;

// Loads configuration the way start-up does: name, type, directory,
// defaults, then the file.
class ConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    // An empty path means the temporary directory could not be made, and errno then tells why.
    ASSERT_FALSE(dir_->path().empty()) << "mkdtemp failed: " << std::strerror(errno);
  }
  void TearDown() override { dir_.reset(); }

  // Defaults are set before the read so that file values lie over them. Flags are set after the
  // read whatever its status, so they still apply when the read fails. The read's status is
  // returned.
  util::Status Load(const std::vector<std::pair<std::string, std::string>>& flags = {}) {
    store_.SetConfigName("config");
    store_.SetConfigType("yaml");
    store_.AddConfigPath(dir_->path());
    cfg_.SetDefaults();
    util::Status st = store_.ReadInConfig();
    for (const auto& [key, value] : flags) {
      // Every flag arrives as text, e.g. "true" for debug, so the accessors must convert it.
      store_.SetFlag(key, Value::String(value));
    }
    return st;
  }

  std::unique_ptr<TempDir> dir_;
  Store store_;
  // cfg_ is built from store_, which is declared earlier and is therefore already constructed when
  // cfg_ is initialised.
  Config cfg_{store_};
};

// A missing file is an error, but the defaults are in place: e.g. 2 retry attempts at 100 ms, a 10
// second timeout, and fail-open.
TEST_F(ConfigLoadTest, WithoutFileEveryAccessorGivesItsDefault) {
  const auto st = Load();
  ASSERT_FALSE(st.ok());
  // The message names the base name and lists the search directories inside the brackets.
  EXPECT_EQ(st.error().Message(), "Config File \"config\" Not Found in \"[" + dir_->path() + "]\"");
  EXPECT_FALSE(cfg_.IsDebug());
  EXPECT_EQ(cfg_.LogFile(), "");
  EXPECT_EQ(cfg_.ApiHost(), "");
  EXPECT_EQ(cfg_.ProxyUrl(), "");
  EXPECT_EQ(cfg_.ProxyCert(), "");
  EXPECT_EQ(cfg_.ApiCert(), "");
  EXPECT_FALSE(cfg_.DisableTlsRenegotiation());
  EXPECT_EQ(cfg_.RetryPolicyMaxAttempts(), 2);
  EXPECT_EQ(cfg_.RetryPolicyIntervalMilliseconds(), 100);
  EXPECT_EQ(cfg_.AccessTokenExpirationGracePeriodSeconds(), 1);
  EXPECT_EQ(cfg_.FailureMode(), FailureMode::FailOpen);
  EXPECT_EQ(cfg_.HttpTimeoutSeconds(), 10);
  EXPECT_EQ(cfg_.AuthorizedKeysFile(), ".ssh/authorized_keys .ssh/authorized_keys2");
  EXPECT_EQ(cfg_.AuthorizedPrincipalsFile(), "none");
  EXPECT_EQ(cfg_.TrustedUserCAkeys(), "none");
}

// An empty file is found and read, but api-host has no default value, so validation rejects the
// result.
TEST_F(ConfigLoadTest, EmptyFileLoadsButFailsValidation) {
  dir_->Write("config.yml", "");
  ASSERT_TRUE(Load().ok());
  const auto st = cfg_.ValidateConfig();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "api-host is required");
}

// Checks normalisation per key. log and proxy-url are trimmed but keep their letter case. api-host
// is trimmed and lower-cased. Zero and negative retry values pass through unchanged. Keys match in
// any letter case, as with AuthorizedPrincipalsFile.
TEST_F(ConfigLoadTest, ReadsEveryKeyFromTheDocumentedFile) {
  dir_->Write("config.yml",
              "debug: true\n"
              "log: \" /var/log/korvid.log \"\n"
              "api-host: \"  HTTPS://Keys.Example.COM:8443  \"\n"
              "proxy-url: \" http://Proxy:3128 \"\n"
              "proxy-ca-trust: /etc/Proxy.pem\n"
              "ca-trust: /etc/Api.pem\n"
              "disableTlsRenegotiation: true\n"
              "lock-file-retry-policy:\n"
              "  max-attempts: 0\n"
              "  interval-milliseconds: -5\n"
              "access-token:\n"
              "  expiration-grace-period-seconds: 30\n"
              "failure_mode: fail_closed\n"
              "http-timeout-seconds: 3\n"
              "authorizedkeysfile: \"  .ssh/My_Keys %h/.ssh/Other  \"\n"
              "AuthorizedPrincipalsFile: /etc/ssh/Principals/%u\n"
              "TrustedUserCAkeys: /etc/ssh/CA.pub\n");
  ASSERT_TRUE(Load().ok());
  // ConfigFileUsed gives the full path of the file chosen, here the .yml one.
  EXPECT_EQ(store_.ConfigFileUsed(), dir_->path() + "/config.yml");
  EXPECT_TRUE(cfg_.IsDebug());
  EXPECT_EQ(cfg_.LogFile(), "/var/log/korvid.log");
  EXPECT_EQ(cfg_.ApiHost(), "https://keys.example.com:8443");
  EXPECT_EQ(cfg_.ProxyUrl(), "http://Proxy:3128");
  EXPECT_EQ(cfg_.ProxyCert(), "/etc/Proxy.pem");
  EXPECT_EQ(cfg_.ApiCert(), "/etc/Api.pem");
  EXPECT_TRUE(cfg_.DisableTlsRenegotiation());
  EXPECT_EQ(cfg_.RetryPolicyMaxAttempts(), 0);
  EXPECT_EQ(cfg_.RetryPolicyIntervalMilliseconds(), -5);
  EXPECT_EQ(cfg_.AccessTokenExpirationGracePeriodSeconds(), 30);
  EXPECT_EQ(cfg_.FailureMode(), FailureMode::FailClosed);
  EXPECT_EQ(cfg_.HttpTimeoutSeconds(), 3);
  EXPECT_EQ(cfg_.AuthorizedKeysFile(), ".ssh/My_Keys %h/.ssh/Other");
  EXPECT_EQ(cfg_.AuthorizedPrincipalsFile(), "/etc/ssh/Principals/%u");
  EXPECT_EQ(cfg_.TrustedUserCAkeys(), "/etc/ssh/CA.pub");
  EXPECT_TRUE(cfg_.ValidateConfig().ok());
}

// A .json file is found by its name and parsed by the same reader, and its nested object reaches
// the dotted retry key.
TEST_F(ConfigLoadTest, JsonFileIsReadAsYaml) {
  dir_->Write("config.json", R"({"api-host": "keys.example.com", "lock-file-retry-policy": {"max-attempts": 4}})");
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(cfg_.ApiHost(), "keys.example.com");
  EXPECT_EQ(cfg_.RetryPolicyMaxAttempts(), 4);
}

// A flag for api-host is lower-cased like a file value. debug from the flag beats the file, and
// log, given by no flag, comes from the file.
TEST_F(ConfigLoadTest, DebugFlagOverridesFileAndFileOverridesDefault) {
  dir_->Write("config.yaml", "debug: false\nlog: /from/file\napi-host: file.example\n");
  ASSERT_TRUE(Load({{"debug", "true"}, {"api-host", "Flag.Example"}}).ok());
  EXPECT_TRUE(cfg_.IsDebug());
  EXPECT_EQ(cfg_.ApiHost(), "flag.example");
  EXPECT_EQ(cfg_.LogFile(), "/from/file");
}

TEST_F(ConfigLoadTest, WithoutDebugFlagTheFileDecides) {
  dir_->Write("config.yaml", "debug: true\n");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(cfg_.IsDebug());
  // The accessor reflects a flag set after loading, so Config consults the store at each call.
  store_.SetFlag("debug", Value::Bool(false));
  EXPECT_FALSE(cfg_.IsDebug());
}

// The two valid lines before the broken one are not kept, so the defaults fail-open and 10 remain;
// the log flag still applies because Load sets flags after a failed read.
TEST_F(ConfigLoadTest, ParseErrorLeavesDefaultsAndFlags) {
  dir_->Write("config.yaml", "failure_mode: fail_closed\nhttp-timeout-seconds: 3\nlog: [\n");
  const auto st = Load({{"log", "/from/flag"}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("While parsing config: ")) << st.error().Message();
  EXPECT_EQ(cfg_.FailureMode(), FailureMode::FailOpen);
  EXPECT_EQ(cfg_.HttpTimeoutSeconds(), 10);
  EXPECT_EQ(cfg_.LogFile(), "/from/flag");
}

// The accessor tables below only need values in the store, not a file.
struct FromYaml {
  // Defaults first, then the text. A failed read is recorded with EXPECT, so the case goes on and
  // checks the accessors against the defaults.
  explicit FromYaml(const std::string& yaml) {
    cfg.SetDefaults();
    const auto st = store.ReadConfig(yaml);
    EXPECT_TRUE(st.ok()) << yaml;
  }
  FromYaml(const FromYaml&) = delete;
  FromYaml& operator=(const FromYaml&) = delete;

  Store store;
  Config cfg{store};
};

// Only the exact text fail_closed, after lower-casing, selects FailClosed. A hyphen, a leading or
// trailing space, a number or empty text all fall back to FailOpen.
TEST(ConfigValueTest, FailureModeIsLowerCasedButNotTrimmed) {
  struct Case {
    std::string yaml;
    FailureMode want;
  };
  const std::vector<Case> cases = {
      {"failure_mode: fail_closed", FailureMode::FailClosed},
      {"failure_mode: FAIL_CLOSED", FailureMode::FailClosed},
      {"Failure_Mode: Fail_Closed", FailureMode::FailClosed},
      {"failure_mode: fail_open", FailureMode::FailOpen},
      {"failure_mode: fail-closed", FailureMode::FailOpen},
      {"failure_mode: closed", FailureMode::FailOpen},
      {"failure_mode: \" fail_closed\"", FailureMode::FailOpen},
      {"failure_mode: \"fail_closed \"", FailureMode::FailOpen},
      {"failure_mode: 0", FailureMode::FailOpen},
      {"failure_mode: \"\"", FailureMode::FailOpen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromYaml(c.yaml).cfg.FailureMode(), c.want) << c.yaml;
  }
}

// A positive number is used as given; quoted digits are parsed and 2.9 is cut to 2. Zero,
// negatives, words and null fall back to 10.
TEST(ConfigValueTest, HttpTimeoutFallsBackWhenNotPositive) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"http-timeout-seconds: 30", 30},   {"http-timeout-seconds: 0", 10},      {"http-timeout-seconds: -4", 10},
      {"http-timeout-seconds: soon", 10}, {"http-timeout-seconds: \"45\"", 45}, {"http-timeout-seconds: 2.9", 2},
      {"http-timeout-seconds: ~", 10},    {"HTTP-Timeout-Seconds: 7", 7},
  };
  for (const auto& [yaml, want] : cases) {
    EXPECT_EQ(FromYaml(yaml).cfg.HttpTimeoutSeconds(), want) << yaml;
  }
}

TEST(ConfigValueTest, ApiHostIsSanitisedBeforeValidation) {
  struct Case {
    std::string yaml;
    std::string host;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"api-host: \"  HTTPS://Keys.Example.COM:8443 \"", "https://keys.example.com:8443", ""},
      {"api-host: keys.example.com", "keys.example.com", ""},
      {"api-host: HTTP://Keys.Example.COM", "http://keys.example.com",
       "HTTP is not allowed for api-host, use HTTPS instead"},
      {"api-host: \" http://x\"", "http://x", "HTTP is not allowed for api-host, use HTTPS instead"},
      {"api-host: \"   \"", "", "api-host is required"},
      {"other: 1", "", "api-host is required"},
  };
  for (const Case& c : cases) {
    const FromYaml loaded(c.yaml);
    const Config& cfg = loaded.cfg;
    EXPECT_EQ(cfg.ApiHost(), c.host) << c.yaml;
    const auto st = cfg.ValidateConfig();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.yaml;
    } else {
      ASSERT_FALSE(st.ok()) << c.yaml;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(ValidateApiHostTest, OnlyEmptyAndPlainHttpAreRejected) {
  EXPECT_EQ(ValidateApiHost("").error().Message(), "api-host is required");
  EXPECT_EQ(ValidateApiHost("http://h").error().Message(), "HTTP is not allowed for api-host, use HTTPS instead");
  EXPECT_TRUE(ValidateApiHost("https://h").ok());
  EXPECT_TRUE(ValidateApiHost("h:443").ok());
  EXPECT_TRUE(ValidateApiHost("httpserver").ok());
}

// Quoted "T" and 1 read true; quoted "yes" and 0 read false. The key matches in any letter case.
TEST(ConfigValueTest, BooleanKeysAcceptTheUsualSpellings) {
  const FromYaml on("debug: \"T\"\ndisabletlsrenegotiation: 1");
  EXPECT_TRUE(on.cfg.IsDebug());
  EXPECT_TRUE(on.cfg.DisableTlsRenegotiation());
  const FromYaml off("debug: \"yes\"\ndisableTlsRenegotiation: 0");
  EXPECT_FALSE(off.cfg.IsDebug());
  EXPECT_FALSE(off.cfg.DisableTlsRenegotiation());
}

}  // namespace
}  // namespace korvid::config
