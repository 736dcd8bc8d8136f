// The exit statuses the three programs share, and the rule that combines the outcomes of one
// run into one of them.
#pragma once

enum class ExitStatus : int {
  kOk = 0,        // done; everything read was intact
  kUsage = 1,     // a bad option or operand, nothing done; -c, -r, -u: a file changed as read
  kTrouble = 2,   // a file that cannot be read or written, an input left out, a missing name
  kDamaged = 3,   // damage beyond repair
  kRepaired = 4,  // everything read is intact, but only after repairs made in memory
};

constexpr int exit_code(ExitStatus s) { return static_cast<int>(s); }

// How much a status outweighs others: damage, then trouble, then repairs, then usage.
constexpr int severity(ExitStatus s) {
  switch (s) {
    case ExitStatus::kOk:
      return 0;
    case ExitStatus::kUsage:
      return 1;
    case ExitStatus::kRepaired:
      return 2;
    case ExitStatus::kTrouble:
      return 3;
    case ExitStatus::kDamaged:
      return 4;
  }
  return 4;  // no other value is made; were one, it would count as damage
}

// When several things happen in one run the most severe wins.
constexpr ExitStatus worst(ExitStatus a, ExitStatus b) { return severity(b) > severity(a) ? b : a; }
// The same over codes held as ints (each one of the statuses above).
constexpr int worst_code(int a, int b) {
  return exit_code(worst(static_cast<ExitStatus>(a), static_cast<ExitStatus>(b)));
}

// The status of a run that would end with `status`, when `repaired` says repairs were made.
constexpr int with_repairs(int status, bool repaired) {
  return repaired ? worst_code(status, exit_code(ExitStatus::kRepaired)) : status;
}
