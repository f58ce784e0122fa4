#ifndef TQSER_DESCRIPTORDEVICE_H
#define TQSER_DESCRIPTORDEVICE_H

#include <unistd.h>

// Close, IsOpened and GetHandle of a device over one descriptor member `fd`,
// -1 while closed, written once for the serial and the digital I/O device:
// their classes and members are fixed, so the definitions are shared, not a
// base. Close asks the device's own (virtual) IsOpened and always succeeds.
#define TQ_DESCRIPTOR_DEVICE_MEMBERS(Class, fd) \
    int Class::Close()                          \
    {                                           \
        if (IsOpened()) {                       \
            close(fd);                          \
            fd = -1;                            \
        }                                       \
        return 1;                               \
    }                                           \
                                                \
    int Class::IsOpened()                       \
    {                                           \
        return fd != -1 ? 1 : 0;                \
    }                                           \
                                                \
    int Class::GetHandle()                      \
    {                                           \
        return fd;                              \
    }

#endif
