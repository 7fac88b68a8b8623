// One row of the summary table bench/run prints: every benchmark writes its headline figures as
// lines "ROW<TAB>path<TAB>ours<TAB>peer<TAB>ratio<TAB>memory" beside its own report, and bench/run
// gathers them into one table. Empty fields stand for "not measured".
#pragma once

#include <cstdio>
#include <string>

namespace syncagent::bench {

// "%.3g"-style text of a number, with its unit.
inline std::string figure(double value, const std::string& unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, value >= 100 ? "%.0f %s" : "%.3g %s", value, unit.c_str());
  return buf;
}

// "10k" for 10000, "1M" for 1000000, "500" for 500.
inline std::string count(long n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  return n >= 1000 && n % 1000 == 0 ? std::to_string(n / 1000) + "k" : std::to_string(n);
}

inline std::string ratioText(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", ratio);
  return buf;
}

inline void tableRow(const std::string& path, const std::string& ours, const std::string& peer,
                     const std::string& ratio, const std::string& memory = "") {
  std::printf("ROW\t%s\t%s\t%s\t%s\t%s\n", path.c_str(), ours.c_str(), peer.c_str(), ratio.c_str(),
              memory.c_str());
  std::fflush(stdout);
}

}  // namespace syncagent::bench
