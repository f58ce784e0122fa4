// Pieces of the tool's loop on their own: how bytes are named in a report,
// how much a shared pipe is handed per POLLOUT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "loop/Outlet.h"
#include "loop/Output.h"

namespace {

TEST(Printable, TextQuotedBinaryInHex)
{
    const auto shown = [](const std::string& bytes) {
        return Printable(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    EXPECT_EQ(shown("hello"), "\"hello\"");
    EXPECT_EQ(shown("a\"b\r"), "\"a\\x22b\\x0d\"");
    EXPECT_EQ(shown(std::string("\x01\x02\x03" "a", 4)), "01 02 03 61 (hex)");
    EXPECT_EQ(shown(std::string(10, '\0')), "00 00 00 00 00 00 00 00 ... (hex)");
}

// Standard output on a pipe is shared and may block: after a POLLOUT a
// byte pipe takes more small writes into its page, a packet-mode pipe
// (each write a page of its own) only the one.
TEST(SharedOutlet, PacketPipeTakesOneWritePerPollout)
{
    for (const bool packets : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC | (packets ? O_DIRECT : 0)), 0);
        Outlet outlet(fds[1]);
        OutQueue queue;
        queue.Add("a");
        ASSERT_TRUE(outlet.Drain(queue));
        queue.Add("b");
        ASSERT_TRUE(outlet.Push(queue));
        EXPECT_EQ(queue.Size(), packets ? 1u : 0u) << (packets ? "packet pipe" : "byte pipe");
        close(fds[0]);
        close(fds[1]);
    }
}

}  // namespace
