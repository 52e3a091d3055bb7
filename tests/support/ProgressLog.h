// Progress callbacks of the engineering library, kept in order for a test to
// compare with the forms it expects.
#pragma once

#include <cstdint>
#include <vector>

struct Report {
  uint32_t done;
  uint32_t total;
  bool absolute;
  bool operator==(const Report&) const = default;
};

inline std::vector<Report> g_Reports;

inline void Record(uint32_t uiDone, uint32_t uiTotal, bool bAbsolute, wchar_t*) {
  g_Reports.push_back({uiDone, uiTotal, bAbsolute});
}
