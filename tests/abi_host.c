/* A host in plain C that knows the module only by its binary interface: it
 * loads it with dlopen, takes the manager from GetSerManager and calls every
 * device operation by its slot in the object's virtual table, with `this`
 * as the first argument (Itanium C++ ABI). No header of the module is used.
 *
 * Usage: abi_host_c MODULE
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

/* Device type identifiers, as the host's documentation gives them. */
enum { KIND_COM = 0x100000, KIND_NET = 0x200000, KIND_USB = 0x400000, KIND_DIO = 0x800000 };

/* The slots of the device interface in declaration order, then the two
 * destructor entries of the base class, then UpdParams. */
enum {
    /* Numbering starts at 0, so S_LOCK is 0, S_DTOR_COMPLETE is 19 and S_UPDPARAMS is 21. A name
       added or moved here shifts the ones after it, and the wrappers would then call the wrong
       virtual function. */
    S_LOCK, S_UNLOCK, S_ISBUSY, S_GETTYPE, S_GETNOTE, S_OPEN, S_CLOSE, S_ISOPENED, S_GETHANDLE,
    S_SETDEF, S_SETPORT, S_SETBAUD, S_SETTIMEOUT, S_PURGE, S_READ, S_WRITE, S_WRITETEXT,
    S_INSERTOBS, S_REMOVEOBS, S_DTOR_COMPLETE, S_DTOR_DELETING, S_UPDPARAMS
};

/* An untyped object pointer. The casts in the wrappers hide any mismatch from the compiler, so
   each function type below must agree with the C++ method in its slot, with the object as the
   added first argument. */
typedef void* Dev;
typedef void (*FnVoid)(Dev);
typedef bool (*FnBool)(Dev);
typedef int (*FnInt)(Dev);
typedef const char* (*FnText)(Dev);
typedef int (*FnIntStr)(Dev, const char*);
typedef int (*FnIntInt)(Dev, int);
typedef int (*FnIntInt2)(Dev, int, int);
typedef int (*FnRead)(Dev, unsigned char*, int, int);
typedef int (*FnWrite)(Dev, const unsigned char*, int);
typedef int (*FnWriteText)(Dev, const unsigned char*);
typedef int (*FnObserver)(Dev, void*);
typedef void (*FnVoidStr)(Dev, const char*);
/* Here the first argument is the manager, not a device; then come the definition text and the type
   identifier. */
typedef Dev (*FnGetSer)(void*, const char*, int);

/* The first word of a polymorphic object points at its first virtual function entry, so index 0 is
   the first virtual method. Neither the object nor the index is checked: obj must be a live,
   non-null object. */
static void* slot(void* obj, int index)
{
    void** vtable = *(void***)obj;
    return vtable[index];
}

/* The wrappers look up the entry on every call, so what runs is the function of the device's own
   class, whether inherited or replaced. */
static void Lock(Dev d) { ((FnVoid)slot(d, S_LOCK))(d); }
static void Unlock(Dev d) { ((FnVoid)slot(d, S_UNLOCK))(d); }
static bool IsBusy(Dev d) { return ((FnBool)slot(d, S_ISBUSY))(d); }
static int GetType(Dev d) { return ((FnInt)slot(d, S_GETTYPE))(d); }
static const char* GetNote(Dev d) { return ((FnText)slot(d, S_GETNOTE))(d); }
static int Open(Dev d, const char* def) { return ((FnIntStr)slot(d, S_OPEN))(d, def); }
static int Close(Dev d) { return ((FnInt)slot(d, S_CLOSE))(d); }
static int IsOpened(Dev d) { return ((FnInt)slot(d, S_ISOPENED))(d); }
static int GetHandle(Dev d) { return ((FnInt)slot(d, S_GETHANDLE))(d); }
static int SetDef(Dev d, const char* def) { return ((FnIntStr)slot(d, S_SETDEF))(d, def); }
static int SetPort(Dev d, int port) { return ((FnIntInt)slot(d, S_SETPORT))(d, port); }
static int SetBaud(Dev d, int baud) { return ((FnIntInt)slot(d, S_SETBAUD))(d, baud); }
static int SetTimeout(Dev d, int m, int c) { return ((FnIntInt2)slot(d, S_SETTIMEOUT))(d, m, c); }
static int Purge(Dev d) { return ((FnInt)slot(d, S_PURGE))(d); }
static int Read(Dev d, unsigned char* b, int n, int t) { return ((FnRead)slot(d, S_READ))(d, b, n, t); }
/* Taking const void* lets callers pass string literals; the cast to unsigned bytes is made once,
   here. */
static int Write(Dev d, const void* p, int n) { return ((FnWrite)slot(d, S_WRITE))(d, (const unsigned char*)p, n); }
static int WriteText(Dev d, const char* t) { return ((FnWriteText)slot(d, S_WRITETEXT))(d, (const unsigned char*)t); }
static int InsertObserver(Dev d, void* o) { return ((FnObserver)slot(d, S_INSERTOBS))(d, o); }
static int RemoveObserver(Dev d, void* o) { return ((FnObserver)slot(d, S_REMOVEOBS))(d, o); }
static void UpdParams(Dev d, const char* def) { ((FnVoidStr)slot(d, S_UPDPARAMS))(d, def); }

/* Failed checks are only counted, so one run reports as many as it can; main turns the count into
   the exit status. */
static int failures;
/* Label printed in each failure message. Each device's check sets it on entry, and main sets it
   back afterwards. */
static const char* device = "module";

static void fail(const char* what, const char* detail)
{
    fprintf(stderr, "FAIL [%s] %s: %s\n", device, what, detail);
    ++failures;
}

static void expect_int(const char* what, long got, long want)
{
    char detail[64];
    if (got != want) {
        /* Hexadecimal makes type identifiers readable, such as 0x100003 for KIND_COM + 3; a result
           of -1 shows as 0xffffffff. */
        snprintf(detail, sizeof detail, "got %ld (0x%x), want %ld (0x%x)", got, (unsigned)got, want, (unsigned)want);
        fail(what, detail);
    }
}

static void expect_text(const char* what, const char* got, const char* want)
{
    char detail[256];
    /* A null result counts as a failure and is replaced before printing, because passing null to
       %s is undefined. */
    if (!got || strcmp(got, want) != 0) {
        snprintf(detail, sizeof detail, "got \"%s\", want \"%s\"", got ? got : "(null)", want);
        fail(what, detail);
    }
}

static void expect_true(const char* what, int cond)
{
    if (!cond)
        fail(what, "not so");
}

/* Bounded wait for a descriptor of the host's own. */
static int readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    /* poll also returns 1 for a hang-up or error alone, so the POLLIN bit decides. */
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

/* Reads up to n bytes that the module sent, for at most about two seconds. */
static int drain(int fd, char* buf, int n)
{
    int got = 0;
    /* The loop ends at the first 100 ms without input, so a short delivery costs little time and
       shows up in the caller's comparison. */
    for (int i = 0; i < 20 && got < n && readable(fd, 100); ++i) {
        /* Only the missing bytes are requested. Data split into pieces is joined, and anything
           beyond n stays queued for a later check. */
        ssize_t r = read(fd, buf + got, (size_t)(n - got));
        if (r <= 0)
            break;
        got += (int)r;
    }
    /* The terminator lets callers compare the bytes as text, so buf needs room for n + 1 bytes. */
    buf[got] = '\0';
    return got;
}

/* Repeats the module's Read until it delivers (a serial Read waits at most
 * 100 ms each time); bounded in count. */
static int read_some(Dev d, unsigned char* buf, int size, int timeout)
{
    int r = 0;
    /* Only a result of 0 is retried. An error such as -1 ends the loop at once and goes back to
       the caller. */
    for (int i = 0; i < 20 && r == 0; ++i)
        r = Read(d, buf, size, timeout);
    return r;
}

/* The symbol name of a vtable entry, through the module's dynamic table. */
static const char* slot_symbol(Dev d, int index)
{
    Dl_info info;
    /* The placeholder keeps the result non-null, which the strcmp calls in check_tail_slots rely
       on, and it matches no expected symbol. */
    if (!dladdr(slot(d, index), &info) || !info.dli_sname)
        return "(none)";
    return info.dli_sname;
}

/* Slots 19 and 20 are the complete-object and deleting destructors of the
 * device's class, slot 21 its UpdParams (the base's when not replaced). */
static void check_tail_slots(Dev d, const char* mangledClass, const char* updParamsOwner)
{
    char want[64];
    /* The entries are only looked up by name, not called, so the device stays usable for the
       checks that follow. */
    const char* got = slot_symbol(d, S_DTOR_COMPLETE);
    /* The complete and base destructors may share one address. */
    char d1[64], d2[64];
    /* The class name comes with its length in front, as the mangling needs: "7CSerCom" gives
       "_ZN7CSerComD1Ev". */
    snprintf(d1, sizeof d1, "_ZN%sD1Ev", mangledClass);
    snprintf(d2, sizeof d2, "_ZN%sD2Ev", mangledClass);
    if (strcmp(got, d1) != 0 && strcmp(got, d2) != 0)
        expect_text("slot 19, complete destructor", got, d1);
    snprintf(want, sizeof want, "_ZN%sD0Ev", mangledClass);
    expect_text("slot 20, deleting destructor", slot_symbol(d, S_DTOR_DELETING), want);
    /* The 9 is the length of "UpdParams" and PKc stands for const char*. With "8CSerBase" the
       result is "_ZN8CSerBase9UpdParamsEPKc". */
    snprintf(want, sizeof want, "_ZN%s9UpdParamsEPKc", updParamsOwner);
    expect_text("slot 21, UpdParams", slot_symbol(d, S_UPDPARAMS), want);
}

/* Lock, busy flag, time-outs and observers: the base behaviour that every
 * device keeps. */
static void check_base_slots(Dev d)
{
    expect_int("IsBusy before Lock", IsBusy(d), 0);
    Lock(d);
    expect_int("IsBusy after Lock", IsBusy(d), 1);
    Unlock(d);
    expect_int("IsBusy after Unlock", IsBusy(d), 0);

    /* A zero and a negative time-out are both accepted, with 1 as the answer. */
    expect_int("SetTimeout(0, -5)", SetTimeout(d, 0, -5), 1);

    /* Observers are opaque pointers of the host; the module never calls one. */
    static char a, b, c;
    /* The static variables only supply three distinct non-null addresses. Null is refused with -1
       on insertion and again on removal. */
    expect_int("InsertObserver(NULL)", InsertObserver(d, NULL), -1);
    expect_int("InsertObserver(a)", InsertObserver(d, &a), 0);
    expect_int("InsertObserver(b)", InsertObserver(d, &b), 1);
    expect_int("InsertObserver(c)", InsertObserver(d, &c), 2);
    /* Insertion returns the observer's index. A second insertion of b adds nothing and returns the
       index it already has, 1. */
    expect_int("InsertObserver(b) again", InsertObserver(d, &b), 1);
    expect_int("RemoveObserver(a)", RemoveObserver(d, &a), 0);
    expect_int("RemoveObserver(a) again", RemoveObserver(d, &a), -1);
    /* Removal returns the index the observer had. With a gone the list is b, c, so c is found at 1
       and then b at 0, which leaves the list empty. */
    expect_int("RemoveObserver(c), moved down", RemoveObserver(d, &c), 1);
    expect_int("RemoveObserver(b)", RemoveObserver(d, &b), 0);
    expect_int("RemoveObserver(NULL)", RemoveObserver(d, NULL), -1);
}

/* What a closed device answers, without touching the system. */
static void check_closed(Dev d, int purgeWhenClosed)
{
    unsigned char buf[8];
    expect_int("Read while closed", Read(d, buf, sizeof buf, 0), -1);
    expect_int("Write while closed", Write(d, "ab", 2), -1);
    expect_int("Write of a text while closed", WriteText(d, "ab"), -1);
    /* The expected answer is a parameter of this function; the callers here pass 0, so a closed
       Purge differs from the -1 of Read and Write. */
    expect_int("Purge while closed", Purge(d), purgeWhenClosed);
    expect_int("GetHandle while closed", GetHandle(d), -1);
    /* Closing a closed device still succeeds, so a repeated Close is no error. */
    expect_int("Close while closed", Close(d), 1);
}

/* ---- serial device on a pseudo-terminal of the host's own ------------- */

static void check_serial(FnGetSer getSer, void* manager)
{
    device = "serial";
    /* O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal. The
       slave can be opened only after grantpt and unlockpt, so both come before the device's Open. */
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fail("pseudo-terminal", strerror(errno));
        return;
    }
    /* ptsname returns a static buffer, and slavePath is read again after Open; another ptsname
       call in between would overwrite it. */
    const char* slavePath = ptsname(master);
    int n = -1;
    if (!slavePath || sscanf(slavePath, "/dev/pts/%d", &n) != 1 || n < 0) {
        fail("pseudo-terminal", "no /dev/pts/N name");
        close(master);
        return;
    }
    /* The device name is "pts/" and all digits of N but the last; the last
     * digit is the port. Written together that is simply pts/N. */
    char def[64], def2[64], note[64], note2[64];
    /* The definition asks for parity with a capital N, while the expected note carries it in lower
       case. */
    snprintf(def, sizeof def, "pts/%d:9600,N,8,1", n);
    snprintf(note, sizeof note, "pts/%d:9600,n,8,1", n);
    /* For pts/12 the identifier is KIND_COM + 2, and the "pts/1" left over is the device name. */
    const int type = KIND_COM + n % 10;

    Dev d = getSer(manager, def, type);
    if (!d) {
        fail("GetSer", "no serial device");
        close(master);
        return;
    }
    expect_true("GetSer again gives the same device", getSer(manager, def, type) == d);
    check_tail_slots(d, "7CSerCom", "7CSerCom");
    expect_int("GetType", GetType(d), type);
    expect_text("GetNote", GetNote(d), note);
    check_base_slots(d);
    expect_int("IsOpened before Open", IsOpened(d), 0);
    /* This has to come before Open; the same answers are expected again after Close. */
    check_closed(d, 0);

    expect_int("SetBaud(19200)", SetBaud(d, 19200), 1);
    /* The new speed is accepted, but the note still shows 9600 from the definition. */
    expect_text("SetBaud leaves the note", GetNote(d), note);
    expect_int("SetPort(5), the base's", SetPort(d, 5), 0);
    expect_int("GetType after SetPort", GetType(d), type);
    /* Speed, parity, data bits and stop bits all differ from def, so a field that SetDef failed to
       take over would show in the note. */
    snprintf(def2, sizeof def2, "pts/%d:19200,E,7,2", n);
    snprintf(note2, sizeof note2, "pts/%d:19200,e,7,2", n);
    expect_int("SetDef", SetDef(d, def2), 1);
    expect_text("GetNote after SetDef", GetNote(d), note2);
    /* UpdParams returns nothing, so its effect is read from the note. It also puts the first
       definition back before Open. */
    UpdParams(d, def);
    expect_text("GetNote after UpdParams", GetNote(d), note);

    expect_int("Open", Open(d, def), 1);
    expect_int("IsOpened", IsOpened(d), 1);
    int h = GetHandle(d);
    struct stat hs, ss;
    /* The device numbers are compared, which proves that the handle refers to this very terminal
       and not just to some open file. */
    expect_true("GetHandle is the terminal's slave",
                h >= 0 && fstat(h, &hs) == 0 && stat(slavePath, &ss) == 0 && hs.st_rdev == ss.st_rdev);

    char got[64];
    /* The newline in the middle shows that output passes unchanged. If it were expanded to
       carriage return and newline, the first three bytes would be "A\r\n" and the comparison would
       fail. */
    expect_int("Write of 3 bytes", Write(d, "A\nB", 3), 3);
    drain(master, got, 3);
    expect_text("bytes at the terminal", got, "A\nB");
    expect_int("Write of a text", WriteText(d, "hello"), 5);
    drain(master, got, 5);
    expect_text("text at the terminal", got, "hello");
    /* An empty text is a successful write of 0 bytes, not an error. */
    expect_int("Write of a text with no bytes", WriteText(d, ""), 0);

    unsigned char buf[16];
    /* Silence on a serial line gives 0, whereas the network device answers -1 when its Read times
       out. */
    expect_int("Read with nothing received", Read(d, buf, sizeof buf, 10000), 0);
    if (write(master, "xyz", 3) != 3)
        fail("write to the terminal", strerror(errno));
    int r = read_some(d, buf, sizeof buf, 0);
    expect_int("Read of what the terminal sent", r, 3);
    expect_true("Read delivers the bytes", r == 3 && memcmp(buf, "xyz", 3) == 0);

    /* Purge drops input that is waiting on the line. */
    if (write(master, "junk", 4) != 4)
        fail("write to the terminal", strerror(errno));
    /* Purge can drop only what has arrived. Without this wait the bytes might come in after it,
       and the next Read would deliver them. */
    expect_true("input reaches the line", readable(h, 2000));
    expect_int("Purge", Purge(d), 1);
    expect_int("Read after Purge", Read(d, buf, sizeof buf, 0), 0);

    expect_int("Close", Close(d), 1);
    expect_int("IsOpened after Close", IsOpened(d), 0);
    check_closed(d, 0);
    close(master);
}

/* ---- network device to a TCP listener of the host's own --------------- */

static int accept_bounded(int listener)
{
    /* The wait is limited to 5 seconds, so a connection that never comes gives -1 and a failed
       check instead of a hang. */
    if (!readable(listener, 5000))
        return -1;
    return accept(listener, NULL, NULL);
}

/* Open and accept run in one thread. That works because the kernel completes a connection into the
   listen queue before accept is called. */
static void check_network(FnGetSer getSer, void* manager)
{
    device = "network";
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* The port is still 0 from the memset, so bind picks a free one, and getsockname then writes
       the chosen number into addr. */
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 4) != 0
        || getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
        fail("listener", strerror(errno));
        return;
    }
    const int port = ntohs(addr.sin_port);
    char def[64], other[64], note[64], note2[64];
    snprintf(def, sizeof def, "127.0.0.1:%d", port);
    snprintf(note, sizeof note, "NET %d 127.0.0.1:%d", port, port);
    /* The last octet of the host counts into the identifier. */
    const int type = (int)((1u << 24) + KIND_NET + (unsigned)port);

    /* The request leaves out the octet part that GetType later reports, and a repeated request of
       this form must still find the same device. */
    Dev d = getSer(manager, def, KIND_NET + port);
    if (!d) {
        fail("GetSer", "no network device");
        close(listener);
        return;
    }
    expect_true("GetSer again gives the same device", getSer(manager, def, KIND_NET + port) == d);
    check_tail_slots(d, "7CSerNet", "7CSerNet");
    expect_int("GetType", GetType(d), type);
    expect_text("GetNote", GetNote(d), note);
    check_base_slots(d);
    /* IsOpened is left out here: on a closed device it reconnects. */
    check_closed(d, 0);
    expect_int("SetBaud, the base's", SetBaud(d, 9600), 0);

    expect_int("Open", Open(d, def), 1);
    int peer = accept_bounded(listener);
    expect_true("the listener gets the connection", peer >= 0);
    expect_int("IsOpened", IsOpened(d), 1);
    /* An open connection still answers -1 here, so a host can't use GetHandle to tell whether this
       device is open. */
    expect_int("GetHandle while open, the base's", GetHandle(d), -1);

    char got[64];
    expect_int("Write of 3 bytes", Write(d, "abc", 3), 3);
    drain(peer, got, 3);
    expect_text("bytes at the peer", got, "abc");
    expect_int("Write of a text", WriteText(d, "hi"), 2);
    drain(peer, got, 2);
    expect_text("text at the peer", got, "hi");

    unsigned char buf[16];
    if (send(peer, "xyz", 3, 0) != 3)
        fail("send from the peer", strerror(errno));
    int r = Read(d, buf, sizeof buf, 2000);
    expect_int("Read of what the peer sent", r, 3);
    expect_true("Read delivers the bytes", r == 3 && memcmp(buf, "xyz", 3) == 0);
    /* The time-out gives -1, the same value as a Read on a closed device; the connection itself
       survives it. */
    expect_int("Read that times out", Read(d, buf, sizeof buf, 50), -1);
    expect_int("IsOpened after the time-out", IsOpened(d), 1);

    /* Purge drains what is waiting: one segment, of which Read takes a byte. */
    if (send(peer, "12345", 5, 0) != 5)
        fail("send from the peer", strerror(errno));
    /* Reading one byte proves that the segment has arrived and leaves "2345" waiting. If Purge
       missed those, the next Read would return them instead of -1. */
    expect_int("Read of the first byte", Read(d, buf, 1, 2000), 1);
    expect_int("Purge", Purge(d), 1);
    expect_int("Read after Purge", Read(d, buf, sizeof buf, 100), -1);

    /* Parameters change; the connection stays. */
    snprintf(other, sizeof other, "127.0.0.2:%d", port);
    snprintf(note2, sizeof note2, "NET %d 127.0.0.2:%d", port, port);
    UpdParams(d, other);
    expect_text("GetNote after UpdParams", GetNote(d), note2);
    expect_int("GetType after UpdParams", GetType(d), (int)((2u << 24) + KIND_NET + (unsigned)port));
    expect_int("SetDef", SetDef(d, def), 1);
    expect_text("GetNote after SetDef", GetNote(d), note);
    /* The port is the one already in use, so the identifier must come out unchanged. */
    expect_int("SetPort below 65536 sets the socket port", SetPort(d, port), 1);
    expect_int("GetType after SetPort", GetType(d), type);
    /* The byte must reach the peer accepted earlier, which shows that none of the parameter
       changes replaced the connection. */
    expect_int("Write after the changes", Write(d, "k", 1), 1);
    drain(peer, got, 1);
    expect_text("byte at the peer", got, "k");

    expect_int("Close", Close(d), 1);
    check_closed(d, 0);
    close(peer);
    /* A closed device reconnects through IsOpened, with its parameters. */
    expect_int("IsOpened reconnects", IsOpened(d), 1);
    peer = accept_bounded(listener);
    expect_true("the listener gets the new connection", peer >= 0);
    expect_int("Close", Close(d), 1);
    if (peer >= 0)
        close(peer);
    close(listener);
}

/* ---- digital I/O device, whose driver node is absent ------------------- */

static void check_dio(FnGetSer getSer, void* manager)
{
    device = "digital I/O";
    if (access("/dev/tqdio", F_OK) == 0) {
        fprintf(stderr, "note: /dev/tqdio exists; its Open is not checked\n");
    }
    /* This device can be requested without a definition, and the next request shows that a given
       one doesn't lead to a second device. */
    Dev d = getSer(manager, NULL, KIND_DIO);
    if (!d) {
        fail("GetSer", "no digital I/O device");
        return;
    }
    expect_true("GetSer with a definition gives the same device", getSer(manager, "DIO7", KIND_DIO) == d);
    /* The UpdParams entry must be CSerBase's own, since this class doesn't replace it. */
    check_tail_slots(d, "7CSerDio", "8CSerBase");
    /* The request used KIND_DIO, but the device reports one more, 0x800001. */
    expect_int("GetType", GetType(d), KIND_DIO + 1);
    expect_text("GetNote", GetNote(d), "TQI1:");
    check_base_slots(d);
    expect_int("IsOpened", IsOpened(d), 0);
    check_closed(d, 0);
    expect_int("SetPort, the base's", SetPort(d, 5), 0);
    expect_int("SetBaud, the base's", SetBaud(d, 9600), 0);
    /* SetDef reports success, yet the note keeps its text; only the later Open with a name changes
       it. */
    expect_int("SetDef", SetDef(d, "other"), 1);
    expect_text("GetNote after SetDef", GetNote(d), "TQI1:");
    if (access("/dev/tqdio", F_OK) != 0) {
        /* The order matters: Open(NULL) must leave the first note in place, and Open("DIO0") then
           replaces it although the open itself fails. */
        expect_int("Open(NULL) without the node", Open(d, NULL), 0);
        expect_text("GetNote after Open(NULL)", GetNote(d), "TQI1:");
        expect_int("Open(\"DIO0\") without the node", Open(d, "DIO0"), 0);
        expect_text("GetNote after Open(\"DIO0\")", GetNote(d), "DIO0");
        expect_int("IsOpened after a failed Open", IsOpened(d), 0);
        check_closed(d, 0);
    }
    UpdParams(d, "ignored");
    expect_int("GetType after UpdParams", GetType(d), KIND_DIO + 1);
}

int main(int argc, char** argv)
{
    /* The exit status is 2 for wrong usage, 1 for a failed load or check, and 0 when all passed. */
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    /* Diagnostics of the module interleave with ours in order. */
    setvbuf(stdout, NULL, _IONBF, 0);
    /* RTLD_NOW resolves the module's function references at load time, so an unresolved one fails
       here and not in the middle of a check. RTLD_LOCAL keeps its symbols out of the global scope. */
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "FAIL dlopen: %s\n", dlerror());
        return 1;
    }
    int (*dllType)(void) = (int (*)(void))dlsym(module, "DllType");
    const char* (*dllNote)(void) = (const char* (*)(void))dlsym(module, "DllNote");
    int (*dllVersion)(void) = (int (*)(void))dlsym(module, "DllVersion");
    void* (*getSerManager)(void) = (void* (*)(void))dlsym(module, "GetSerManager");
    void (*freeSerManager)(void) = (void (*)(void))dlsym(module, "FreeSerManager");
    if (!dllType || !dllNote || !dllVersion || !getSerManager || !freeSerManager) {
        fprintf(stderr, "FAIL dlsym: an entry point is missing\n");
        return 1;
    }
    expect_int("DllType", dllType(), 0);
    expect_int("DllVersion", dllVersion(), 1);
    expect_text("DllNote", dllNote(), "tqSer.so for ISerBase, support COM, DIO, Net and USB");
    /* The pointers are compared, not the characters: the text must stay at one address. */
    expect_true("DllNote, same text every call", dllNote() == dllNote());

    void* manager = getSerManager();
    if (!manager) {
        fprintf(stderr, "FAIL GetSerManager: null\n");
        return 1;
    }
    expect_true("GetSerManager, same manager every call", getSerManager() == manager);
    /* GetSer is the first virtual method of the manager, hence slot 0. The pointer is fetched once
       and handed to each device check. */
    FnGetSer getSer = (FnGetSer)slot(manager, 0);
    expect_true("GetSer of the USB class gives nothing", getSer(manager, "usb0", KIND_USB + 1) == NULL);

    check_serial(getSer, manager);
    check_network(getSer, manager);
    check_dio(getSer, manager);

    device = "module";
    /* No device pointer obtained earlier is used past this point. */
    freeSerManager();
    void* again = getSerManager();
    /* Only non-null is required, because the allocator may place the new manager at the old
       address. */
    expect_true("a new manager after FreeSerManager", again != NULL);
    /* The second manager has to go before dlclose, which can unmap the code that frees it. */
    freeSerManager();
    dlclose(module);

    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("all checks passed");
    return 0;
}
