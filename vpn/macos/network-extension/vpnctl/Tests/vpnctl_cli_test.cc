// halvik-vpnctl run as a front end runs it: one process per command, its
// standard output and exit status checked, nothing else written. Each test
// has its own state directory; the Linux platform's fault hook
// (HALVIK_VPNCTL_FAULTS) produces the outcomes a real system seldom does.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using Json = nlohmann::json;
using Args = std::vector<std::string>;
using halvik::testing::Finished;
using halvik::testing::ToolProcess;
namespace fs = std::filesystem;

// Called through syscall(): glibc 2.36's <sys/pidfd.h> cannot be used from C++.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// The signal goes through the pidfd, so it reaches only the process the descriptor was opened for,
// even if the pid has since been reused.
void pidfdSignal(int fd, int number) { ::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0); }

const std::string kToolPath = HALVIK_VPNCTL_PATH;
const std::string kExtensionPath = HALVIK_EXTENSION_PATH;
const std::string kBundleId = HALVIK_EXTENSION_BUNDLE_ID;

// A limit that only stops a hung test; nothing here is meant to take long.
constexpr int kLimitMs = 30000;

// These are the exact lines the tool prints when its watchdog fires and when the connection is not
// a tunnel session. The tests compare the whole output against them.
const std::string kWatchdogLine =
    R"j({"error":"Timed out waiting for NetworkExtension preferences (HalvikVpnCtl 2)","ok":false})j";
const std::string kNotASessionLine =
    R"j({"error":"VPN connection is not a NETunnelProviderSession (HalvikVpnCtl 1)","ok":false})j";

// nlohmann::json objects keep their keys sorted, so dump() gives {"error":...,"ok":false}, the
// same key order as kWatchdogLine.
std::string errorLine(const std::string& text) { return Json{{"ok", false}, {"error", text}}.dump(); }
std::string statusLine(const std::string& text) { return Json{{"ok", true}, {"status", text}}.dump(); }
std::string trafficLine(std::uint64_t in, std::uint64_t out) {
  // Keys are written in sorted order to match the tool's line byte for byte. For example,
  // trafficLine(1, 2) is {"bytesIn":1,"bytesOut":2,"ok":true}.
  return "{\"bytesIn\":" + std::to_string(in) + ",\"bytesOut\":" + std::to_string(out) + ",\"ok\":true}";
}

// This is the shape the fault hook takes for an injected failure. The tool prints it as
// "description (domain code)", as PlatformErrorsBecomeErrorAnswers checks.
Json platformError(const std::string& domain, std::int64_t code, const std::string& description) {
  return {{"error", {{"domain", domain}, {"code", code}, {"description", description}}}};
}

// A store with no configurations that already records the extension's bundle id as installed;
// start fails without that record, as StartNeedsTheExtensionActivated shows.
Json installedStore() {
  return {{"configurations", Json::array()},
          {"systemExtensions", {{kBundleId, {{"bundleVersion", "1"}, {"bundleShortVersion", "1.0"}}}}}};
}

// Every field differs from what start writes: disabled, on demand, with a rule, another server and
// an extra provider key. That way a rewrite shows in every field.
Json halvikEntry(const std::string& identifier, const std::string& tunnelId, bool onDemand) {
  return {{"identifier", identifier},
          {"localizedDescription", "old " + identifier},
          {"enabled", false},
          {"onDemandEnabled", onDemand},
          {"onDemandRules", Json::array({{{"action", "connect"}}})},
          {"protocol",
           {{"type", "tunnelProvider"},
            {"serverAddress", "old.example"},
            {"providerBundleIdentifier", kBundleId},
            {"providerConfiguration", {{"id", tunnelId}, {"transport", "ss://old"}, {"extra", "x"}}}}}};
}

// The configuration as `start` writes it (without its identifier).
Json startedEntry(const std::string& tunnelId, const std::string& transport) {
  // Tests compare whole JSON objects against this, so any field that start leaves stale, such as
  // extra or onDemandRules, fails the comparison.
  return {{"localizedDescription", "岚桥 Halvik"},
          {"enabled", true},
          {"onDemandEnabled", false},
          {"onDemandRules", Json::array()},
          {"protocol",
           {{"type", "tunnelProvider"},
            {"serverAddress", "Halvik"},
            {"providerBundleIdentifier", kBundleId},
            {"providerConfiguration", {{"id", tunnelId}, {"transport", transport}}}}}};
}

// The fixture gives each test a fresh temporary root with a state directory path under it. It also
// has helpers to run or spawn the tool, to read and seed preferences.json, and to find, wait for
// and stop extension processes. TearDown stops the extensions named by pid files before deleting
// the root.
class Vpnctl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Tunnel extensions outlive the tool that starts them; as subreaper
    // this process inherits them and can wait for them to end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so pattern holds the created directory's
    // path afterwards.
    char pattern[] = "/tmp/halvik-vpnctl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Not made here: the platform creates it on first write.
    stateDir_ = root_ + "/state";
  }

  void TearDown() override {
    // Extensions are stopped before the directory is removed, because their pid files are how they
    // are found. The WNOHANG loop then reaps any inherited children that have already exited.
    stopExtensions();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::vector<std::string> environment(const Json& faults, const std::vector<std::string>& extra) const {
    // The tool's behaviour is what these tests are about: the stand-in
    // extension keeps many tunnels in one namespace out of each other's
    // routes. The tunnel itself is tested end to end elsewhere.
    std::vector<std::string> env{"HALVIK_VPNCTL_STATE_DIR=" + stateDir_, "HALVIK_VPNCTL_STAND_IN=1"};
    // A null faults value, the default of run and spawn, adds no fault variable at all.
    if (!faults.is_null()) env.push_back("HALVIK_VPNCTL_FAULTS=" + faults.dump());
    // Sanitizer settings are copied through because the child gets nothing else from this
    // process's environment.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Finished run(const Args& args, const Json& faults = nullptr, const std::vector<std::string>& extra = {}) const {
    // Every run has the same 30 s limit. A hang shows as timedOut, which expectAnswer checks.
    return halvik::testing::runProgram(kToolPath, args, environment(faults, extra), kLimitMs);
  }

  std::unique_ptr<ToolProcess> spawn(const Args& args, const Json& faults = nullptr) const {
    return std::make_unique<ToolProcess>(kToolPath, args, environment(faults, {}));
  }

  std::string storePath() const { return stateDir_ + "/preferences.json"; }

  std::string storeText() const {
    // A missing file yields an empty string, which store() cannot parse.
    std::ifstream in(storePath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Json store() const { return Json::parse(storeText()); }

  void writeStore(const Json& document) const {
    fs::create_directories(stateDir_);
    // The file is written with two-space indentation and then made owner-only, the same mode the
    // tool's own store is checked for in FullFlowAgainstTheStandInExtension.
    std::ofstream(storePath()) << document.dump(2);
    fs::permissions(storePath(), fs::perms::owner_read | fs::perms::owner_write);
  }

  std::vector<pid_t> extensionPids() const {
    std::vector<pid_t> pids;
    std::error_code error;
    // A missing state directory sets error and yields no entries, so the result is empty instead
    // of an exception.
    for (const auto& entry : fs::directory_iterator(stateDir_, error)) {
      if (entry.path().extension() != ".pid") continue;
      long pid = 0;
      // A pid file that does not start with a number is skipped.
      if (std::ifstream(entry.path()) >> pid) pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
  }

  // Extension processes that are still running, wherever their pid files
  // are: as subreaper this process inherits every one the tool starts.
  static std::set<pid_t> liveExtensions() {
    std::set<pid_t> found;
    std::error_code error;
    const auto expected = fs::canonical(kExtensionPath, error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      // Only all-digit names under /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...; comm may hold blanks, so read after ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      long parent = 0;
      rest >> state >> parent;
      // Zombies have ended but are not yet reaped, so they do not count as running.
      if (parent != ::getpid() || state == 'Z') continue;
      // Both sides are resolved paths, so a kExtensionPath reached through a symbolic link still
      // matches.
      if (fs::read_symlink(entry.path() / "exe", error) == expected) found.insert(std::stoi(name));
    }
    return found;
  }

  // Waits for `pid` to end (and reaps it if it is ours); false if it is
  // still running when the safety limit passes.
  static bool waitForExit(pid_t pid, int limit) {
    const int fd = pidfdOpen(pid);
    // pidfd_open fails, among other cases, for a pid that no longer exists; that case is taken as
    // already ended.
    if (fd < 0) return true;  // already gone
    pollfd entry{fd, POLLIN, 0};
    // A pidfd becomes readable when its process exits, so a result of 1 means it ended within
    // limit.
    const bool ended = ::poll(&entry, 1, limit) == 1;
    if (ended) {
      // waitid with P_PIDFD reaps the process only if it is a child of this process; otherwise it
      // fails and nothing changes.
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
    }
    ::close(fd);
    return ended;
  }

  void stopExtensions() const {
    std::error_code error;
    const auto expected = fs::canonical(kExtensionPath, error);
    for (pid_t pid : extensionPids()) {
      const int fd = pidfdOpen(pid);
      if (fd < 0) continue;
      // Only a process that is still our extension; the pid may be reused.
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == expected) {
        // SIGTERM is sent first, and SIGKILL only if the process is still running after the limit.
        // The second wait reaps it after the kill.
        pidfdSignal(fd, SIGTERM);
        if (!waitForExit(pid, kLimitMs)) pidfdSignal(fd, SIGKILL);
        waitForExit(pid, kLimitMs);
      }
      ::close(fd);
    }
  }

  std::string root_;
  std::string stateDir_;
};

// Every accepted answer is exactly one line on standard output and nothing on standard error,
// within the limit.
void expectAnswer(const Finished& got, int status, const std::string& line) {
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.out, line + "\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(Vpnctl, CommandLineErrorsAreUsageAnswers) {
  const std::string usage =
      "usage: halvik-vpnctl start --access-key <ss://...> [--id id] | stop | status | stats [--watch <ms>]";
  struct Case {
    Args args;
    std::string line;
  };
  const Case cases[] = {
      {{}, errorLine(usage)},
      {{""}, errorLine("unknown command: ")},
      {{"Status"}, errorLine("unknown command: Status")},
      {{"bogus", "--watch", "10"}, errorLine("unknown command: bogus")},
      {{"--watch", "stats"}, errorLine("unknown command: --watch")},
      {{"start"}, errorLine("missing --access-key")},
      {{"start", "--access-key"}, errorLine("missing --access-key")},
      {{"start", "--access-key", ""}, errorLine("missing --access-key")},
      {{"start", "--id", "x", "--access-key", "", "--access-key", "later"}, errorLine("missing --access-key")},
  };
  // Each case exits with status 2 and prints one error line. The last case shows that the first
  // --access-key value counts, so a later one does not fill in the empty one.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expectAnswer(run(c.args), 2, c.line);
  }
  // A word that is not UTF-8 cannot be written as JSON: no line, still 2.
  const auto notUtf8 = run({"\xff"});
  EXPECT_EQ(notUtf8.status, 2);
  EXPECT_EQ(notUtf8.out, "");
  // Usage errors leave the state directory uncreated.
  EXPECT_FALSE(fs::exists(stateDir_));
}

TEST_F(Vpnctl, FullFlowAgainstTheStandInExtension) {
  const std::string key = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@127.0.0.1:9/?outline=1";
  std::string everything;  // every byte the tool wrote
  auto step = [&](const Args& args) {
    auto got = run(args);
    everything += got.out + got.err;
    return got;
  };

  // activate records the extension as installed, which start needs.
  expectAnswer(step({"activate"}), 0, statusLine("activated"));

  const auto started = step({"start", "--access-key", key});
  EXPECT_EQ(started.status, 0);
  EXPECT_TRUE(started.out == statusLine("connecting") + "\n" || started.out == statusLine("connected") + "\n")
      << started.out;
  const auto pids = extensionPids();
  // One pid file means one extension process.
  ASSERT_EQ(pids.size(), 1u);
  {
    // The key reaches the extension through a pipe, not its command line.
    std::ifstream cmdline("/proc/" + std::to_string(pids[0]) + "/cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    EXPECT_NE(text.str().find("--socket"), std::string::npos);
    EXPECT_EQ(text.str().find("Y2hhY2hh"), std::string::npos);
  }

  expectAnswer(step({"status"}), 0, statusLine("connected"));
  // The stand-in carries no packets.
  expectAnswer(step({"stats"}), 0, trafficLine(0, 0));

  {
    auto watch = spawn({"stats", "--watch", "50"});
    // With --watch 50 a sample comes every 50 ms; three are read while the process keeps running.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(watch->readLine(kLimitMs), trafficLine(0, 0)) << "sample " << i;
    watch->signal(SIGTERM);
    const auto ended = watch->finish(kLimitMs);
    // Ended by SIGTERM, not by an exit, so finish reports 128 + 15 = 143.
    EXPECT_EQ(ended.status, 128 + SIGTERM);
    EXPECT_EQ(ended.err, "");
    everything += ended.out + ended.err;
  }

  const auto diagnostics = step({"diagnostics"});
  EXPECT_EQ(diagnostics.status, 0);
  EXPECT_EQ(diagnostics.err, "");
  EXPECT_NE(diagnostics.out.find("status: connected\n"), std::string::npos) << diagnostics.out;
  EXPECT_NE(diagnostics.out.find("tunnel id: halvik-tessel\n"), std::string::npos) << diagnostics.out;
  EXPECT_NE(diagnostics.out.find("transport: ss (access key withheld)"), std::string::npos) << diagnostics.out;
  EXPECT_EQ(diagnostics.out.back(), '\n');

  // The socket is gone before the stop is acknowledged.
  expectAnswer(step({"stop"}), 0, statusLine("disconnected"));
  // As subreaper, this process inherits the extension, so waitForExit also reaps it.
  EXPECT_TRUE(waitForExit(pids[0], kLimitMs));
  expectAnswer(step({"status"}), 0, statusLine("disconnected"));
  // stats on a stopped tunnel exits with status 1, while status still answers with 0.
  expectAnswer(step({"stats"}), 1, errorLine("The VPN session is not connected (NEVPNErrorDomain 3)"));

  EXPECT_EQ(everything.find("Y2hhY2hh"), std::string::npos) << "the access key was printed";

  // The store holds the key: owner-only, in an owner-only directory.
  EXPECT_EQ(fs::status(stateDir_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(storePath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& file : fs::directory_iterator(stateDir_)) {
    const std::string name = file.path().filename();
    // rfind(prefix, 0) is a prefix test, so npos means the name does not start with
    // "preferences.json.".
    EXPECT_EQ(name.rfind("preferences.json.", 0), std::string::npos) << "temporary file left: " << name;
  }
  const Json saved = store();
  ASSERT_EQ(saved["configurations"].size(), 1u);
  Json entry = saved["configurations"][0];
  // The identifier is chosen by the tool, so it is removed before the rest is compared.
  entry.erase("identifier");
  EXPECT_EQ(entry, startedEntry("halvik-tessel", key));
}

TEST_F(Vpnctl, StartRewritesOnlyTheFirstHalvikConfiguration) {
  Json seeded = installedStore();
  auto& list = seeded["configurations"];
  list.push_back({{"identifier", "a1"},
                  {"localizedDescription", "Other tunnel"},
                  {"enabled", true},
                  {"onDemandEnabled", true},
                  {"protocol",
                   {{"type", "tunnelProvider"},
                    {"serverAddress", "other"},
                    {"providerBundleIdentifier", "com.other.macos.PacketTunnel"},
                    {"providerConfiguration", {{"k", "v"}}}}}});
  list.push_back({{"identifier", "a2"},
                  {"localizedDescription", "IKE"},
                  {"enabled", true},
                  {"protocol", {{"type", "ikev2"}, {"serverAddress", "vpn.example"}, {"remoteIdentifier", "r"}}}});
  // An entry without any protocol must also come through untouched.
  list.push_back({{"identifier", "a3"}, {"localizedDescription", "no protocol"}});
  // There are two configurations for this extension. Only a4, the first, is rewritten; a5 keeps
  // its old values.
  list.push_back(halvikEntry("a4", "first", true));
  list.push_back(halvikEntry("a5", "second", true));
  writeStore(seeded);

  auto expectRewritten = [&](const std::string& tunnelId, const std::string& transport) {
    const Json now = store();
    ASSERT_EQ(now["configurations"].size(), 5u);
    // Index 3 is a4. Every other entry, including a5 at index 4, must equal what was seeded.
    for (int i : {0, 1, 2, 4}) EXPECT_EQ(now["configurations"][i], seeded["configurations"][i]) << i;
    Json want = startedEntry(tunnelId, transport);
    // The rewrite keeps the existing identifier a4 instead of adding a new entry.
    want["identifier"] = "a4";
    EXPECT_EQ(now["configurations"][3], want);
  };

  const auto first = run({"start", "--id", "custom", "--access-key", "ss://new"});
  EXPECT_EQ(first.status, 0) << first.out;
  expectRewritten("custom", "ss://new");
  expectAnswer(run({"status"}), 0, statusLine("connected"));

  // "--id" is taken as the key; "--id" then has no value of its own.
  const auto second = run({"start", "--access-key", "--id"});
  EXPECT_EQ(second.status, 0) << second.out;
  // Without an --id value, the tunnel id is halvik-tessel, as in the full flow.
  expectRewritten("halvik-tessel", "--id");
  // An empty --id is written as given.
  EXPECT_EQ(run({"start", "--access-key", "k", "--id", ""}).status, 0);
  expectRewritten("", "k");
}

TEST_F(Vpnctl, WithoutAConfigurationStatusAndStopCreateNothing) {
  // With no store, both commands answer "invalid", status value 0 in StatusValuesAsText, and exit
  // with 0.
  expectAnswer(run({"status"}), 0, statusLine("invalid"));
  expectAnswer(run({"stop"}), 0, statusLine("invalid"));
  EXPECT_FALSE(fs::exists(storePath()));
}

TEST_F(Vpnctl, StopLeavesTheStoredConfigurationAlone) {
  Json seeded = installedStore();
  seeded["configurations"].push_back(halvikEntry("b1", "t", true));
  writeStore(seeded);
  const std::string before = storeText();
  expectAnswer(run({"stop"}), 0, statusLine("disconnected"));
  // The comparison is byte for byte, so stop must not even reformat the file.
  EXPECT_EQ(storeText(), before);
}

TEST_F(Vpnctl, StartNeedsTheExtensionActivated) {
  expectAnswer(run({"start", "--access-key", "ss://k"}), 1,
               errorLine("The packet-tunnel extension " + kBundleId + " is not installed (NEVPNErrorDomain 3)"));
  // A refused start launches no extension.
  EXPECT_TRUE(extensionPids().empty());
}

TEST_F(Vpnctl, DamagedStoreIsReportedAndLeftAsItIs) {
  fs::create_directories(stateDir_);
  // Truncated JSON must be reported, and neither replaced nor repaired.
  std::ofstream(storePath()) << "{\"configurations\": [ half a document";
  const std::string before = storeText();
  const std::string line =
      errorLine("The VPN configuration store could not be used: " + storePath() + " is damaged (NEVPNErrorDomain 5)");
  expectAnswer(run({"start", "--access-key", "k"}), 1, line);
  expectAnswer(run({"status"}), 1, line);
  EXPECT_EQ(storeText(), before);
}

TEST_F(Vpnctl, ConcurrentStartsLaunchOneTunnel) {
  writeStore(installedStore());
  // The first start saves the configuration; the racing ones then share it.
  ASSERT_EQ(run({"start", "--access-key", "k"}).status, 0);
  expectAnswer(run({"stop"}), 0, statusLine("disconnected"));
  auto a = spawn({"start", "--access-key", "k"});
  auto b = spawn({"start", "--access-key", "k"});
  // Both spawned starts run at once against the saved configuration, and each must succeed.
  EXPECT_EQ(a->finish(kLimitMs).status, 0);
  EXPECT_EQ(b->finish(kLimitMs).status, 0);
  // One pid file remains after both have finished.
  EXPECT_EQ(extensionPids().size(), 1u);
  expectAnswer(run({"status"}), 0, statusLine("connected"));
}

TEST_F(Vpnctl, RacingFirstStartsMakeOneConfigurationAndOneTunnel) {
  // A race needs luck to show; a few fresh stores make a lost one likely.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A new state directory each round means the racing starts begin with no store at all.
    stateDir_ = root_ + "/race" + std::to_string(round);
    expectAnswer(run({"activate"}), 0, statusLine("activated"));
    std::vector<std::unique_ptr<ToolProcess>> starts;
    // All four are spawned before any is awaited, so they overlap.
    for (int i = 0; i < 4; ++i) starts.push_back(spawn({"start", "--access-key", "ss://k"}));
    for (auto& start : starts) {
      const auto got = start->finish(kLimitMs);
      EXPECT_EQ(got.status, 0) << got.out;
      EXPECT_EQ(got.out, statusLine("connected") + "\n");
    }
    // All four succeeded, yet the store holds one configuration.
    EXPECT_EQ(store()["configurations"].size(), 1u) << storeText();
    const auto pids = extensionPids();
    ASSERT_EQ(pids.size(), 1u);
    // liveExtensions also sees extensions whose pid file was overwritten, so no second tunnel can
    // run unnoticed.
    EXPECT_EQ(liveExtensions(), std::set<pid_t>{pids[0]});

    // The one stop reaches the one tunnel: nothing is left running.
    expectAnswer(run({"stop"}), 0, statusLine("disconnected"));
    EXPECT_TRUE(waitForExit(pids[0], kLimitMs));
    EXPECT_TRUE(liveExtensions().empty());
  }
}

TEST_F(Vpnctl, ASecondStartWithNewSettingsRestartsTheTunnel) {
  writeStore(installedStore());
  auto diagnostics = [&] {
    const auto got = run({"diagnostics"});
    EXPECT_EQ(got.status, 0);
    return got.out;
  };
  expectAnswer(run({"start", "--id", "one", "--access-key", "ss://first"}), 0, statusLine("connected"));
  const auto first = extensionPids();
  ASSERT_EQ(first.size(), 1u);

  // The same settings again: the running tunnel is left alone.
  expectAnswer(run({"start", "--id", "one", "--access-key", "ss://first"}), 0, statusLine("connected"));
  // The same pid means the running extension was left alone.
  EXPECT_EQ(extensionPids(), first);

  // Another key, same id: the diagnostics cannot show the key, but the
  // tunnel must run with it, so it is a new extension.
  expectAnswer(run({"start", "--id", "one", "--access-key", "ss://second"}), 0, statusLine("connected"));
  const auto second = extensionPids();
  ASSERT_EQ(second.size(), 1u);
  // A new pid, and the old process ends, so the new key took over the tunnel.
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(waitForExit(first[0], kLimitMs));
  EXPECT_NE(diagnostics().find("tunnel id: one\n"), std::string::npos);

  expectAnswer(run({"start", "--id", "two", "--access-key", "ss://second"}), 0, statusLine("connected"));
  const auto third = extensionPids();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_NE(third[0], second[0]);
  EXPECT_TRUE(waitForExit(second[0], kLimitMs));
  EXPECT_NE(diagnostics().find("tunnel id: two\n"), std::string::npos);
  // Only the third extension remains among the processes this one inherited.
  EXPECT_EQ(liveExtensions(), std::set<pid_t>{third[0]});
}

TEST_F(Vpnctl, RacingStartsWithDifferentSettingsLeaveTheSavedOnesRunning) {
  expectAnswer(run({"activate"}), 0, statusLine("activated"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<ToolProcess>> starts;
    for (int i = 0; i < 4; ++i) {
      const std::string n = std::to_string(round) + "-" + std::to_string(i);
      starts.push_back(spawn({"start", "--id", "id" + n, "--access-key", "ss://key" + n}));
    }
    for (auto& start : starts) EXPECT_EQ(start->finish(kLimitMs).status, 0);

    const Json saved = store();
    // Whichever start saved last, there is one configuration, and the running tunnel must report
    // its id.
    ASSERT_EQ(saved["configurations"].size(), 1u) << saved.dump();
    const std::string id = saved["configurations"][0]["protocol"]["providerConfiguration"]["id"];
    const auto diagnostics = run({"diagnostics"});
    EXPECT_NE(diagnostics.out.find("tunnel id: " + id + "\n"), std::string::npos) << diagnostics.out;
    // Replaced extensions end; one is left, the one the pid file names.
    const auto pids = extensionPids();
    ASSERT_EQ(pids.size(), 1u);
    // Extensions replaced during the race may still be shutting down, so each is waited for before
    // the final check.
    for (pid_t pid : liveExtensions()) {
      if (pid != pids[0]) {
        EXPECT_TRUE(waitForExit(pid, kLimitMs)) << pid;
      }
    }
    EXPECT_EQ(liveExtensions(), std::set<pid_t>{pids[0]});
  }
}

TEST_F(Vpnctl, TheExtensionInheritsNoStrayDescriptor) {
  writeStore(installedStore());
  // Without close-on-exec, as a careless front end leaves its pipes: the
  // tool inherits both ends.
  int leaked[2];
  // pipe() without O_CLOEXEC: posix_spawn in runProgram passes both ends to the tool, which passes
  // them on unless it closes them.
  ASSERT_EQ(::pipe(leaked), 0);
  const auto started = run({"start", "--access-key", "ss://k"});
  ::close(leaked[1]);
  EXPECT_EQ(started.status, 0) << started.out;
  // The tool has ended; if the extension held the write end, no end of
  // file would come.
  pollfd entry{leaked[0], POLLIN, 0};
  EXPECT_EQ(::poll(&entry, 1, kLimitMs), 1);
  char byte = 0;
  // A read of 0 bytes is end of file: no process holds the write end any more.
  EXPECT_EQ(::read(leaked[0], &byte, 1), 0);
  ::close(leaked[0]);

  const auto pids = extensionPids();
  ASSERT_EQ(pids.size(), 1u);
  std::map<int, std::string> fds;
  auto readTable = [&] {
    fds.clear();
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pids[0]) + "/fd", error)) {
      // Maps each descriptor number to its /proc link text, such as "pipe:[...]", "socket:[...]"
      // or a path.
      fds[std::stoi(fd.path().filename())] = fs::read_symlink(fd.path(), error).string();
    }
  };
  // The tool's control connection may still be open on the extension's
  // side for a moment after the tool has ended: wait for it to go.
  auto connectionOpen = [&] {
    // Only sockets numbered 5 or above count, because descriptor 3 is the extension's own
    // listening socket and stays open.
    return std::any_of(fds.begin(), fds.end(),
                       [](const auto& e) { return e.first >= 5 && e.second.rfind("socket:", 0) == 0; });
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  for (readTable(); connectionOpen() && std::chrono::steady_clock::now() < giveUp; readTable()) {
    // A pollfd with fd -1 is ignored, so poll only sleeps 10 ms between rereads of the table.
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 10);
  }
  // What it is given: the configuration pipe, /dev/null twice, the
  // control socket and the state directory; beyond that only what it
  // made itself (its signal and directory watchers).
  ASSERT_GE(fds.size(), 5u);
  EXPECT_EQ(fds[0].rfind("pipe:", 0), 0u) << fds[0];
  EXPECT_EQ(fds[1], "/dev/null");
  EXPECT_EQ(fds[2], "/dev/null");
  EXPECT_EQ(fds[3].rfind("socket:", 0), 0u) << fds[3];
  EXPECT_EQ(fds[4], fs::canonical(stateDir_).string());
  for (const auto& [fd, target] : fds) {
    if (fd >= 5) {
      // Anything numbered 5 or above must be an anonymous inode; a pipe, socket or file there
      // fails this check.
      EXPECT_EQ(target.rfind("anon_inode:", 0), 0u) << fd << " -> " << target;
    }
  }
}

TEST_F(Vpnctl, TheStateDirectoryIsTightenedOrRefused) {
  fs::create_directories(stateDir_);
  fs::permissions(stateDir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  expectAnswer(run({"status"}), 0, statusLine("invalid"));
  // After one run the mode is 0700, so the tool narrowed it instead of refusing.
  EXPECT_EQ(fs::status(stateDir_).permissions() & fs::perms::all, fs::perms::owner_all);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the directory to another user needs root";
  // Changing ownership needs root, hence the skip above. With another owner, every command must be
  // refused and no store created.
  ASSERT_EQ(::chown(stateDir_.c_str(), 65534, 65534), 0);
  const std::string refused = errorLine("The VPN configuration store could not be used: " + stateDir_ +
                                        " belongs to another user (NEVPNErrorDomain 5)");
  expectAnswer(run({"status"}), 1, refused);
  expectAnswer(run({"activate"}), 1, refused);
  expectAnswer(run({"start", "--access-key", "ss://k"}), 1, refused);
  EXPECT_FALSE(fs::exists(storePath()));
}

TEST_F(Vpnctl, SymbolicLinksInTheStateDirectoryAreNotFollowed) {
  Json seeded = installedStore();
  seeded["configurations"].push_back(halvikEntry("c1", "t", false));
  // c1 is enabled, so status and stop look for its tunnel.
  seeded["configurations"][0]["enabled"] = true;
  writeStore(seeded);

  // A listener elsewhere that a followed link would reach.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string elsewhere = root_ + "/elsewhere.sock";
  // This guarantees the path and its NUL fit in sun_path before memcpy copies size + 1 bytes.
  ASSERT_LT(elsewhere.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, elsewhere.c_str(), elsewhere.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // The link stands in the place of c1's tunnel socket; connectTo opens it with O_NOFOLLOW and
  // finds no socket there.
  fs::create_symlink(elsewhere, stateDir_ + "/tunnel-c1.sock");
  // A link in the socket's place reads as no running tunnel, which is disconnected rather than an
  // error.
  expectAnswer(run({"status"}), 0, statusLine("disconnected"));
  expectAnswer(run({"stop"}), 0, statusLine("disconnected"));
  expectAnswer(run({"diagnostics"}), 1, errorLine("The VPN session is not connected (NEVPNErrorDomain 3)"));
  // On the non-blocking listener, accept4 fails with EAGAIN when no client ever connected.
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a link was followed";
  ::close(listener);

  // Dangling links where the lock files go: opening them through the
  // link would create the planted file.
  const std::string planted = root_ + "/planted";
  for (const std::string lock : {"preferences.lock", "tunnel-c1.lock"}) {
    SCOPED_TRACE(lock);
    fs::remove(stateDir_ + "/" + lock);
    // The link points at a file that does not exist, so any create-mode open through it would make
    // planted.
    fs::create_symlink(planted, stateDir_ + "/" + lock);
    const auto got = run({"start", "--access-key", "ss://k"});
    EXPECT_EQ(got.status, 1);
    // This text is strerror(ELOOP), which an open with O_NOFOLLOW gives on a symbolic link.
    EXPECT_NE(got.out.find(lock + ": Too many levels of symbolic links"), std::string::npos) << got.out;
    EXPECT_FALSE(fs::exists(planted));
    // Removed again, so the next case starts with only its own link.
    fs::remove(stateDir_ + "/" + lock);
  }
  EXPECT_TRUE(extensionPids().empty());
}

TEST_F(Vpnctl, ALongStateDirectoryWorks) {
  // Far beyond the 108 bytes a Unix socket address can hold.
  stateDir_ = root_ + "/" + std::string(120, 'd') + "/" + std::string(120, 'e');
  // SetUp only sets the path, so activate creates the whole directory chain.
  expectAnswer(run({"activate"}), 0, statusLine("activated"));
  expectAnswer(run({"start", "--access-key", "ss://k"}), 0, statusLine("connected"));
  expectAnswer(run({"status"}), 0, statusLine("connected"));
  expectAnswer(run({"stats"}), 0, trafficLine(0, 0));
  const auto diagnostics = run({"diagnostics"});
  EXPECT_EQ(diagnostics.status, 0);
  EXPECT_NE(diagnostics.out.find("status: connected\n"), std::string::npos) << diagnostics.out;
  const auto pids = extensionPids();
  ASSERT_EQ(pids.size(), 1u);
  expectAnswer(run({"stop"}), 0, statusLine("disconnected"));
  EXPECT_TRUE(waitForExit(pids[0], kLimitMs));
  expectAnswer(run({"status"}), 0, statusLine("disconnected"));
}

TEST_F(Vpnctl, ADeadTunnelIsReportedAndCanBeStartedAgain) {
  writeStore(installedStore());
  ASSERT_EQ(run({"start", "--access-key", "k"}).status, 0);
  const auto pids = extensionPids();
  ASSERT_EQ(pids.size(), 1u);
  // Killed outright, it leaves its socket file and pid file behind.
  const int fd = pidfdOpen(pids[0]);
  ASSERT_GE(fd, 0);
  pidfdSignal(fd, SIGKILL);
  ::close(fd);
  // As subreaper, this process is the parent of the extension, so waitForExit reaps it here.
  ASSERT_TRUE(waitForExit(pids[0], kLimitMs));

  // Nobody listens on the leftover socket file, so the connect fails and status reads
  // disconnected.
  expectAnswer(run({"status"}), 0, statusLine("disconnected"));
  expectAnswer(run({"diagnostics"}), 1, errorLine("The VPN session is not connected (NEVPNErrorDomain 3)"));
  const auto restarted = run({"start", "--access-key", "k"});
  // The leftover socket name is replaced, because listenAt unlinks any existing name before
  // binding.
  EXPECT_EQ(restarted.status, 0) << restarted.out;
  expectAnswer(run({"status"}), 0, statusLine("connected"));
}

TEST_F(Vpnctl, PlatformErrorsBecomeErrorAnswers) {
  struct Case {
    Args args;
    std::string operation;
  };
  const Case cases[] = {
      {{"status"}, "loadAllFromPreferences"},
      {{"stop"}, "loadAllFromPreferences"},
      {{"start", "--access-key", "k"}, "loadAllFromPreferences"},
      {{"start", "--access-key", "k"}, "saveToPreferences"},
      {{"start", "--access-key", "k"}, "loadFromPreferences"},
      {{"start", "--access-key", "k"}, "startTunnel"},
      {{"stats"}, "loadAllFromPreferences"},
      {{"stats"}, "sendProviderMessage"},
      {{"stats", "--watch", "20"}, "loadAllFromPreferences"},
      {{"stats", "--watch"}, "sendProviderMessage"},
      {{"diagnostics"}, "loadAllFromPreferences"},
      {{"diagnostics"}, "sendProviderMessage"},
      {{"activate"}, "activation"},
  };
  writeStore(installedStore());
  // Codes run -3, 97, 197 and so on, so every case's expected line differs from every other's.
  std::int64_t code = -3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " in " + testing::PrintToString(c.args));
    // Non-ASCII quotation marks check that the description reaches the output unchanged.
    const std::string description = "injected “" + c.operation + "” failure";
    const Json faults = {{c.operation, platformError("Test.Domain", code, description)}};
    // For the first case the line reads "injected “loadAllFromPreferences” failure (Test.Domain
    // -3)".
    expectAnswer(run(c.args, faults), 1, errorLine(description + " (Test.Domain " + std::to_string(code) + ")"));
    code += 100;
  }
  // No case launched an extension, the startTunnel case included.
  EXPECT_TRUE(extensionPids().empty());
}

TEST_F(Vpnctl, OnlyTunnelSessionsCanStartOrCarryMessages) {
  writeStore(installedStore());
  // This fault hands the tool a plain VPN connection instead of a tunnel session.
  const Json plain = {{"connection", "vpnConnection"}};
  for (const Args& args :
       {Args{"start", "--access-key", "k"}, Args{"stats"}, Args{"stats", "--watch", "5"}, Args{"diagnostics"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    expectAnswer(run(args, plain), 1, kNotASessionLine);
  }
  // status and stop work on any kind of connection.
  expectAnswer(run({"status"}, plain), 0, statusLine("disconnected"));
  expectAnswer(run({"stop"}, plain), 0, statusLine("disconnected"));
}

TEST_F(Vpnctl, StatusValuesAsText) {
  // Values 0 to 5 map to names; 6 and anything outside that range, negative or large, read as
  // unknown.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "invalid"},       {1, "disconnected"}, {2, "connecting"}, {3, "connected"},  {4, "reasserting"},
      {5, "disconnecting"}, {6, "unknown"},      {-1, "unknown"},   {1000, "unknown"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    expectAnswer(run({"status"}, {{"status", value}}), 0, statusLine(text));
    // stop reports the status too, so it goes through the same mapping.
    expectAnswer(run({"stop"}, {{"status", value}}), 0, statusLine(text));
  }
}

TEST_F(Vpnctl, StatsReadsRepliesLeniently) {
  struct Case {
    Json reply;
    std::uint64_t in;
    std::uint64_t out;
  };
  // A missing reply, a non-object or text the tool cannot parse all read as zero traffic. Each
  // field is taken on its own: a string "2048" or an object reads as 0 while the other field still
  // counts, 7.9 is cut to 7, and UINT64_MAX is kept whole.
  const Case cases[] = {
      {{{"missing", true}}, 0, 0},
      {{{"text", "{}"}}, 0, 0},
      {{{"text", "[1,2]"}}, 0, 0},
      {{{"text", "plain text"}}, 0, 0},
      {{{"hex", "fffe"}}, 0, 0},
      {{{"text", R"({"bytesIn":1024,"bytesOut":"2048"})"}}, 1024, 0},
      {{{"text", R"({"bytesIn":{"n":1},"bytesOut":2048,"more":null})"}}, 0, 2048},
      {{{"text", R"({"bytesIn":18446744073709551615,"bytesOut":7.9})"}}, UINT64_MAX, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    expectAnswer(run({"stats"}, {{"replies", {{"getTrafficStats", c.reply}}}}), 0, trafficLine(c.in, c.out));
  }
}

TEST_F(Vpnctl, DiagnosticsPrintsTextUnchangedOrIsUnavailable) {
  struct Case {
    Json reply;
    int status;
    std::string out;
  };
  const std::string unavailable = errorLine("Tunnel diagnostics unavailable") + "\n";
  // Accepted text is printed as it is, followed by one line feed, so an empty text gives "\n"
  // alone. A missing reply or a rejected one gives the unavailable line with status 1.
  const Case cases[] = {
      {{{"text", "line one\nline two"}}, 0, "line one\nline two\n"},
      {{{"text", ""}}, 0, "\n"},
      {{{"text", "岚桥 {\"not\": \"json\"}"}}, 0, "岚桥 {\"not\": \"json\"}\n"},
      {{{"hex", "00"}}, 0, std::string("\0\n", 2)},
      {{{"missing", true}}, 1, unavailable},
      {{{"hex", "e5b2"}}, 1, unavailable},
      {{{"hex", "ff"}}, 1, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    const auto got = run({"diagnostics"}, {{"replies", {{"getTunnelDiagnostics", c.reply}}}});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
  }
}

TEST_F(Vpnctl, ActivationOutcomes) {
  // With approval required, activation fails with status 1 and nothing is written to the store.
  expectAnswer(run({"activate"}, nullptr, {"HALVIK_VPNCTL_REQUIRE_APPROVAL=1"}), 1,
               errorLine("请在“系统设置 → 隐私与安全”中允许岚桥网络扩展，然后重新连接 (HalvikVpnCtl 401)"));
  EXPECT_FALSE(fs::exists(storePath()));

  expectAnswer(run({"activate"}), 0, statusLine("activated"));
  EXPECT_TRUE(store()["systemExtensions"].contains(kBundleId));
  // Installed already: the system asks about replacing, the tool says
  // replace (anything else fails the request) and waits for the finish.
  expectAnswer(run({"activate"}), 0, statusLine("activated"));
  // willCompleteAfterReboot still counts as activated.
  expectAnswer(run({"activate"}, {{"activationResult", "willCompleteAfterReboot"}}), 0, statusLine("activated"));
}

TEST_F(Vpnctl, WatchdogAnswersWhenACompletionNeverArrives) {
  writeStore(installedStore());
  const Json never = {{"completion", "never"}};
  struct Case {
    Args args;
    Json faults;
  };
  const Case cases[] = {
      {{"status"}, {{"loadAllFromPreferences", never}}},
      {{"stop"}, {{"loadAllFromPreferences", never}}},
      {{"start", "--access-key", "k"}, {{"saveToPreferences", never}}},
      {{"start", "--access-key", "k"}, {{"loadFromPreferences", never}}},
      {{"stats"}, {{"replies", {{"getTrafficStats", {{"text", "{}"}, {"completion", "never"}}}}}}},
      {{"diagnostics"}, {{"replies", {{"getTunnelDiagnostics", {{"text", "x"}, {"completion", "never"}}}}}}},
      // Not watch mode: "--watch" only counts after "stats".
      {{"diagnostics", "--watch"}, {{"loadAllFromPreferences", never}}},
      {{"activate"}, {{"activation", never}}},
  };
  // Each case holds back one completion the command waits on, so the watchdog line is the only
  // answer, with status 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.faults.dump());
    Json faults = c.faults;
    faults["timeScale"] = 0.001;  // the 55 s watchdog fires after 55 ms
    expectAnswer(run(c.args, faults), 1, kWatchdogLine);
  }
}

TEST_F(Vpnctl, LateReplyAndWatchdogNeverBothAnswer) {
  // The reply is due when the watchdog fires; whichever wins, it is the
  // only answer.
  for (int i = 0; i < 10; ++i) {
    for (const char* command : {"diagnostics", "stats"}) {
      SCOPED_TRACE(command);
      // delayMs 55000 scaled by 0.001 is 55 ms, the same moment at which the scaled 55 s watchdog
      // fires.
      const Json faults = {{"timeScale", 0.001},
                           {"replies",
                            {{"getTunnelDiagnostics", {{"text", "text"}, {"delayMs", 55000}}},
                             {"getTrafficStats", {{"text", "{}"}, {"delayMs", 55000}}}}}};
      const auto got = run({command}, faults);
      const std::string answer = std::string(command) == "stats" ? trafficLine(0, 0) : "text";
      // Either outcome passes, as long as exactly one answer line is written.
      if (got.status == 0) {
        EXPECT_EQ(got.out, answer + "\n");
      } else {
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, kWatchdogLine + "\n");
      }
      EXPECT_EQ(got.err, "");
    }
  }
}

TEST_F(Vpnctl, WatchModeSamplesUntilKilledWithoutWatchdog) {
  {
    // An interval of 100 s scaled to 100 ms: several ticks outlast the
    // scaled 55 ms watchdog, which watch mode must not arm.
    const Json faults = {{"timeScale", 0.001},
                         {"replies", {{"getTrafficStats", {{"text", R"({"bytesIn":1,"bytesOut":2})"}}}}}};
    auto watch = spawn({"stats", "--watch", "100000"}, faults);
    // The first sample comes at once and the rest follow 100 ms apart, so four samples take about
    // 300 ms, far past the 55 ms watchdog.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(watch->readLine(kLimitMs), trafficLine(1, 2)) << "sample " << i;
    watch->signal(SIGTERM);
    const auto ended = watch->finish(kLimitMs);
    EXPECT_EQ(ended.status, 128 + SIGTERM);
    EXPECT_EQ(ended.err, "");
    // Whatever was written before the signal is whole samples too.
    std::istringstream rest(ended.out);
    // A sample cut short by the signal would fail this line comparison.
    for (std::string line; std::getline(rest, line);) EXPECT_EQ(line, trafficLine(1, 2));
  }
  {
    // A ten-minute interval in real time: the first sample still comes at once.
    auto watch = spawn({"stats", "--watch", "+600000"}, {{"replies", {{"getTrafficStats", {{"text", "{}"}}}}}});
    EXPECT_EQ(watch->readLine(kLimitMs), trafficLine(0, 0));
    watch->signal(SIGTERM);
    EXPECT_EQ(watch->finish(kLimitMs).status, 128 + SIGTERM);
  }
}

TEST_F(Vpnctl, WatchModeEndsWhenASendIsRefused) {
  Json faults = {{"replies", {{"getTrafficStats", {{"text", R"({"bytesOut":3})"}}}}}};
  faults["sendProviderMessage"] = platformError("NEVPNErrorDomain", 3, "gone");
  // succeedFirst 2: the first two sends get the stats reply, and the third gets the error.
  faults["sendProviderMessage"]["succeedFirst"] = 2;
  // Watch mode ends on its own here once a send fails, so run is enough and spawn is not needed.
  const auto got = run({"stats", "--watch", "-5"}, faults);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            trafficLine(0, 3) + "\n" + trafficLine(0, 3) + "\n" + errorLine("gone (NEVPNErrorDomain 3)") + "\n");
  EXPECT_EQ(got.err, "");
}

}  // namespace
