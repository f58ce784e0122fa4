#ifndef TQSER_RULES_IDENTIFIERS_H
#define TQSER_RULES_IDENTIFIERS_H

// How a type identifier names a device: the class the manager makes for
// it, the serial family and the port, and the fixed node of the digital
// I/O class. Header-only and the standard library alone: the module, the
// tool and the tests read identifiers by these same rules.

#include "ISerBase.h"

namespace tq {

constexpr int CLASS_MASK = 0xF00000;
// The class with the serial family bits.
constexpr int FAMILY_MASK = 0xFF0000;
constexpr int PORT_MASK = 0xFFFF;

enum class DeviceClass { Serial, Network, Dio, Usb };

// The class the manager makes for a request type: any code it does not
// name, 0 included, is the serial class.
constexpr DeviceClass ClassOfRequest(int type)
{
    switch (type & CLASS_MASK) {
    case SER_KIND_NET:
        return DeviceClass::Network;
    case SER_KIND_USB:
        return DeviceClass::Usb;
    case SER_KIND_DIO:
        return DeviceClass::Dio;
    default:
        return DeviceClass::Serial;
    }
}

// The serial family code of a serial identifier: SER_KIND_COM485,
// SER_KIND_COMUSB, or SER_KIND_COM for any other.
constexpr int SerialKindOf(int id)
{
    const int family = id & FAMILY_MASK;
    return family == SER_KIND_COM485 || family == SER_KIND_COMUSB ? family : SER_KIND_COM;
}

// Identifiers are sums taken modulo 2^32.
constexpr int AddWrap(int a, int b)
{
    return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

constexpr int ShiftOctet(int octet)
{
    return static_cast<int>(static_cast<unsigned>(octet) << 24);
}

// The one node of the digital I/O class.
constexpr char DIO_NODE[] = "/dev/tqdio";

}  // namespace tq

#endif
