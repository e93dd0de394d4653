/*
 * Checks the day strings that date pickers post and finds a pattern in text without regard to
 * case. The constructor lowercases the pattern once and builds its failure table. In then scans
 * each text in a single pass against that table.
 */
#include "monitor/filter_text.h"

#include <algorithm>
#include <cctype>

namespace monitor {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

bool IsDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

CaselessFinder::CaselessFinder(std::string_view part)
    : part_(part.size(), '\0'), next_(part.size(), 0) {
  std::transform(part.begin(), part.end(), part_.begin(), Lower);
  // next_[i] is the length of the longest proper prefix of part_[0..i] that is also its suffix, so
  // "abab" gives 0, 0, 1, 2.
  for (std::size_t i = 1, k = 0; i < part_.size(); ++i) {
    while (k > 0 && part_[i] != part_[k]) k = next_[k - 1];
    if (part_[i] == part_[k]) ++k;
    next_[i] = k;
  }
}

bool CaselessFinder::In(std::string_view text) const {
  if (part_.empty()) return true;
  std::size_t k = 0;
  for (char c : text) {
    const char lower = Lower(c);
    while (k > 0 && lower != part_[k]) k = next_[k - 1];
    if (lower == part_[k] && ++k == part_.size()) return true;
  }
  return false;
}

}  // namespace monitor
