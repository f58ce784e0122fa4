#ifndef TQSER_BENCH_MEASURES_H
#define TQSER_BENCH_MEASURES_H

#include <cstdio>
#include <string>
#include <vector>

#include "Module.h"

namespace bench {

// Every measure of the benchmark; each adds its rows to g_report.

// The module's device calls beside raw system calls, libserialport and
// Boost.Asio over pseudo-terminals and loopback sockets (StreamCases.cpp).
void StreamCases(kit::Module& module);

// GetSer of a registered device, by definition and by identifier.
void LookupCase(kit::Module& module);

// System calls (under strace) and heap allocations per Read and Write.
void CallsTable(const std::string& self, const std::string& modulePath, kit::Module& module);

// Instructions per operation under callgrind, checked against their
// budgets; the table's lines. Sets g_report.failed when one is over.
std::vector<std::string> InstrTable(const std::string& self, const std::string& modulePath);
void PrintInstr(FILE* f, const std::vector<std::string>& lines);

}  // namespace bench

#endif
