/*
 * Checks the Windows-style helpers declared in SocketHandle.h: the two error cells, the bounded
 * string calls, the exchange and the socket close. The error cells outlive a test, so the tests
 * that use them set their own starting values. WSAGetLastError hands out a nonzero pending value
 * once, then falls back to errno.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <unistd.h>

#include "SocketHandle.h"

namespace {

TEST(SocketShim, ErrorCellsAreExportedUnderTheirOwnNames)
{
    // The lookup goes by the plain symbol name, so equal addresses need an unmangled, exported
    // symbol that resolves to the very cell used here.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "_lastError"), static_cast<void*>(&_lastError));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "_lastWSA"), static_cast<void*>(&_lastWSA));
    SetLastError(1234);
    EXPECT_EQ(_lastError, 1234);
    EXPECT_EQ(GetLastError(), 1234);
    EXPECT_EQ(WSASetLastError(77), 77);
    EXPECT_EQ(_lastWSA, 77);
    WSASetLastError(0);
}

TEST(SocketShim, PendingSocketErrorIsTakenOnce)
{
    WSASetLastError(104);
    errno = EDOM;
    EXPECT_EQ(WSAGetLastError(), 104);
    EXPECT_EQ(_lastWSA, 0);
    EXPECT_EQ(WSAGetLastError(), EDOM);

    WSASetLastError(0);
    errno = ERANGE;
    EXPECT_EQ(WSAGetLastError(), ERANGE);
}

TEST(SocketShim, OnlyOneThreadTakesAPendingError)
{
    for (int round = 0; round < 200; ++round) {
        WSASetLastError(104);
        std::atomic<int> takers{0};
        std::atomic<bool> go{false};
        auto take = [&] {
            while (!go.load()) {
            }
            // errno is per thread, so each taker sets its own; the one that finds no pending error
            // gets EDOM and is not counted.
            errno = EDOM;
            if (WSAGetLastError() == 104)
                ++takers;
        };
        std::thread a(take), b(take);
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(takers.load(), 1) << "round " << round;
    }
}

TEST(SocketShim, CopyCutsAndAlwaysTerminates)
{
    char dest[8];
    std::memset(dest, 'x', sizeof dest);
    // The size includes the terminator: 4 leaves room for "abc" and the zero, and dest[4] stays
    // untouched.
    EXPECT_EQ(StringCbCopyA(dest, 4, "abcdef"), 0);
    EXPECT_STREQ(dest, "abc");
    EXPECT_EQ(dest[4], 'x');

    std::memset(dest, 'x', sizeof dest);
    StringCbCopyA(dest, 8, "ab");
    EXPECT_STREQ(dest, "ab");
    EXPECT_EQ(dest[3], 'x');
    // The last byte within the size is zeroed as well, while dest[3] shows that the gap is not
    // filled.
    EXPECT_EQ(dest[7], '\0');

    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(StringCbCopyA(dest, 0, "ab"), 0);
    EXPECT_EQ(StringCbCopyA(dest, -3, "ab"), 0);
    EXPECT_EQ(std::string(dest, sizeof dest), std::string(8, 'x'));
}

TEST(SocketShim, LengthStopsAtTheMaximum)
{
    unsigned int length = 99;
    EXPECT_EQ(StringCbLengthA("abc", 10, &length), 0);
    EXPECT_EQ(length, 3u);

    // Not terminated within the maximum: nothing beyond it is read.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    StringCbLengthA(unterminated, 4, &length);
    EXPECT_EQ(length, 4u);

    StringCbLengthA("abc", 0, &length);
    EXPECT_EQ(length, 0u);
}

TEST(SocketShim, PrintfCutsAndAlwaysTerminates)
{
    char dest[8];
    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(StringCbPrintfA(dest, 5, "%u.%u.%u.%u", 10u, 1u, 2u, 3u), 0);
    EXPECT_STREQ(dest, "10.1");
    EXPECT_EQ(dest[5], 'x');

    std::memset(dest, 'x', sizeof dest);
    EXPECT_EQ(StringCbPrintfA(dest, 0, "%d", 1), 0);
    EXPECT_EQ(std::string(dest, sizeof dest), std::string(8, 'x'));
}

TEST(SocketShim, ExchangeReturnsTheOldValue)
{
    long target = 41;
    EXPECT_EQ(InterlockedExchange(&target, -1), 41);
    EXPECT_EQ(target, -1);
}

TEST(SocketShim, CloseSocketClosesTheDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    EXPECT_EQ(closesocket(fds[0]), 0);
    // This fails only while the number is not reused, so nothing may open a descriptor between the
    // two closes.
    EXPECT_EQ(closesocket(fds[0]), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
