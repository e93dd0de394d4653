// What the monitor pages' filters share: a day as a date picker posts it,
// and a search for text in any case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

// Whether `text` is a day written yyyy-mm-dd (digits where digits go).
[[nodiscard]] bool IsDay(std::string_view text);

// Finds a text in any case by Knuth-Morris-Pratt, so that a search is
// linear in the text searched whatever the pattern and the text hold. Made
// once for a filter, it serves every row.
class CaselessFinder {
 public:
  explicit CaselessFinder(std::string_view part);
  // Whether `text` holds the part; an empty part is in every text.
  [[nodiscard]] bool In(std::string_view text) const;

 private:
  std::string part_;
  std::vector<std::size_t> next_;
};

}  // namespace monitor
