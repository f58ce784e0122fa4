#ifndef TQSER_BENCH_INSTR_H
#define TQSER_BENCH_INSTR_H

#include <string>
#include <vector>

namespace bench {

// What the counting process and the reader of its dumps agree on: calls per
// measured loop (8-byte reads of 264 calls, with the warm-up, still fit a
// pseudo-terminal's 4 KiB input buffer), new devices per count of a GetSer
// miss, and each dump's name: the row's key and "module" or "raw".
namespace instr {
const int OPS = 256;
const int DEVICE_OPS = 40;
std::string Key(const char* row, const char* side);
}  // namespace instr

// User-space instructions per operation, module beside the plainest raw code
// that makes the same system calls, counted by callgrind around the measured
// loops only. Deterministic, unlike the wall ratios.
struct InstrRow {
    std::string op;
    double module = -1;  // instructions per operation; -1 not measured
    double raw = -1;     // -1 when there is no raw counterpart
    std::string budget;  // the rule, as text
    double limit = -1;   // the module's most
    bool enforced = true;
    std::string note;
};

// Runs this program's counting mode under callgrind and reads the dumps
// back. False, with `why`, when it could not run.
bool CountInstructions(const std::string& self, const std::string& modulePath, std::vector<InstrRow>* rows,
                       std::string* why);

// True when an enforced row is over its budget.
bool OverBudget(const InstrRow& row);

// The counting mode itself, in the process that callgrind runs.
int InstrMain(const std::string& modulePath);

}  // namespace bench

#endif
