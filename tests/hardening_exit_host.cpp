// A host whose standard output is a pipe that has lost its reader: it does
// one Read on a loopback peer and returns from main. stdio buffers a pipe in
// full, so whatever the module's lines left in the buffer is written at the
// exit; the host must still end with 0, not by SIGPIPE.
//
//   hardening_exit_host MODULE net|socket|no-stdio
//
// net: the network device of the module loaded with dlopen; socket: the
// socket handle. Anything that goes wrong before the exit is told on
// standard error, with status 1.
//
// no-stdio: a daemon that closed descriptors 0, 1 and 2 opens a TCP device
// and a serial line (a pseudo-terminal) and reads from the TCP one: the
// module's descriptors stay above 2, and the Read's diagnostic lines reach
// neither the TCP peer nor the line's far end.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "LoopbackPeer.h"
#include "PtyPair.h"
#include "Module.h"
#include "SocketHandle.h"

namespace {

int Fail(const char* why)
{
    std::fprintf(stderr, "%s\n", why);
    return 1;
}

// Before anything touches stdout, so that stdio picks its buffering for a
// pipe.
bool DeadStdout()
{
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0)
        return false;
    close(fds[0]);
    close(fds[1]);
    signal(SIGPIPE, SIG_DFL);
    return true;
}

int NetRead(const char* modulePath, LoopbackPeer& peer)
{
    kit::Module module;
    if (!module.Load(modulePath))
        return Fail(module.Error().c_str());
    ISerBase* dev = module.Manager()->GetSer(peer.Def().c_str(), SER_KIND_NET + peer.Port());
    if (dev == nullptr || dev->Open(peer.Def().c_str()) != 1 || !peer.Accept() || !peer.Send("data"))
        return Fail("no connection to the loopback peer");
    unsigned char buf[16];
    if (dev->Read(buf, sizeof buf, 1000) != 4)
        return Fail("the network Read did not return the 4 bytes");
    // The manager stays: a host that ends without freeing it.
    return 0;
}

int SocketRead(LoopbackPeer& peer)
{
    CSocketHandle handle;
    if (!handle.ConnectTo("127.0.0.1", "127.0.0.1", peer.PortText().c_str(), AF_INET, SOCK_STREAM) ||
        !peer.Accept() || !peer.Send("data"))
        return Fail("no connection to the loopback peer");
    unsigned char buf[16];
    if (handle.Read(buf, sizeof buf, nullptr, 1000) != 4)
        return Fail("the socket handle's Read did not return the 4 bytes");
    return 0;
}

// Bytes the far end gets within `ms`: one is too many.
bool Silent(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

int WithoutStdio(const char* modulePath, LoopbackPeer& peer)
{
    kit::PtyPair line;
    const int err = dup(STDERR_FILENO);
    if (!line.Ok() || err < 0)
        return Fail("no pseudo-terminal");
    auto fail = [err](const char* why) {
        dprintf(err, "%s\n", why);
        return 1;
    };
    kit::Module module;
    if (!module.Load(modulePath))
        return fail(module.Error().c_str());
    for (int fd = 0; fd <= STDERR_FILENO; ++fd)
        close(fd);

    ISerBase* net = module.Manager()->GetSer(peer.Def().c_str(), SER_KIND_NET + peer.Port());
    if (net == nullptr || net->Open(peer.Def().c_str()) != 1 || !peer.Accept())
        return fail("no connection to the loopback peer");
    const std::string def = line.Def("9600,N,8,1");
    ISerBase* com = module.Manager()->GetSer(def.c_str(), 0);
    if (com == nullptr || com->Open(def.c_str()) != 1)
        return fail("the serial line did not open");
    if (com->GetHandle() <= STDERR_FILENO)
        return fail("the serial line's descriptor is 0, 1 or 2");
    if (!peer.Send("data"))
        return fail("the peer cannot send");
    unsigned char buf[16];
    if (net->Read(buf, sizeof buf, 1000) != 4)
        return fail("the network Read did not return the 4 bytes");
    std::fflush(stdout);
    if (!Silent(line.Master(), 300))
        return fail("the line's far end received the diagnostic lines");
    if (!peer.Receive(1, 300).empty())
        return fail("the TCP peer received the diagnostic lines");
    com->Close();
    net->Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return Fail("usage: hardening_exit_host MODULE net|socket|no-stdio");
    LoopbackPeer peer;
    if (std::strcmp(argv[2], "no-stdio") == 0)
        return WithoutStdio(argv[1], peer);
    if (!DeadStdout())
        return Fail("no pipe");
    return std::strcmp(argv[2], "net") == 0 ? NetRead(argv[1], peer) : SocketRead(peer);
}
