// Test helper: runs the manager simulator (tools/manager-sim) as a child
// process on 127.0.0.1, both ports picked by the system, in a fresh
// temporary data folder, and writes that folder's files for a test.
//
//   simtest::SimProcess sim;
//   sim.data().AddAccount("alice@example.org", "secret", 1, "Alice");
//   ASSERT_TRUE(sim.Start()) << sim.error();      // or Start({"--stall-ms", "500"})
//   ... connect to sim.client_port() / sim.receive_port() ...
//   EXPECT_THAT(sim.data().ReceivedLines(), Contains("client usrl"));
//
// The logon "manager" with the pass phrase kManagerPassword exists from the
// start. The folder's layout is in tools/manager-sim/README.md; the
// simulator reads its files on every command, so a test may also change
// them while it runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

inline constexpr std::string_view kManagerPassword = "manager-secret";

// The files of one data folder.
class SimData {
 public:
  explicit SimData(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Logon pass phrase of a user id ("manager", "alice@example.org").
  void SetPassword(std::string_view user, std::string_view password);
  // A mailbox: its record (the usual keys for `type` and `name`, then
  // `extra_lines` such as "OrganisationData=..."), its pass phrase (none when
  // empty) and an empty message count.
  void AddAccount(std::string_view address, std::string_view password, int type,
                  std::string_view name = "", const std::vector<std::string>& extra_lines = {});
  // The record file's bytes exactly as given (for fetch tests).
  void WriteRecordBytes(std::string_view address, std::string_view bytes);
  // A key file beside the record (answers "ACI <address> kvk").
  void WriteKeyFile(std::string_view address, std::string_view bytes);
  std::string ReadRecord(std::string_view address) const;  // empty when none
  bool HasRecord(std::string_view address) const;
  void SetMailCount(std::string_view address, int64_t messages, int64_t bytes);
  void SetConfig(std::string_view key, std::string_view value);
  void SetServices(const std::vector<std::string>& lines);  // "Name=code,text"
  void AppendEvents(const std::vector<std::string>& lines);

  // Every line the simulator received, "client <line>" or "receive <line>",
  // the CRAM-MD5 answer shown as "<cram-md5 reply of USER>".
  std::vector<std::string> ReceivedLines() const;
  std::vector<std::string> EventLines() const;
  std::vector<std::string> ConfigLines() const;

 private:
  std::filesystem::path RecordFolder(std::string_view address) const;
  std::filesystem::path root_;
};

class SimProcess {
 public:
  // Makes the temporary data folder (with the manager logon); nothing runs
  // yet. The destructor stops the process and removes the folder.
  SimProcess();
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  SimData& data() { return data_; }

  // Starts manager-sim with --bind 127.0.0.1, both ports 0, and
  // `extra_args` (fault options, -n, -t, --demo) and waits up to 10 s for
  // its ports line. False, with error() set, when it did not come.
  bool Start(const std::vector<std::string>& extra_args = {});
  // SIGTERM and wait; safe to call when not running.
  void Stop();
  // True when the process has ended by itself (after -n or -t).
  bool Exited();

  uint16_t receive_port() const { return receive_port_; }
  uint16_t client_port() const { return client_port_; }
  const std::string& error() const { return error_; }
  // Lines the simulator printed after its ports line (the demo credentials).
  std::vector<std::string> ReadMoreOutput(int wait_ms = 2000);

 private:
  SimData data_;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string pending_;
  uint16_t receive_port_ = 0;
  uint16_t client_port_ = 0;
  std::string error_;
};

// Path of the built simulator.
std::string SimulatorPath();

}  // namespace simtest
