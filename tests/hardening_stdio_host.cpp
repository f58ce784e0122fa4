// A daemon that closed standard output before it loaded the module, then
// opened files of its own: none of them may become the module's output.
//
//   hardening_stdio_host MODULE log|socket
//
// log: the daemon opens its log file after the load; a network Read
// (which prints two lines) leaves the log empty.
// socket: the daemon serves a TCP port itself and the device connects to
// it; the accepted connection must not carry the Read's lines back to the
// device: a Read of a silent peer times out, a Read of 4 bytes gives 4.
//
// Links only the kit, never the module, so that the module is loaded here,
// after the close. Status 0, or 1 with the reason on standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "EchoPeer.h"
#include "Module.h"

namespace {

int Fail(const char* why)
{
    std::fprintf(stderr, "%s\n", why);
    return 1;
}

// A network device of the module, connected to a port of our own: the
// accepted end in *accepted.
ISerBase* Connect(kit::Module& module, int listener, int port, int* accepted)
{
    const std::string def = "127.0.0.1:" + std::to_string(port);
    ISerBase* dev = module.Manager()->GetSer(def.c_str(), SER_KIND_NET + port);
    if (dev == nullptr || dev->Open(def.c_str()) != 1)
        return nullptr;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return nullptr;
    *accepted = accept(listener, nullptr, nullptr);
    return *accepted >= 0 ? dev : nullptr;
}

int Log(kit::Module& module, int listener, int port)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/tqser-stdio-log-XXXXXX";
    const int log = mkstemp(&path[0]);
    if (log < 0)
        return Fail("no log file");
    unlink(path.c_str());
    if (log <= STDERR_FILENO)
        return Fail("the log file took a standard stream's number");
    int accepted = -1;
    ISerBase* dev = Connect(module, listener, port, &accepted);
    if (dev == nullptr || send(accepted, "data", 4, MSG_NOSIGNAL) != 4)
        return Fail("no connection to our own port");
    unsigned char buf[16];
    if (dev->Read(buf, sizeof buf, 1000) != 4)
        return Fail("the network Read did not return the 4 bytes");
    std::fflush(stdout);
    if (lseek(log, 0, SEEK_END) != 0)
        return Fail("the diagnostic lines went into the log file");
    dev->Close();
    module.FreeManager();
    return 0;
}

int Socket(kit::Module& module, int listener, int port)
{
    int accepted = -1;
    ISerBase* dev = Connect(module, listener, port, &accepted);
    if (dev == nullptr)
        return Fail("no connection to our own port");
    if (accepted <= STDERR_FILENO)
        return Fail("the accepted connection took a standard stream's number");
    unsigned char buf[64];
    if (dev->Read(buf, sizeof buf, 300) != -1)
        return Fail("a Read of a silent peer did not time out");
    if (send(accepted, "data", 4, MSG_NOSIGNAL) != 4)
        return Fail("the peer cannot send");
    if (dev->Read(buf, sizeof buf, 1000) != 4 || std::memcmp(buf, "data", 4) != 0)
        return Fail("the Read did not give the 4 bytes alone");
    dev->Close();
    module.FreeManager();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return Fail("usage: hardening_stdio_host MODULE log|socket");
    close(STDOUT_FILENO);
    kit::Module module;
    if (!module.Load(argv[1]))
        return Fail(module.Error().c_str());
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1)
        return Fail("standard output is still closed after the load");
    std::string error;
    int port = 0;
    const int listener = kit::BindLoopback(SOCK_STREAM, &port, &error);
    if (listener < 0 || listen(listener, 4) != 0)
        return Fail("no listening socket");
    return std::strcmp(argv[2], "log") == 0 ? Log(module, listener, port) : Socket(module, listener, port);
}
