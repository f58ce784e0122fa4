/*
 * Compares two ways of finding a registered device: by its definition string and by its numeric
 * identifier. A fresh manager gets eight serial devices, and each way must return the last of them
 * before it is measured. The timed rounds come first and a separate allocation count follows; a
 * wrong device marks the report as failed.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Harness.h"
#include "Measures.h"
#include "Table.h"
#include "hooks.h"

namespace bench {

// GetSer of the last of 8 registered serial devices, on a fresh manager.
void LookupCase(kit::Module& module)
{
    const std::string title = "GetSer of a registered device among 8";
    std::fprintf(stderr, "tqser_bench: %s\n", title.c_str());
    module.FreeManager();
    ISerManager* manager = module.Manager();
    std::string def;
    ISerBase* target = nullptr;
    for (int port = 1; port <= 8; ++port) {
        def = "ttyS" + std::to_string(port) + ":115200,N,8,1";
        target = manager->GetSer(def.c_str(), 0);
    }
    // Port 8 is the last one registered, so this identifier must lead to the same device as the
    // final value of def.
    const int type = SER_KIND_COM + 8;
    struct Way {
        const char* name;
        const char* def;
        int type;
    };
    // The first entry borrows def's buffer, so def must not change while ways is in use.
    const Way ways[] = {{"module, by definition (type 0)", def.c_str(), 0},
                        {"module, by identifier", nullptr, type}};
    bool first = true;
    for (const Way& w : ways) {
        const std::string rowTitle = first ? title : "";
        first = false;
        if (!target || manager->GetSer(w.def, w.type) != target) {
            Row(rowTitle, w.name, "failed", "", "", "GetSer gave another device");
            g_report.failed = true;
            continue;
        }
        std::vector<double> ns;
        uintptr_t sink = 0;
        for (int r = 0; r < g_params.rounds; ++r) {
            const int64_t t0 = NowNs();
            for (int i = 0; i < g_params.lookups; ++i)
                sink ^= reinterpret_cast<uintptr_t>(manager->GetSer(w.def, w.type));
            ns.push_back(static_cast<double>(NowNs() - t0) / g_params.lookups);
        }
        // Allocations are counted over 100 extra calls once the clock has stopped, so counting
        // can't disturb the timings; 50 allocations would show as 0.50 per call.
        const unsigned long before = bench_allocs();
        bench_count_allocs(1);
        for (int i = 0; i < 100; ++i)
            sink ^= reinterpret_cast<uintptr_t>(manager->GetSer(w.def, w.type));
        bench_count_allocs(0);
        const double allocs = static_cast<double>(bench_allocs() - before) / 100;
        Row(rowTitle, w.name, Fmt("%.1f ns", Median(ns)), "", "",
            Fmt("%.2f allocations per call", allocs) + (sink == 1 ? " " : ""));
    }
    module.FreeManager();
}


}  // namespace bench
