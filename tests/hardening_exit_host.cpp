// A host whose standard output is a pipe that has lost its reader: it does
// one Read on a loopback peer and returns from main. stdio buffers a pipe in
// full, so whatever the module's lines left in the buffer is written at the
// exit; the host must still end with 0, not by SIGPIPE.
//
//   hardening_exit_host MODULE net|socket
//
// net: the network device of the module loaded with dlopen; socket: the
// socket handle. Anything that goes wrong before the exit is told on
// standard error, with status 1.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "LoopbackPeer.h"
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return Fail("usage: hardening_exit_host MODULE net|socket");
    if (!DeadStdout())
        return Fail("no pipe");
    LoopbackPeer peer;
    return std::strcmp(argv[2], "net") == 0 ? NetRead(argv[1], peer) : SocketRead(peer);
}
