#ifndef TQSER_ISERBASE_H
#define TQSER_ISERBASE_H

#include "tqSerApi.h"

// Device type identifiers are sums of a class code, a port in the low 16 bits
// and, for network devices, the last octet of the host shifted left by 24.
enum {
    SER_KIND_COM    = 0x100000,
    SER_KIND_COM485 = 0x110000,
    SER_KIND_COMUSB = 0x120000,
    SER_KIND_NET    = 0x200000,
    SER_KIND_USB    = 0x400000,
    SER_KIND_DIO    = 0x800000
};

// Belongs to the host; the module only stores pointers to it.
class ISerObserver;

// The device interface. Hosts call these by their position in the virtual
// table, so their order must never change.
//
// Classes: serial (a termios line; SER_KIND_COM, _COM485, _COMUSB), network
// (TCP client, UDP unicast "u", UDP broadcast "b"; SER_KIND_NET) and digital
// I/O (SER_KIND_DIO). Control results are 1 for success and 0 for failure;
// nothing throws, and errno is left as the failing system call set it, or,
// where no call failed, says why (EIO a line that hung up, EINVAL a
// definition that names no address or port, ETIMEDOUT no answer). A
// device is single-threaded: a host that shares one between threads holds
// Lock around each call. No call blocks beyond the bounds given here, and a
// host's signal (a timer without SA_RESTART) neither ends a wait early nor
// fails a call. No descriptor the module opens is ever 0, 1 or 2, so a host
// that closed its standard streams gets no device there.
class TQSER_API ISerBase {
public:
    // The device's spin lock; no operation of the module takes it. IsBusy
    // is true between Lock and Unlock, readable from any thread.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsBusy() = 0;
    // The identifier the current settings give (class + port, + the host's
    // last octet << 24 for network devices); may change with SetDef/Open.
    // A network port outside 0..65535 stays in the note as written, and
    // only its low 16 bits enter the identifier.
    // Only the port digit in front of the first ":" counts: ttyS0 and
    // ttyAMA0, ttyS2 and ttyS12 share an identifier, and so one device.
    virtual int GetType() = 0;
    // The current settings as text; the pointer is valid until the settings
    // change or the manager is freed.
    virtual const char* GetNote() = 0;
    // Takes `def` in, closes what it held, opens: 1 or 0. Serial and
    // network: null or "" keeps the settings. Digital I/O: any `def` but
    // null becomes the note as it stands ("" an empty one). Serial: a speed, size or stop-bits code it does not
    // know runs as its default (a speed outside its table 600, 1200, ...,
    // 230400 as 115200, sizes other than 5..7 as 8, stop bits other than 2
    // as one) and gives 1; 0
    // when the line cannot run known settings (a pseudo-terminal runs any
    // framing). Both queues are discarded (tcflush), output queued before
    // the Open included; closing a held line first waits as Close does.
    // TCP: blocks up to 3 x 5 s connecting. UDP: does not block. Network:
    // 0 without a socket for a port outside 0..65535.
    virtual int Open(const char* def) = 0;
    // Releases the descriptor; 1, also when closed. Serial: the kernel
    // first lets the line send what it holds (its closing wait, 30 s at
    // most by default on a UART).
    virtual int Close() = 0;
    // Serial, digital I/O: 1 while a descriptor is held; never blocks.
    // Network: 1 while open; a closed device is opened again with the
    // stored settings and the result of that Open is returned (TCP: up to
    // 3 x 5 s).
    virtual int IsOpened() = 0;
    // Serial, digital I/O: the descriptor (blocking; -1 while closed).
    // Network: always -1, the socket is not handed out.
    virtual int GetHandle() = 0;
    // Takes a definition in; 1 (digital I/O: 1, the definition is ignored).
    // Serial and TCP: it reaches an open line or connection at the next
    // Open. UDP: host and port are used from the next Write on.
    virtual int SetDef(const char* def) = 0;
    // Network: below 65536 the socket port, else its low 16 bits the
    // identifier's port; 1; the note stays as it was. Others: 0, nothing
    // changes.
    virtual int SetPort(int port) = 0;
    // Serial: the speed for the next Open; 1; the note stays as it was.
    // Others: 0.
    virtual int SetBaud(int baud) = 0;
    // The network Read's wait: multiplier x size + constant, in ms; 1.
    // Serial and digital I/O keep but never use it.
    virtual int SetTimeout(int multiplier, int constant) = 0;
    // Serial: discards both queues; 1, or 0 when closed or on failure.
    // Network: drops the input queued now, bounded in time; 1, or 0 when
    // closed. Digital I/O: 0.
    virtual int Purge() = 0;
    // Returns at once with what is there, up to `size`; never fills.
    // Serial: waits up to 100 ms whatever `timeout` says; bytes, 0 when
    //   nothing arrived, -1 when closed or failed; a line that hung up
    //   (far end gone, converter unplugged) gives -1 and closes the device.
    // Network: waits `timeout` ms if > 0, without limit if -1, else
    //   multiplier x size + constant (defaults 10, 1000; 0 or less: no
    //   wait, the receive blocks). TCP/UDP unicast: bytes (one datagram,
    //   cut to size), -1 on a time-out (the device stays open), -1 and
    //   closed on a failure; a TCP peer that closed gives 0 at once, for
    //   every call. Broadcast: 0 on a time-out. Prints two lines to stdout
    //   around each receive (none on a time-out or a failed wait).
    // Digital I/O: 1 when the driver handed over input, 0 when it read
    //   nothing or failed, -1 closed or `buf` null.
    // A negative size gives -1.
    virtual int Read(unsigned char* buf, int size, int timeout) = 0;
    // One write or send, never retried once a byte went: the count the
    // system took (may be short), or -1. Serial: blocks while the output
    // queue is full; EIO (line gone) closes the device. Network (TCP, UDP
    // unicast and broadcast): waits at most 2 s for room, a peer that
    // stopped reading included; then the count that went, or -1 when none
    // did. A failed network send closes the device.
    // Digital I/O: data[0] is the line, data[1] the level; 0 when the
    // driver took it, -1 otherwise (also below 2 bytes).
    virtual int Write(const unsigned char* data, int len) = 0;
    // The text up to its terminator, as above; -1 for null.
    virtual int Write(const unsigned char* text) = 0;
    // Stores the pointer once (never calls it): its index, -1 for null.
    virtual int InsertObserver(ISerObserver* observer) = 0;
    // The index it had, or -1 when not stored.
    virtual int RemoveObserver(ISerObserver* observer) = 0;
};

#endif
