// A bulk import file as a manager may post it: read as CSV, every row
// checked, the result file written for it.
#include <cstdint>
#include <string_view>

#include "mailbox/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view csv(reinterpret_cast<const char*>(data), size);
  const auto file = mailbox::ParseImportCsv(csv, 50);
  if (!file) {
    (void)mailbox::ImportFileErrorText(file.error(), 50);
    return 0;
  }
  const auto refusals = mailbox::CheckImportRows(file->rows, {"a@x.org"}, file->columns);
  std::vector<mailbox::RowResult> results(file->rows.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    results[i].outcome =
        refusals[i].empty() ? mailbox::RowOutcome::kCreated : mailbox::RowOutcome::kNotSent;
    results[i].text = refusals[i];
    if (refusals[i].empty()) (void)mailbox::ImportCreateCommand(file->rows[i], "pw");
  }
  (void)mailbox::ResultCsv(file->rows, results);
  return 0;
}
