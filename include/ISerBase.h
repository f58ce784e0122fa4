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
class TQSER_API ISerBase {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsBusy() = 0;
    virtual int GetType() = 0;
    virtual const char* GetNote() = 0;
    virtual int Open(const char* def) = 0;
    virtual int Close() = 0;
    virtual int IsOpened() = 0;
    virtual int GetHandle() = 0;
    virtual int SetDef(const char* def) = 0;
    virtual int SetPort(int port) = 0;
    virtual int SetBaud(int baud) = 0;
    virtual int SetTimeout(int multiplier, int constant) = 0;
    virtual int Purge() = 0;
    virtual int Read(unsigned char* buf, int size, int timeout) = 0;
    virtual int Write(const unsigned char* data, int len) = 0;
    virtual int Write(const unsigned char* text) = 0;
    virtual int InsertObserver(ISerObserver* observer) = 0;
    virtual int RemoveObserver(ISerObserver* observer) = 0;
};

#endif
