/*
 * Tests Store, the layered key-value store under Config, and the path helpers it uses. The file
 * tests check how ReadInConfig searches the registered directories for the base name with each
 * extension, which file it picks, and what it reports when nothing can be found, opened or parsed.
 * The content tests feed text to ReadConfig and check its rules: the top level must be a mapping,
 * keys ignore case, nested and dotted spellings meet, merge keys fill gaps, depth and size are
 * capped, and strings, booleans and integers convert. Lookups rank a flag over the file over a
 * default. The path tests pin down ExpandPath, CleanPath and how AddConfigPath normalises its
 * entries.
 */
#include "config/store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "util/path.h"

namespace korvid::config {
namespace {

using testutil::TempDir;

class StoreFileTest : public ::testing::Test {
 protected:
  // Name and type are fixed for every test here; each test adds its own search directories.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ASSERT_FALSE(dir_->path().empty()) << "mkdtemp failed: " << std::strerror(errno);
    store_.SetConfigName("config");
    store_.SetConfigType("yaml");
  }
  void TearDown() override { dir_.reset(); }

  const TempDir& dir() const { return *dir_; }

  std::unique_ptr<TempDir> dir_;
  Store store_;
};

TEST_F(StoreFileTest, TakesFirstExtensionInLoaderOrderAndReadsAnyAsYaml) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"config.yaml", "config.yml"}, "config.yaml"},  {{"config.yml", "config.json"}, "config.json"},
      {{"config.toml", "config.yaml"}, "config.toml"}, {{"config.ini", "config.env", "config.dotenv"}, "config.dotenv"},
      {{"config.ini", "config"}, "config.ini"},        {{"config", "config.txt"}, "config"},
  };
  for (const Case& c : cases) {
    TempDir d;
    for (const std::string& f : c.files) {
      // JSON is valid YAML, so one content serves every extension.
      d.Write(f, "{\"log\": \"" + f + "\"}");
    }
    Store s;
    s.AddConfigPath(d.path());
    // The failing case is labelled by the file it expected.
    ASSERT_TRUE(s.ReadInConfig().ok()) << c.want;
    EXPECT_EQ(s.ConfigFileUsed(), d.path() + "/" + c.want);
    EXPECT_EQ(s.GetString("log"), c.want);
  }
}

// A directory carrying the preferred file name is passed over, and the next extension in the same
// directory is used.
TEST_F(StoreFileTest, SkipsDirectoryNamedLikeTheFile) {
  dir().Mkdir("config.yaml");
  dir().Write("config.yml", "log: from-yml\n");
  store_.AddConfigPath(dir().path());
  ASSERT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.ConfigFileUsed(), dir().path() + "/config.yml");
  EXPECT_EQ(store_.GetString("log"), "from-yml");
}

// Directories are searched in the order they were added, and the first directory with any match
// wins, even though .json ranks above .yml.
TEST_F(StoreFileTest, EarlierDirectoryWinsOverBetterExtensionLater) {
  TempDir second;
  dir().Write("config.yml", "log: first\n");
  second.Write("config.json", "{\"log\": \"second\"}");
  store_.AddConfigPath(dir().path());
  store_.AddConfigPath(second.path());
  ASSERT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.GetString("log"), "first");
}

// The message lists every search directory, separated by spaces, including one that does not
// exist. The "config" directory does not count as a match, and ConfigFileUsed stays empty.
TEST_F(StoreFileTest, NotFoundNamesBaseAndDirectories) {
  const std::string missing = dir().path() + "/nope";
  store_.AddConfigPath(dir().path());
  store_.AddConfigPath(missing);
  dir().Mkdir("config");  // a directory is not a file
  const auto st = store_.ReadInConfig();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Config File \"config\" Not Found in \"[" + dir().path() + " " + missing + "]\"");
  EXPECT_EQ(store_.ConfigFileUsed(), "");
}

// An empty path is not added, so the brackets in the message are empty.
TEST_F(StoreFileTest, EmptySearchListIsNotFound) {
  store_.AddConfigPath("");
  EXPECT_TRUE(store_.ConfigPaths().empty());
  const auto st = store_.ReadInConfig();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Config File \"config\" Not Found in \"[]\"");
}

TEST_F(StoreFileTest, UnopenableFileGivesOperatingSystemError) {
  // open() of a socket fails even for root, unlike a mode-000 file.
  const std::string path = dir().path() + "/config.yaml";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size, and the path plus its terminating NUL must fit, so a long temporary
  // path stops the test here.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates a socket entry named config.yaml, which the search finds and open() then
  // refuses.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  store_.AddConfigPath(dir().path());
  const auto st = store_.ReadInConfig();
  ::close(sock);
  ASSERT_FALSE(st.ok());
  // The message is "open", the path, and the system's error text.
  EXPECT_EQ(st.error().Message(), "open " + path + ": No such device or address");
  EXPECT_EQ(store_.ConfigFileUsed(), "");
}

// The valid lines before the broken list are not kept: log still shows its default, debug reads
// false, and no file is recorded as used.
TEST_F(StoreFileTest, ParseErrorKeepsNoValueOfTheFile) {
  store_.SetDefault("log", Value::String("default"));
  dir().Write("config.yaml", "log: from-file\ndebug: true\nlist: [1, 2\n");
  store_.AddConfigPath(dir().path());
  const auto st = store_.ReadInConfig();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("While parsing config: yaml-cpp: error at line "))
      << st.error().Message();
  EXPECT_EQ(store_.GetString("log"), "default");
  EXPECT_FALSE(store_.GetBool("debug"));
  EXPECT_EQ(store_.ConfigFileUsed(), "");
}

// An empty file counts as found and used, but it adds no keys, so the default shows.
TEST_F(StoreFileTest, EmptyFileReadsWithoutValues) {
  store_.SetDefault("log", Value::String("default"));
  dir().Write("config.yml", "");
  store_.AddConfigPath(dir().path());
  ASSERT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.ConfigFileUsed(), dir().path() + "/config.yml");
  EXPECT_EQ(store_.GetString("log"), "default");
}

// Any type other than yaml makes ReadInConfig fail with a message naming that type.
TEST_F(StoreFileTest, OnlyYamlTypeIsUnderstood) {
  dir().Write("config.toml", "log = \"x\"\n");
  store_.SetConfigType("toml");
  store_.AddConfigPath(dir().path());
  const auto st = store_.ReadInConfig();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Unsupported Config Type \"toml\"");
}

TEST(StoreContentTest, RejectsContentThatIsNotAMappingOfKeys) {
  struct Case {
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"just text\n", "While parsing config: line 1: the top level is not a mapping of keys"},
      {"\n- a\n- b\n", "While parsing config: line 2: the top level is not a mapping of keys"},
      {"log: a\nnested:\n  k: 1\n  k: 2\n",
       "While parsing config: line 4: mapping key \"k\" already defined at line 3"},
      {"a: &x {b: *x}\n", "While parsing config: mappings nested deeper than 32 levels"},
      {"debug: true\napi-host: 'unterminated\n",
       "While parsing config: line 2, column 11: quoted text not closed before the end of the file"},
      {"a: !!str &anchor \"it\\\"s\nb: 1\n",
       "While parsing config: line 1, column 4: quoted text not closed before the end of the file"},
      {"a:\n  - 'x''\n", "While parsing config: line 2, column 5: quoted text not closed before the end of the file"},
  };
  for (const Case& c : cases) {
    Store s;
    ASSERT_TRUE(s.ReadConfig("log: before\n").ok());
    const auto st = s.ReadConfig(c.content);
    ASSERT_FALSE(st.ok()) << c.content;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(s.GetString("log"), "before") << "a failed read must not replace the values";
  }
}

// Each level lN holds ten keys that all alias level N-1, so l0 expands to 10 leaves, l3 to 10000
// and l5 to 1000000. The read must stop at the key limit instead of expanding all of this.
TEST(StoreContentTest, AliasesCannotMultiplyKeysWithoutBound) {
  std::string yaml = "l0: &l0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8, i: 9, j: 10}\n";
  for (int i = 1; i < 6; ++i) {
    const std::string p = "*l" + std::to_string(i - 1);
    yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {a: " + p + ", b: " + p + ", c: " + p +
            ", d: " + p + ", e: " + p + ", f: " + p + ", g: " + p + ", h: " + p + ", i: " + p + ", j: " + p + "}\n";
  }
  Store s;
  const auto st = s.ReadConfig(yaml);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "While parsing config: more than 10000 keys");
}

TEST(StoreContentTest, LeadingByteOrderMarkIsSkipped) {
  Store s;
  ASSERT_TRUE(s.ReadConfig("\xEF\xBB\xBFlog: 'quoted'\nn: 3\n").ok());
  EXPECT_EQ(s.GetString("log"), "quoted");
  EXPECT_EQ(s.GetInt("n"), 3);
}

// Keys are folded on both storing and lookup, so any spelling finds the value.
TEST(StoreContentTest, KeysIgnoreLetterCase) {
  Store s;
  ASSERT_TRUE(s.ReadConfig("AuthorizedKeysFile: keys\nFAILURE_MODE: fail_closed\n").ok());
  EXPECT_EQ(s.GetString("authorizedkeysfile"), "keys");
  EXPECT_EQ(s.GetString("AuthorizedKeysFile"), "keys");
  EXPECT_EQ(s.GetString("failure_mode"), "fail_closed");
}

// A dotted key and the same path written as nested mappings name one key, in any letter case. When
// both spellings give a value, the dotted one wins in either order. A null dotted value does not
// hide the nested value.
TEST(StoreContentTest, NestedAndDottedSpellingsNameTheSameKey) {
  struct Case {
    std::string content;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"Lock-File-Retry-Policy:\n  Max-Attempts: 5\n", 5},
      {"lock-file-retry-policy.max-attempts: 7\n", 7},
      {"a:\n  b.c: 3\n", 3},
      // The dotted spelling wins a clash, whichever comes first.
      {"lock-file-retry-policy.max-attempts: 7\nlock-file-retry-policy:\n  max-attempts: 5\n", 7},
      {"lock-file-retry-policy:\n  max-attempts: 5\nlock-file-retry-policy.max-attempts: 7\n", 7},
      // A null does not hide the other spelling.
      {"lock-file-retry-policy.max-attempts: ~\nlock-file-retry-policy:\n  max-attempts: 5\n", 5},
  };
  for (const Case& c : cases) {
    Store s;
    ASSERT_TRUE(s.ReadConfig(c.content).ok()) << c.content;
    // The first two letters pick the key each case is checked under.
    const std::string key = c.content.starts_with("a:") ? "a.b.c" : "lock-file-retry-policy.max-attempts";
    EXPECT_EQ(s.GetInt(key), c.want) << c.content;
  }
}

// An empty (null) value falls back to the default. A list or mapping under a key reads as the zero
// value of the type asked for, not as the default, e.g. "m: {}" reads "" instead of "dflt". The
// mapping's children are still reachable as dotted keys, as b.x shows.
TEST(StoreContentTest, NullShowsDefaultAndMappingOrListReadsAsZero) {
  Store s;
  s.SetDefault("log", Value::String("dflt"));
  s.SetDefault("n", Value::Int(9));
  s.SetDefault("b", Value::Bool(true));
  s.SetDefault("m", Value::String("dflt"));
  ASSERT_TRUE(s.ReadConfig("log:\nn: [1, 2]\nb: {x: 1}\nm: {}\n").ok());
  EXPECT_EQ(s.GetString("log"), "dflt");
  EXPECT_EQ(s.GetInt("n"), 0);
  EXPECT_FALSE(s.GetBool("b"));
  EXPECT_EQ(s.GetString("m"), "");
  EXPECT_EQ(s.GetInt("b.x"), 1);
}

// GetString gives quoted text as written but numbers in a canonical form: 0x1F gives "31", 1e3
// gives "1000", 0.0 gives "0", and infinity gives "+Inf". An unquoted number reads true when it is
// nonzero. Quoted text reads true only for spellings like "true", "t", "T" or "1", so '42' reads
// false. GetInt truncates floats toward zero, parses quoted decimal text but not hex or padded
// text, and gives 0 for infinity and for numbers beyond the integer range.
TEST(StoreContentTest, ConvertsBetweenKinds) {
  struct Case {
    std::string yaml;  // the value as written after "v: "
    std::string text;
    bool flag;
    int64_t number;
  };
  const std::vector<Case> cases = {
      {"true", "true", true, 0},
      {"True", "true", true, 0},
      {"FALSE", "false", false, 0},
      {"yes", "yes", false, 0},  // YAML 1.2: a word, not a boolean
      {"tRUE", "tRUE", false, 0},
      {"'true'", "true", true, 0},
      {"'it''s'", "it's", false, 0},
      {"\"say \\\"hi\\\"\"", "say \"hi\"", false, 0},
      {"!!str &a '7'", "7", false, 7},
      {"\"t\"", "t", true, 0},
      {"\"T\"", "T", true, 0},
      {"\"1\"", "1", true, 1},
      {"\"0\"", "0", false, 0},
      {"1", "1", true, 1},
      {"0", "0", false, 0},
      {"-3", "-3", true, -3},
      {"+4", "4", true, 4},
      {"0x1F", "31", true, 31},
      {"0o17", "15", true, 15},
      {"0777", "511", true, 511},
      {"1_000", "1000", true, 1000},
      {"08", "8", true, 8},  // not octal, so a float
      {"1.5", "1.5", true, 1},
      {"-2.7", "-2.7", true, -2},
      {"1e3", "1000", true, 1000},
      {"0.0", "0", false, 0},
      {".inf", "+Inf", true, 0},
      {"-.Inf", "-Inf", true, 0},
      {"99999999999999999999", "100000000000000000000", true, 0},
      {"18446744073709551615", "18446744073709551615", true, 0},
      {"'42'", "42", false, 42},
      {"\"-42\"", "-42", false, -42},
      {"\"0x10\"", "0x10", false, 0},
      {"\" 5\"", " 5", false, 0},
      {"\"12abc\"", "12abc", false, 0},
      {"abc", "abc", false, 0},
      {"2001-12-14", "2001-12-14", false, 0},
      {"!!str 5", "5", false, 5},
      {"|\n  block\n", "block\n", false, 0},
  };
  for (const Case& c : cases) {
    Store s;
    ASSERT_TRUE(s.ReadConfig("v: " + c.yaml + "\n").ok()) << c.yaml;
    EXPECT_EQ(s.GetString("v"), c.text) << c.yaml;
    EXPECT_EQ(s.GetBool("v"), c.flag) << c.yaml;
    EXPECT_EQ(s.GetInt("v"), c.number) << c.yaml;
  }
}

// A key present in no layer reads as empty text, false and 0.
TEST(StoreContentTest, MissingKeyReadsAsZeroValue) {
  Store s;
  EXPECT_EQ(s.GetString("nothing"), "");
  EXPECT_FALSE(s.GetBool("nothing"));
  EXPECT_EQ(s.GetInt("nothing"), 0);
}

// Flags ignore key case, and a flag set to empty text still overrides the file and the default.
TEST(StoreContentTest, FlagBeatsFileBeatsDefault) {
  Store s;
  s.SetDefault("log", Value::String("default"));
  s.SetDefault("api-host", Value::String("default"));
  s.SetDefault("proxy-url", Value::String("default"));
  ASSERT_TRUE(s.ReadConfig("log: file\napi-host: file\n").ok());
  s.SetFlag("API-Host", Value::String("flag"));
  EXPECT_EQ(s.GetString("api-host"), "flag");
  EXPECT_EQ(s.GetString("log"), "file");
  EXPECT_EQ(s.GetString("proxy-url"), "default");
  // A flag given as empty text still wins.
  s.SetFlag("log", Value::String(""));
  EXPECT_EQ(s.GetString("log"), "");
}

TEST(ExpandConfigPathTest, ExpandsEnvironmentAndMakesAbsolute) {
  const std::map<std::string, std::string> env = {{"HOME", "/home/u"}, {"A", "/a"}, {"B", "b"}};
  // The environment is injected, so the cases do not depend on the real one.
  const util::GetenvFunc getenv = [&env](const std::string& name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  struct Case {
    std::string in;
    std::string want;
  };
  // $NAME and ${NAME} expand, and an unset name expands to nothing. A name runs as far as the name
  // characters go, so $HOMEX is its own unset variable. A "$" without a name stays literal. "${}"
  // vanishes, and an unclosed "${A" leaves "A". A relative result is joined to the working
  // directory and cleaned.
  const std::vector<Case> cases = {
      {"", ""},
      {"/var/opt/orvendal/keyfleet", "/var/opt/orvendal/keyfleet"},
      {"$HOME", "/home/u"},
      {"$HOME/cfg", "/home/u/cfg"},
      {"$HOMEX/cfg", "/cfg"},  // another (unset) variable, not HOME
      {"$A/$B", "/a/b"},
      {"${A}/x${B}y", "/a/xby"},
      {"$UNSET/etc", "/etc"},
      {"rel/../x/./y//", "/work/dir/x/y"},
      {".", "/work/dir"},
      {"../../..", "/"},
      {"/../a", "/a"},
      {"//a//b/", "/a/b"},
      {"cost$", "/work/dir/cost$"},
      {"a$/b", "/work/dir/a$/b"},
      {"${}x", "/work/dir/x"},
      {"${A", "/work/dir/A"},
      {"$A$B", "/ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::ExpandPath(c.in, getenv, "/work/dir"), c.want) << c.in;
  }
  // With no working directory, a relative path gives empty text, while an absolute one is kept.
  EXPECT_EQ(util::ExpandPath("relative", getenv, ""), "");
  EXPECT_EQ(util::ExpandPath("/abs", getenv, ""), "/abs");
}

// The cleaning works purely on the text: empty gives ".", ".." past the root of an absolute path
// is dropped, but on a relative path it is kept.
TEST(ExpandConfigPathTest, CleanPathIsLexical) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"/", "/"},       {"a//b", "a/b"},      {"./a/", "a"},        {"a/..", "."},
      {"a/../..", ".."}, {"../a", "../a"}, {"/a/../../b", "/b"}, {"/a/./b/.", "/a/b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(util::CleanPath(in), want) << in;
  }
}

// Each entry is expanded and cleaned before comparison. So "." and the working directory with a
// trailing slash count as one entry, "/etc/../etc" becomes "/etc", and an empty entry adds
// nothing.
TEST(ExpandConfigPathTest, AddConfigPathUsesWorkingDirectoryAndSkipsRepeats) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  Store s;
  s.AddConfigPath(".");
  s.AddConfigPath(std::string(cwd) + "/");
  s.AddConfigPath("");
  s.AddConfigPath("/etc/../etc");
  EXPECT_EQ(s.ConfigPaths(), (std::vector<std::string>{util::CleanPath(cwd), "/etc"}));
}

// "<<" copies keys from the aliased mapping only where the mapping itself lacks them, comparing
// keys in any letter case. In a list the earlier mapping wins, and the merge works in nested
// mappings and through a merged mapping's own merge keys. A quoted "<<" is an ordinary key. Keys
// under an anchor's own name, like x-defaults, do not reach the top level except through the
// merge.
TEST(StoreContentTest, MergeKeysFillWhatTheMappingLeavesOpen) {
  struct Case {
    std::string yaml;
    std::string failureMode;
    int64_t attempts;
  };
  const std::vector<Case> cases = {
      // One merged mapping at the top level.
      {"x-defaults: &defaults\n  failure_mode: fail_closed\n  lock-file-retry-policy: {max-attempts: 5}\n"
       "<<: *defaults\n",
       "fail_closed", 5},
      // A key written in the mapping itself wins, whatever its letter case.
      {"x: &d {failure_mode: fail_closed}\n<<: *d\nFAILURE_MODE: fail_open\n", "fail_open", 0},
      // In a list, the earlier mapping wins.
      {"a: &a {failure_mode: first}\nb: &b {failure_mode: second, lock-file-retry-policy.max-attempts: 7}\n"
       "<<: [*a, *b]\n",
       "first", 7},
      // Inside a nested mapping, beside a key written there.
      {"r: &r {max-attempts: 3, interval-milliseconds: 9}\nlock-file-retry-policy:\n  <<: *r\n"
       "  max-attempts: 4\n",
       "", 4},
      // A merged mapping's own merge keys count too.
      {"a: &a {failure_mode: deep}\nb: &b {<<: *a}\n<<: *b\n", "deep", 0},
      // A quoted "<<" is an ordinary key.
      {"a: &a {failure_mode: fail_closed}\n'<<': *a\n", "", 0},
  };
  for (const Case& c : cases) {
    Store s;
    ASSERT_TRUE(s.ReadConfig(c.yaml).ok()) << c.yaml;
    EXPECT_EQ(s.GetString("failure_mode"), c.failureMode) << c.yaml;
    EXPECT_EQ(s.GetInt("lock-file-retry-policy.max-attempts"), c.attempts) << c.yaml;
  }
  // The nested case is read again: interval-milliseconds, which that mapping does not write, comes
  // from the merge, while the max-attempts written there (4) beats the merged 3.
  Store nested;
  ASSERT_TRUE(nested.ReadConfig(cases[3].yaml).ok());
  EXPECT_EQ(nested.GetInt("lock-file-retry-policy.interval-milliseconds"), 9);

  // A merge value must be a mapping or a list of mappings, so a number, or a list that holds one,
  // fails with a message about the merge key.
  for (const std::string bad : {"<<: 5\n", "<<: [{a: 1}, 2]\n"}) {
    Store s;
    const auto st = s.ReadConfig(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_TRUE(st.error().Message().starts_with("While parsing config: line 1: a merge key")) << st.error().Message();
  }
}

}  // namespace
}  // namespace korvid::config
