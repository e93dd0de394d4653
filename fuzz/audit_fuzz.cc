// The audit trail as the manager's page reads it: two files (their lines
// hold whatever was typed at the logon form) filtered, paged, written as
// CSV and table rows, and their chain checked.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frame/audit.h"
#include "fuzz_input.h"
#include "monitor/audit_view.h"

namespace {

// A folder for the chain's key, made once per process and removed at its
// end (the name in a plain array, which outlives every destructor).
char key_folder[] = "/tmp/audit-fuzz-XXXXXX";

const std::string& KeyFolder() {
  static const std::string folder = [] {
    if (mkdtemp(key_folder) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(key_folder, ignored);
    });
    return std::string(key_folder) + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t page = input.Selector();
  const std::string_view user = input.Piece();
  const std::string_view action = input.Piece();
  const std::string_view from = input.Piece();
  const std::vector<frame::AuditFile> files{{"audit.log.1", std::string(input.Piece())},
                                            {"audit.log", std::string(input.Rest())}};
  const auto filter = monitor::MakeAuditFilter(user, "", action, from, "");
  const auto lines = monitor::MatchingLines(files, filter.value_or(monitor::AuditFilter{}));
  const monitor::AuditPage shown = monitor::PageOf(lines, page % 4, 3);
  const frame::AuditChainCheck check = frame::CheckAuditChain(KeyFolder(), files);
  (void)monitor::AuditTableRows(shown.rows, check);
  (void)monitor::AuditCsv(lines);
  (void)monitor::ChainWords(check);
  return 0;
}
