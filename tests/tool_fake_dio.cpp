// Preloaded into the tool: the simulated digital I/O driver, its level
// requests refused when TQSER_FAKE_DIO_REFUSE is set; at the tool's exit
// the requests it was given go to the file TQSER_FAKE_DIO_CALLS names,
// "LEVEL LINE" a line.
#include <cstdio>
#include <cstdlib>

#include "FakeDio.h"

namespace {

void WriteRequests()
{
    const char* path = std::getenv("TQSER_FAKE_DIO_CALLS");
    FILE* file = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (file == nullptr)
        return;
    long reads = 0;
    for (const fakedio::Call& call : fakedio::Calls()) {
        if (call.kind == fakedio::Call::Ioctl)
            std::fprintf(file, "%ld %ld\n", call.a, call.b);
        reads += call.kind == fakedio::Call::Read ? 1 : 0;
    }
    if (const char* path = std::getenv("TQSER_FAKE_DIO_READS"))
        if (FILE* count = std::fopen(path, "w")) {
            std::fprintf(count, "%ld\n", reads);
            std::fclose(count);
        }
    std::fclose(file);
}

// The driver is made first, so that it outlives WriteRequests at exit.
__attribute__((constructor)) void SetUp()
{
    fakedio::Reset();
    fakedio::SetIoctlFails(std::getenv("TQSER_FAKE_DIO_REFUSE") != nullptr);
    // What the driver serves from the input offset.
    if (const char* input = std::getenv("TQSER_FAKE_DIO_INPUT"))
        fakedio::SetInput(input, 6);
    std::atexit(WriteRequests);
}

}  // namespace
