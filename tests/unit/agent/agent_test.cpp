/*
 * Checks how Agent produces and keeps the agent ID. FormatUuidV4 must set the version and variant
 * bits, and GetAgentId must create the .korvidid file once and read it back afterwards. GetAgentId
 * must also accept surrounding white space, report read, format and entropy failures without
 * writing anything, and adopt an ID that another process created first. DevState provides a
 * temporary state directory for each test. The last test forks 20 processes to show that
 * concurrent first runs agree on one ID and leave no extra files.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "testing/dev_state.h"
#include "testing/proc.h"

namespace korvid::agent {
namespace {

using testutil::DevState;

// Requires lowercase hex with dashes at 8, 13, 18 and 23, the version digit 4 at index 14, and a
// variant digit of 8, 9, a or b at index 19.
bool looksLikeUuidV4(const std::string& id) {
  if (id.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) {
      return false;
    }
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) {
      return false;
    }
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(FormatUuidTest, SetsVersionAndVariant) {
  std::array<uint8_t, 16> zeros{};
  std::array<uint8_t, 16> ones{};
  ones.fill(0xff);
  std::array<uint8_t, 16> counting{};
  for (size_t i = 0; i < counting.size(); ++i) {
    // i * 17 gives 0x00, 0x11, ... 0xff, so each byte shows as a repeated digit and any changed
    // bit stands out.
    counting[i] = static_cast<uint8_t>(i * 17);
  }
  EXPECT_EQ(FormatUuidV4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(FormatUuidV4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Byte 6 (0x66) keeps its low nibble under version 4 and becomes 0x46. Byte 8 (0x88) keeps its
  // low six bits under the variant bits and stays 0x88. Together these give 4677 and 8899.
  EXPECT_EQ(FormatUuidV4(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(AgentTest, CreatesTheIdOnceAndKeepsIt) {
  DevState state;
  state.MakeStateDir();
  files::fileReadWriter rw;
  Agent agent(rw);
  auto id = agent.GetAgentId();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_TRUE(looksLikeUuidV4(*id)) << *id;
  const std::string path = state / ".korvidid";
  EXPECT_EQ(testutil::TempDir::Read(path), *id);  // 36 bytes, no line end
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The file must be readable and writable by its owner only.
  EXPECT_EQ(before.st_mode & 0777, 0600u & ~0022u);

  auto again = agent.GetAgentId();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An unchanged inode and modification time show that the second call only read the file.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A removed file gives a new, different ID.
  std::filesystem::remove(path);
  // A different ID after the removal shows the ID is not held in memory between calls.
  auto fresh = agent.GetAgentId();
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *id);
}

TEST(AgentTest, ContentIsTrimmedAndOnlyItsLengthChecked) {
  // The second value is not a UUID at all, yet it is accepted, because only the trimmed length of
  // 36 is checked.
  const std::string id36 = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string odd36 = "this text is exactly thirty-six byte";
  ASSERT_EQ(odd36.size(), 36u);
  struct Case {
    std::string content;
    const char* want;  // nullptr: "invalid agent ID file format"
  };
  const Case cases[] = {
      {id36, id36.c_str()},   {id36 + "\n", id36.c_str()}, {"  \t" + id36 + " \r\n\v\f", id36.c_str()},
      {odd36, odd36.c_str()}, {id36.substr(1), nullptr},   {id36 + "0", nullptr},
      {"", nullptr},          {"\n\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    DevState state;
    state.MakeStateDir();
    state.root().Write("_bin/.korvidid", c.content);
    files::fileReadWriter rw;
    auto id = Agent(rw).GetAgentId();
    if (c.want != nullptr) {
      ASSERT_TRUE(id.ok()) << id.error().Message();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Message(), "invalid agent ID file format");
      // Rejected content stays in place instead of being replaced with a fresh ID.
      EXPECT_EQ(testutil::TempDir::Read(state / ".korvidid"), c.content);  // not replaced
    }
  }
}

TEST(AgentTest, FailuresAreGivenBackAndLeaveNothing) {
  {
    // No state directory yet (a fresh host): it is made, owner-only, and
    // the new ID lands in it.
    DevState state;
    files::fileReadWriter rw;
    auto id = Agent(rw).GetAgentId();
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(testutil::TempDir::Read(state / ".korvidid"), *id);
    struct stat st {};
    ASSERT_EQ(::stat(state.stateDir().c_str(), &st), 0);
    // The state directory created on a fresh host must be owner-only.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
  }
  {
    DevState state;
    state.MakeStateDir();
    // Opening a FIFO for reading would block until a writer appears, so the read must notice it is
    // not a regular file and fail instead.
    ASSERT_EQ(::mkfifo((state / ".korvidid").c_str(), 0600), 0);  // must not hang
    files::fileReadWriter rw;
    auto id = Agent(rw).GetAgentId();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), "read ../_bin/.korvidid: not a regular file");
  }
  {
    DevState state;
    state.MakeStateDir();
    files::fileReadWriter rw;
    // An entropy source that always fails. Its error must come back wrapped as generate agent ID,
    // and no file may be created.
    Agent agent(rw, [](std::span<uint8_t>) -> util::Status { return util::Error("no entropy"); });
    auto id = agent.GetAgentId();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), "generate agent ID: no entropy");
    EXPECT_FALSE(std::filesystem::exists(state / ".korvidid"));
  }
}

// Another process creates the file between our failed read and our create.
class LosingRaceReadWriter final : public files::CreatingFileReadWriter {
 public:
  // The first read reports a missing file; once CreateFile has run, reads return the other
  // process's ID.
  util::Result<std::string> ReadFile(const files::FileInfo& fi) override {
    if (!created_) {
      return util::Error::FromErrno(ENOENT, "open", fi.Name);
    }
    return std::string("11111111-2222-4333-8444-555555555555");
  }
  // Fails any call, because a first creation has to go through CreateFile rather than WriteFile.
  util::Status WriteFile(const files::FileInfo&, std::string_view) override { return util::Error("unexpected"); }
  // Records that the file now exists and reports EEXIST, as linking onto an existing name would.
  util::Status CreateFile(const files::FileInfo& fi, std::string_view) override {
    created_ = true;
    return util::Error::FromErrno(EEXIST, "link", fi.Name);
  }

 private:
  bool created_ = false;
};

TEST(AgentTest, AdoptsTheIdOfAProcessThatCreatedItFirst) {
  LosingRaceReadWriter rw;
  auto id = Agent(rw).GetAgentId();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "11111111-2222-4333-8444-555555555555");
}

TEST(AgentTest, ConcurrentFirstRunsAgreeOnOneId) {
  DevState state;
  state.MakeStateDir();
  constexpr int kProcs = 20;
  testutil::Pipe start;
  testutil::Pipe results;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pids.push_back(testutil::ForkChild([&] {
      // Each child closes its copy of the start pipe's write end; otherwise the pipe could never
      // reach end of file while any child is alive.
      start.CloseWrite();
      start.Receive();  // all released together when the parent closes the pipe
      files::fileReadWriter rw;
      auto id = Agent(rw).GetAgentId();
      const std::string line = (id.ok() ? *id : "ERR " + id.error().Message()) + "\n";
      // Each line is short enough for a single pipe write to be atomic, so lines from different
      // children do not interleave.
      return ::write(results.WriteFd(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
    }));
    ASSERT_GT(pids.back(), 0);
  }
  // Closing the parent's write end leaves no writer, so every child's Receive returns at the same
  // moment.
  start.CloseWrite();
  for (pid_t p : pids) {
    EXPECT_EQ(testutil::WaitChild(p), 0);
  }
  // All children have exited, so once this last write end is closed the read loop ends at end of
  // file.
  results.CloseWrite();
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(results.ReadFd(), buf, sizeof buf)) > 0;) {
    all.append(buf, static_cast<size_t>(n));
  }
  std::set<std::string> ids;
  size_t lines = 0;
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    ids.insert(all.substr(pos, nl - pos));
    ++lines;
  }
  // Twenty lines with one distinct value mean every process returned the same ID, including those
  // that lost the race; an error line would add a second value.
  EXPECT_EQ(lines, static_cast<size_t>(kProcs));
  ASSERT_EQ(ids.size(), 1u) << all;
  EXPECT_EQ(testutil::TempDir::Read(state / ".korvidid"), *ids.begin());
  for (const auto& e : std::filesystem::directory_iterator(state.stateDir())) {
    EXPECT_EQ(e.path().filename(), ".korvidid");  // no temporary left behind
  }
}

}  // namespace
}  // namespace korvid::agent
