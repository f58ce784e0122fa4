// The counting process, which callgrind runs: each measured loop of the
// module beside the plainest raw code making the same system calls, dumped
// under its key.
#include "Instr.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

#include "Deadline.h"
#include "EchoPeer.h"
#include "Module.h"
#include "Peers.h"

namespace bench {

namespace {

using instr::DEVICE_OPS;
using instr::Key;
using instr::OPS;

const int WARM_UP = 8;
const std::size_t SMALL = 8;
const std::size_t DATAGRAM = 64;
const int SERIAL_WAIT_MS = 100;
const int NET_WAIT_MS = 1000;

// The two lines a network Read prints are the job: raw prints them too.
const char READ_START[] = "CSerNet::Read recv start:\r";
const char READ_END[] = "CSerNet::Read recv end:\r";

// Counts `OPS` calls of `fn`; the client requests do nothing outside
// callgrind. The warm-up binds lazily resolved calls outside the count.
template <typename Fn>
void Measure(const std::string& key, Fn fn)
{
    for (int i = 0; i < WARM_UP; ++i)
        fn();
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < OPS; ++i)
        fn();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(key.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
}

// SIGPIPE blocked or unblocked in the calling thread by the system call
// itself, as the module does.
void BlockPipe(int how)
{
    const unsigned long long pipe = 1ULL << (SIGPIPE - 1);
    unsigned long long old = 0;
    syscall(SYS_rt_sigprocmask, how, &pipe, how == SIG_BLOCK ? &old : nullptr, sizeof pipe);
}

bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Takes whatever is queued; bounded in calls.
void Drain(int fd)
{
    unsigned char buf[4096];
    for (int i = 0; i < 10000 && Readable(fd, 0); ++i) {
        if (read(fd, buf, sizeof buf) <= 0)
            return;
    }
}

// Queues what WARM_UP + OPS reads of SMALL bytes take, and waits until it
// has arrived (at most 2 s).
bool Feed(int to, int arrivesAt)
{
    unsigned char data[(WARM_UP + OPS) * SMALL];
    for (std::size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<unsigned char>(i);
    if (write(to, data, sizeof data) != static_cast<ssize_t>(sizeof data))
        return false;
    for (const tq::CDeadline deadline = tq::CDeadline::InMs(2000); !deadline.Expired();) {
        int queued = 0;
        if (arrivesAt < 0 || (ioctl(arrivesAt, FIONREAD, &queued) == 0 && queued >= static_cast<int>(sizeof data)))
            return true;
        usleep(1000);
    }
    return false;
}

int ConnectedSocket(int type, int port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in a = LoopbackAddr(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

int AcceptOne(int listener)
{
    return Readable(listener, 2000) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

void Serial(ISerManager* manager)
{
    const kit::PtyPair pty;
    if (!pty.Ok())
        return;
    const int master = pty.Master();
    const std::string def = pty.Def(PTY_SETTINGS);
    ISerBase* dev = def.empty() ? nullptr : manager->GetSer(def.c_str(), 0);
    if (dev && dev->Open(def.c_str()) == 1) {
        const int fd = dev->GetHandle();
        unsigned char buf[SMALL] = {1, 2, 3, 4, 5, 6, 7, 8};
        Measure(Key("serial-write", "module"), [&] { dev->Write(buf, SMALL); });
        Drain(master);
        Measure(Key("serial-write", "raw"), [&] { (void)write(fd, buf, SMALL); });
        Drain(master);
        if (Feed(master, fd))
            Measure(Key("serial-read", "module"), [&] { dev->Read(buf, SMALL, SERIAL_WAIT_MS); });
        if (Feed(master, fd)) {
            Measure(Key("serial-read", "raw"), [&] {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, SERIAL_WAIT_MS) > 0)
                    (void)read(fd, buf, SMALL);
            });
        }
        dev->Close();
    }
}

void Tcp(ISerManager* manager)
{
    int port = 0;
    std::string error;
    const int listener = kit::BindLoopback(SOCK_STREAM, &port, &error);
    if (listener < 0 || listen(listener, 4) != 0)
        return;
    const std::string def = "127.0.0.1:" + std::to_string(port);
    ISerBase* dev = manager->GetSer(def.c_str(), SER_KIND_NET + port);
    const int peer = dev && dev->Open(def.c_str()) == 1 ? AcceptOne(listener) : -1;
    const int raw = ConnectedSocket(SOCK_STREAM, port);
    const int rawPeer = raw >= 0 ? AcceptOne(listener) : -1;
    if (peer >= 0 && rawPeer >= 0) {
        const int on = 1;
        setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        unsigned char buf[SMALL] = {1, 2, 3, 4, 5, 6, 7, 8};
        Measure(Key("tcp-write", "module"), [&] { dev->Write(buf, SMALL); });
        Drain(peer);
        Measure(Key("tcp-write", "raw"), [&] { (void)send(raw, buf, SMALL, MSG_NOSIGNAL); });
        Drain(rawPeer);
        if (Feed(peer, -1)) {
            // The module's socket is not handed out: give the loopback a moment.
            usleep(20000);
            Measure(Key("tcp-read", "module"), [&] { dev->Read(buf, SMALL, NET_WAIT_MS); });
        }
        if (Feed(rawPeer, raw)) {
            // The lines must not end the host: written, buffer and all,
            // with SIGPIPE blocked.
            Measure(Key("tcp-read", "raw"), [&] {
                pollfd p{raw, POLLIN, 0};
                if (poll(&p, 1, NET_WAIT_MS) > 0) {
                    BlockPipe(SIG_BLOCK);
                    std::puts(READ_START);
                    (void)recv(raw, buf, SMALL, 0);
                    std::puts(READ_END);
                    std::fflush(stdout);
                    BlockPipe(SIG_UNBLOCK);
                }
            });
        }
        std::fflush(stdout);
    }
    if (dev)
        dev->Close();
    for (int fd : {peer, raw, rawPeer, listener}) {
        if (fd >= 0)
            close(fd);
    }
}

void Udp(ISerManager* manager)
{
    int port = 0;
    std::string error;
    const int sink = kit::BindLoopback(SOCK_DGRAM, &port, &error);
    if (sink < 0)
        return;
    const std::string def = "u127.0.0.1:" + std::to_string(port);
    ISerBase* dev = manager->GetSer(def.c_str(), SER_KIND_NET + port);
    const int raw = ConnectedSocket(SOCK_DGRAM, port);
    if (dev && dev->Open(def.c_str()) == 1 && raw >= 0) {
        unsigned char buf[DATAGRAM] = {};
        Measure(Key("udp-write", "module"), [&] { dev->Write(buf, DATAGRAM); });
        Drain(sink);
        Measure(Key("udp-write", "raw"), [&] { (void)send(raw, buf, DATAGRAM, MSG_NOSIGNAL); });
        Drain(sink);
    }
    if (dev)
        dev->Close();
    if (raw >= 0)
        close(raw);
    close(sink);
}

std::string SerialDef(int port)
{
    return "ttyS" + std::to_string(port) + ":115200,N,8,1";
}

// A fresh registry of the serial devices ttyS1 to ttyS8.
void EightDevices(kit::Module& module)
{
    module.FreeManager();
    for (int port = 1; port <= 8; ++port)
        module.Manager()->GetSer(SerialDef(port).c_str(), 0);
}

void Lookups(kit::Module& module)
{
    EightDevices(module);
    ISerManager* manager = module.Manager();
    const std::string last = SerialDef(8);
    const char* def = last.c_str();
    Measure(Key("getser-def", "module"), [&] { manager->GetSer(def, 0); });
    Measure(Key("getser-id", "module"), [&] { manager->GetSer(nullptr, SER_KIND_COM + 8); });

    const std::string nine = SerialDef(9);
    auto create = [&](bool counted) {
        EightDevices(module);
        ISerManager* m = module.Manager();
        if (counted)
            CALLGRIND_TOGGLE_COLLECT;
        m->GetSer(nine.c_str(), 0);
        if (counted)
            CALLGRIND_TOGGLE_COLLECT;
    };
    create(false);
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < DEVICE_OPS; ++i)
        create(true);
    const std::string key = Key("getser-new", "module");
    CALLGRIND_DUMP_STATS_AT(key.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
    module.FreeManager();
}

// What a Read adds to block SIGPIPE around its lines, and to write them
// before the block ends when standard output keeps them (here /dev/null,
// buffered in full): the flush alone is counted.
void LineCosts()
{
    Measure(Key("sigpipe-guard", "raw"), [&] {
        BlockPipe(SIG_BLOCK);
        BlockPipe(SIG_UNBLOCK);
    });
    for (int i = 0; i < WARM_UP; ++i)
        std::fflush(stdout);
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < OPS; ++i) {
        std::puts(READ_START);
        std::puts(READ_END);
        CALLGRIND_TOGGLE_COLLECT;
        std::fflush(stdout);
        CALLGRIND_TOGGLE_COLLECT;
    }
    const std::string key = Key("stdout-flush", "raw");
    CALLGRIND_DUMP_STATS_AT(key.c_str());
    CALLGRIND_STOP_INSTRUMENTATION;
}

}  // namespace

int InstrMain(const std::string& modulePath)
{
    // The network device's lines go where a logging host sends them.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);
    signal(SIGPIPE, SIG_IGN);
    kit::Module module;
    if (!module.Load(modulePath))
        return 2;
    Serial(module.Manager());
    Tcp(module.Manager());
    Udp(module.Manager());
    Lookups(module);
    LineCosts();
    std::fflush(stdout);
    return 0;
}

}  // namespace bench
