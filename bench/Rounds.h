#ifndef TQSER_BENCH_ROUNDS_H
#define TQSER_BENCH_ROUNDS_H

#include <memory>
#include <string>
#include <vector>

#include "Contenders.h"

namespace bench {

// What one turn of a contender does with its stream.
enum class Job { RoundTrip, BulkTx, BulkRx, Datagram, ReadReady };

struct Contender {
    std::string name;
    std::unique_ptr<Stream> stream;
    std::string skip;        // why it did not run
    std::string failure;     // why it stopped
    std::vector<double> ns;  // per round: ns per operation, NaN when missing
};

Contender Make(const std::string& name, std::unique_ptr<Stream> s, const std::string& skip = "");

// One measure over several contenders; the first is the raw baseline.
struct Case {
    std::string title;
    Job job = Job::RoundTrip;
    int count = 0;  // round trips, datagrams or batches per turn
    std::vector<Contender> contenders;
    double limit = 1.05;  // the module's goal for times, as a ratio to raw
    // ReadReady: the pty master that queues the input, and a slave
    // descriptor that shows how much is queued.
    int feedFd = -1;
    int queueFd = -1;
};

// g_params.rounds rounds; each round gives every contender one turn, the
// order rotating by one from round to round.
void RunCase(Case& c);

// The case's rows: medians and ratios to the raw baseline of the same round,
// with `moduleGoal` checked for the module's contender (none when empty).
void Tabulate(const Case& c, const std::string& moduleGoal);

// The module against each contender other than raw, on the same rounds.
void PeerRatios(const Case& c);

}  // namespace bench

#endif
