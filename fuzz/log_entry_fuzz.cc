// Event log lines as the monitoring pages read them: keyed, joined into
// conversations and walked; and the time stamps on their own.
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "monitor/history.h"
#include "monitor/log_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const uint8_t selector = input.Selector();
  if (selector % 4 == 0) {
    const auto when = frame::ParseTimestamp(input.Rest());
    if (when && frame::InCalendar(*when)) monitor::PeriodText(*when);
    return 0;
  }
  static const frame::FixedClock clock(46000.5);
  monitor::TLogEntry entry(clock);
  entry.Joining = selector % 4 != 1;
  std::string_view rest = input.Rest();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    entry.AddLine(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  entry.Compile();
  int walked = 0;
  while (entry.Next() && ++walked < 100000) {
  }
  entry.Text();
  return 0;
}
