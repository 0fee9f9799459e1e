// The poll loop against a scripted daemon node: key requests answered
// through the proxy session with a test key server, dumps stored with
// their retries on the virtual clock, the unload request, failures of the
// node, the stop and the search for the node.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "kovzul/inc/proxy.h"
#include "tests/kovzul/kovzul_fixture.h"
#include "tests/wex/wex_fixture.h"
#include "wex/paths.h"

namespace {

using namespace wextest;
using wex::options;

constexpr int kDrive = 5;

// Each test scripts the node and then runs wex::poll_pass. node_.polls holds poll results,
// node_.infos the records handed out one after another, and the failure counters say how many
// calls go wrong. What the daemon did is read from node_.answers, node_.codes, the drive's
// commands and the dump directory. Waits pass on a virtual clock, so half an hour of retries takes
// no real time.
class LoopTest : public WexTest {
 protected:
  void SetUp() override {
    WexTest::SetUp();
    options.use_compression = 0;
    message_ = kovzul_test::drive_message();
    // The drive hands out this page when the session asks for its message, so message_ is what the
    // key server should receive.
    node_.drive.pages[kovzul::kKeyManagerSubpage] = kovzul_test::mode_data(kovzul::kKeyManagerSubpage, message_);
  }

  ControlInfo key_request(uint32_t test = KEY_TEST_DRIVE) const {
    ControlInfo info{};
    info.key_pending = 1;
    info.request.key_inst = kDrive;
    // The test kind decides how the answer's result reads: an error number for KEY_TEST_DRIVE, a
    // count of servers for KEY_TEST_SERVER.
    info.request.key_test = test;
    // The serial number fills its whole field, A to Z over and over, with no terminator. An answer
    // that treated it as a string would not match.
    for (size_t i = 0; i < sizeof info.request.key_serial; ++i)
      info.request.key_serial[i] = static_cast<char>('A' + i % 26);
    return info;
  }
  // A key server on the loopback address, listed in etc/kovzul.conf.
  std::unique_ptr<keyserver::KeyServer> key_server(const std::vector<std::string>& steps) {
    // The server is started before the list is written, because its port is known only then. The
    // caller has to hold the returned pointer for as long as the server is needed.
    auto server = kovzul_test::start_key_server(steps);
    write_file(root_ / "etc/kovzul.conf", "k1 10 127.0.0.1:" + std::to_string(server->port()) + "\n");
    return server;
  }

  Bytes message_;
  // The record lasts from one poll_pass to the next. A pass clears the parts it has served, which
  // the tests check afterwards.
  ControlInfo info_{};
};

TEST_F(LoopTest, AKeyRequestIsCarriedToAServerAndAnswered) {
  // Two steps make two exchanges: the first reply carries a MODE SELECT for the drive, the second
  // ends the session. Hence the two requests and two drive commands below.
  auto server = key_server({"select 0x10 00", "final"});
  node_.infos = {key_request()};
  wex::poll_pass(info_);

  ASSERT_EQ(node_.answers.size(), 1u);
  const KeyManagerRequest& a = node_.answers[0];
  EXPECT_EQ(a.key_inst, kDrive);
  EXPECT_EQ(a.key_test, KEY_TEST_DRIVE);
  // Despite its name, RETRY goes with a session that succeeded; a failed one is answered with
  // KEY_ACTION_FAIL.
  EXPECT_EQ(a.key_action, KEY_ACTION_RETRY);
  EXPECT_EQ(a.key_result, 0u);
  EXPECT_EQ(std::memcmp(a.key_serial, key_request().request.key_serial, sizeof a.key_serial), 0);
  ASSERT_EQ(node_.drive.commands.size(), 2u) << "the drive's message and the server's MODE SELECT";
  for (const auto& c : node_.drive.commands) {
    // The instance from the request must reach each drive command, and the commands go through the
    // node's own descriptor.
    EXPECT_EQ(c.instance, uint32_t{kDrive});
    EXPECT_EQ(c.fd, kNodeFd);
  }
  ASSERT_EQ(server->requests().size(), 2u);
  // The first frame is the drive's message with five more bytes.
  EXPECT_EQ(server->requests()[0].frame.size(), 5 + message_.size());
  EXPECT_EQ(info_.key_pending, 0u);
  const KeyManagerRequest zero{};
  EXPECT_EQ(std::memcmp(&info_.request, &zero, sizeof zero), 0) << "the request part is cleared";
  EXPECT_DOUBLE_EQ(virtual_seconds(), 0.5) << "one pass, one pause";
}

TEST_F(LoopTest, AFailedSessionIsAnsweredWithItsResult) {
  node_.infos = {key_request()};  // no key-server list
  wex::poll_pass(info_);
  ASSERT_EQ(node_.answers.size(), 1u);
  EXPECT_EQ(node_.answers[0].key_action, KEY_ACTION_FAIL);
  // The result of a failed session is an errno value, here the one for a list that is missing.
  EXPECT_EQ(node_.answers[0].key_result, uint32_t{EADDRNOTAVAIL});

  options.tracing = 1;
  // A server without steps is enough, as this request only asks whether servers can be reached.
  auto server = key_server({});
  node_.infos = {key_request(KEY_TEST_SERVER)};
  wex::poll_pass(info_);
  // Answers pile up over the passes, so the second one is at index 1.
  ASSERT_EQ(node_.answers.size(), 2u);
  EXPECT_EQ(node_.answers[1].key_action, KEY_ACTION_RETRY);
  EXPECT_EQ(node_.answers[1].key_result, 1u) << "one server answered";
  EXPECT_EQ(node_.answers[1].key_test, KEY_TEST_SERVER);
  EXPECT_TRUE(logged("Debug:     Calling proxy_mgr (inst 5)..."));
}

TEST_F(LoopTest, AnAnswerTheDriverRefusesIsTried30Times) {
  // 100 refusals outlast the 30 tries, so it is the count that ends them.
  node_.answer_failures = 100;
  node_.infos = {key_request()};
  wex::poll_pass(info_);
  EXPECT_EQ(node_.count(IOC_GET_ZUL), 30u);
  EXPECT_TRUE(logged("Error:     IOC_GET_ZUL fail rc (-1) error (Invalid argument)"));
  EXPECT_TRUE(logged("Notice:    Retry for 30 times to get zul. Retry 30..."));
  // Thirty tries have 29 pauses of 0.1 seconds between them, and the pass ends with its usual 0.5:
  // 3.4 seconds in all. Sums of 0.1 are not exact, hence the tolerance.
  EXPECT_NEAR(virtual_seconds(), 29 * 0.1 + 0.5, 1e-9);
  EXPECT_EQ(info_.key_pending, 0u) << "dropped after 30 tries";
}

TEST_F(LoopTest, APostedDumpIsStoredAndItsPartCleared) {
  node_.dump = dump_bytes(4096);
  ControlInfo posted = posted_dump(4096, "SER9");
  posted.request.key_inst = 77;  // the request part is not the dump's to clear
  node_.infos = {posted};
  wex::poll_pass(info_);
  const std::vector<std::string> files = dump_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("Mirvane.SER9.", 0), 0u);
  EXPECT_EQ(read_file(dump_dir() / files[0]), std::string(node_.dump.begin(), node_.dump.end()));
  EXPECT_EQ(info_.dump_ready, 0u);
  EXPECT_EQ(info_.dump_size, 0u);
  EXPECT_EQ(info_.dump_serial[0], '\0');
  // Only the dump's fields were zeroed: key_pending was 0, so nothing served or cleared the
  // request.
  EXPECT_EQ(info_.request.key_inst, 77);
  EXPECT_EQ(node_.count(wex::kGetDumpCommand), 1u);
}

TEST_F(LoopTest, AFailedDumpIsTriedAgainEveryMinuteIntoTheSameFile) {
  node_.dump = dump_bytes(1000);
  node_.dump_failures = 2;
  const ControlInfo posted = posted_dump(1000);
  // The second record is the same posted dump with a key request added, as the driver would report
  // both at once.
  ControlInfo with_key = posted;
  with_key.key_pending = 1;
  with_key.request = key_request().request;
  // Posted at the first pass, still posted at each retry; a key request
  // comes during the first pause.
  node_.infos = {posted, with_key, posted};
  wex::poll_pass(info_);
  // Two scripted failures and the try that succeeds.
  EXPECT_EQ(node_.count(wex::kGetDumpCommand), 3u);
  EXPECT_EQ(dump_files().size(), 1u) << "one file for all tries";
  // Two waits of 60 seconds and the closing half second make 120.5.
  EXPECT_NEAR(virtual_seconds(), 2 * 60 + 0.5, 1e-9);
  EXPECT_TRUE(logged("Warning:   Retry for 30 times to get dump in each 60 seconds. Retry 2..."));
  ASSERT_EQ(node_.answers.size(), 1u) << "the key request did not wait for the dump";
  EXPECT_EQ(node_.answers[0].key_inst, kDrive);
  EXPECT_EQ(wex::space_warning, 0);
}

TEST_F(LoopTest, ADumpThatCannotBeStoredIsLeftAfter30Tries) {
  node_.dump_failures = 1000;
  const ControlInfo posted = posted_dump(1000);
  // The dump has to stay posted through all 30 tries, or the retries would end early, as the last
  // part of this test shows.
  node_.infos.assign(31, posted);
  wex::poll_pass(info_);
  EXPECT_EQ(node_.count(wex::kGetDumpCommand), 30u);
  // 29 waits of a minute and the closing half second: 1740.5 seconds.
  EXPECT_NEAR(virtual_seconds(), 29 * 60 + 0.5, 1e-9);
  EXPECT_TRUE(logged("Error:     get dump error (Input/output error)."));
  EXPECT_EQ(info_.dump_ready, 0u);
  // Giving up also resets the retry mark. Otherwise the next dump would be written under this
  // one's name.
  EXPECT_EQ(wex::space_warning, 0);

  // A dump the driver no longer posts is not tried again.
  node_.codes.clear();
  // The second record is empty: after the first wait the dump is gone, and no second fetch
  // follows.
  node_.infos = {posted, ControlInfo{}};
  wex::poll_pass(info_);
  EXPECT_EQ(node_.count(wex::kGetDumpCommand), 1u);
}

TEST_F(LoopTest, AStoredDumpIsFollowedByPruning) {
  options.dump_space_limit = 1;
  options.tracing = 1;
  // Serial number and time are both in the name, so this counts as an older dump of the drive that
  // posts the new one.
  write_file(dump_dir() / "Mirvane.SER9.2020-01-01-00:00:00.dump", std::string(10000, 'o'));
  node_.dump = dump_bytes(1000);
  node_.infos = {posted_dump(1000, "SER9")};
  wex::poll_pass(info_);
  EXPECT_FALSE(fs::exists(dump_dir() / "Mirvane.SER9.2020-01-01-00:00:00.dump")) << "the older dump of the drive";
  // The new dump stays although the limit is 1 kB, because the newest dump of a drive is never
  // pruned.
  EXPECT_EQ(dump_files().size(), 1u);
}

TEST_F(LoopTest, NodeFailuresAreLoggedAndTheLoopGoesOn) {
  // In this script a positive entry is a set of poll events, zero is a poll that reports nothing,
  // and a negative one is an error number.
  node_.polls = {0};
  wex::poll_pass(info_);
  EXPECT_TRUE(logged("Error:     poll returned zero."));
  // After a poll of zero the node is not asked for anything.
  EXPECT_TRUE(node_.codes.empty());

  node_.info_errno = EINVAL;
  info_ = posted_dump(10);  // what the record still holds
  node_.dump = dump_bytes(10);
  wex::poll_pass(info_);
  EXPECT_TRUE(logged("Error:     Can't get control info(Invalid argument)."));
  EXPECT_EQ(node_.count(wex::kGetDumpCommand), 1u) << "the record is used as it is";

  node_.polls = {-EINTR};
  node_.codes.clear();
  wex::poll_pass(info_);
  EXPECT_TRUE(node_.codes.empty()) << "an interrupted poll is polled again";
}

TEST_F(LoopTest, APollErrorStopsTheDaemon) {
  node_.polls = {-EIO};
  // The statement runs in a child process. Its changes to node_ and info_ are lost here, but the
  // log file keeps what it wrote.
  EXPECT_EXIT(wex::poll_pass(info_), testing::ExitedWithCode(255), "wex: poll error\\(Input/output error\\)\\.");
  EXPECT_TRUE(logged("Notice:    Stopping KOV wex daemon."));
}

TEST_F(LoopTest, TheUnloadRequestClosesTheNodeAndStops) {
  // Both events come together, so the posted record must be handled before the hang-up ends the
  // daemon.
  node_.polls = {POLLIN | POLLHUP};
  node_.infos = {posted_dump(100)};
  node_.dump = dump_bytes(100);
  EXPECT_EXIT(wex::poll_pass(info_), testing::ExitedWithCode(255), "");
  EXPECT_TRUE(logged("Notice:    Mirvane driver is unloading. Closing control node."));
  EXPECT_TRUE(logged("Notice:    Stopping KOV wex daemon."));
  EXPECT_EQ(dump_files().size(), 1u) << "what was posted is served first";
  // A hang-up alone stops it too. The first run used up its script only in the child, so polls is
  // set anew here.
  node_.polls = {POLLHUP};
  EXPECT_EXIT(wex::poll_pass(info_), testing::ExitedWithCode(255), "");
}

TEST_F(LoopTest, TheEnablesFollowTheSettings) {
  wex::send_enables();
  options.dumps_enabled = 0;
  options.zul_enabled = 0;
  wex::send_enables();
  // The first two codes come from the settings as set up, the last two after both were switched
  // off. The dump code is sent before the ZUL code each time.
  EXPECT_EQ(node_.codes, (std::vector<uint32_t>{IOC_DUMP_ENABLE, IOC_ZUL_ENABLE, IOC_DUMP_DISABLE, IOC_ZUL_DISABLE}));
}

// SIGTERM: dumps disabled, a posted dump stored once, the pid file gone.
TEST_F(LoopTest, TheStopStoresAPostedDumpOnceAndRemovesThePidFile) {
  const std::string pid_file = wex::root_path(wex::kPidFile);
  const auto stop = [&] {
    // The pid file is made inside the child, so finding it gone afterwards shows that the stop
    // removed it.
    options.pid_fd = open(pid_file.c_str(), O_WRONLY | O_CREAT, 0644);
    node_.dump = dump_bytes(100);
    node_.dump_failures = 0;
    node_.infos = {posted_dump(100)};
    wex::install_signal_handlers();
    raise(SIGTERM);
    wex::pause_ns(1);
    // Reached only if neither the signal nor the pause ended the process; status 3 cannot be
    // mistaken for the 0 of a proper stop.
    std::exit(3);  // not reached
  };
  // A requested stop exits with 0, unlike the 255 of a stop on an error or an unload.
  EXPECT_EXIT(stop(), testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_EQ(dump_files().size(), 1u);
  EXPECT_TRUE(logged("Notice:    KOV wex daemon stopped."));

  // A failing store is not tried again.
  const auto stop_failing = [&] {
    node_.dump_failures = 5;
    node_.infos = {posted_dump(100)};
    // Called directly, since the first part already covers the way from the signal to the stop.
    wex::on_terminate();
  };
  EXPECT_EXIT(stop_failing(), testing::ExitedWithCode(0), "ioctl: error trying to get drive dump");
}

// ---------------------------------------------------------------------------
// Finding the node.
// ---------------------------------------------------------------------------

class NodeSearchTest : public WexTest {
 protected:
  void SetUp() override {
    WexTest::SetUp();
    // Both places to search exist but are empty; each test adds the nodes it needs.
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "devices/pseudo@0");
  }
};

TEST_F(NodeSearchTest, TheNodeIsFoundInDevThenInTheDeviceTree) {
  write_file(root_ / "devices/pseudo@0/Mirvane@16382:kovdaemon", "");
  // kovcontrol lies beside kovdaemon in both places and must not be taken for it.
  write_file(root_ / "devices/pseudo@0/Mirvane@16383:kovcontrol", "");
  ASSERT_TRUE(wex::open_control_node());
  EXPECT_EQ(node_.opened, std::vector<std::string>{(root_ / "devices/pseudo@0/Mirvane@16382:kovdaemon").string()});
  write_file(root_ / "dev/kovcontrol", "");
  write_file(root_ / "dev/kovdaemon", "");
  // The first search stored the path it found in this setting, and a path that is set is opened
  // without a search. It has to be emptied to search again.
  options.control_node_file.clear();
  ASSERT_TRUE(wex::open_control_node());
  EXPECT_EQ(node_.opened.back(), (root_ / "dev/kovdaemon").string());
  EXPECT_TRUE(logged("Notice:    Found control node at " + (root_ / "dev/kovdaemon").string() + "."));
  EXPECT_EQ(options.control_node_file, (root_ / "dev/kovdaemon").string());
  // No such file exists, yet it is the path passed to open: a named node is not checked or
  // searched for.
  options.control_node_file = "/named/node";
  ASSERT_TRUE(wex::open_control_node());
  EXPECT_EQ(node_.opened.back(), "/named/node");
  EXPECT_EQ(options.node_fd, kNodeFd);
}

TEST_F(NodeSearchTest, WithoutTheNodeTheDaemonStopsOrKeepsTrying) {
  // A failed search is only reported to the caller; open_node_or_stop decides whether the daemon
  // ends.
  EXPECT_FALSE(wex::open_control_node());
  EXPECT_EXIT(wex::open_node_or_stop(), testing::ExitedWithCode(255),
              "wex: Can't open Mirvane control node \\(No such file or directory\\)\\.\nwex: Stopping KOV wex daemon\\.");

  options.persistent_open = 1;
  write_file(root_ / "dev/kovdaemon", "");
  // The node is present, but its first three opens fail. With 5 seconds after each, the fourth
  // succeeds at 15.
  node_.open_failures = 3;
  wex::open_node_or_stop();
  // The list holds only the open that succeeded.
  EXPECT_EQ(node_.opened.size(), 1u);
  EXPECT_DOUBLE_EQ(virtual_seconds(), 15) << "every 5 seconds";
  EXPECT_TRUE(logged("Notice:    Can't open Mirvane control node (No such file or directory)."));
  EXPECT_TRUE(logged("Notice:    Using persistent open, will retry open every 5 secs..."));
  const std::string text = log();
  // First and last occurrence are the same, so three failures gave one notice.
  EXPECT_EQ(text.find("Using persistent"), text.rfind("Using persistent")) << "said once";
}

}  // namespace
