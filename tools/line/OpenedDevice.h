#ifndef TQSER_TOOL_OPENEDDEVICE_H
#define TQSER_TOOL_OPENEDDEVICE_H

#include <memory>

#include "base/Session.h"
#include "line/Definition.h"
#include "line/DeviceLine.h"

// The arguments of a command that talks to a device: its own options beside
// the device options. -1 when the command goes on; otherwise its exit
// status, with the help shown or the bad argument said.
int ReadDeviceCommand(const char* command, const char* usage, Session& session, const Args& args,
                      ParsedArgs* parsed, DeviceArgs* opt);

// What every command that talks to a device does first and last: loads the
// module, catches the stop signals, gets the device from the manager and
// opens it (locked, unless told not to); at the end closes the device
// before the manager goes. Every failure is said on standard error.
class OpenedDevice {
public:
    OpenedDevice(const char* command, Session& session, const DeviceArgs& opt);
    ~OpenedDevice();
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;

    bool Ok() const { return m_link != nullptr; }
    CDeviceLine& Line() const { return *m_link; }
    int StopFd() const { return m_stopFd; }
    // The line is left as it runs now at the end, not put back as found.
    void KeepAsSet() { m_putBack = false; }

private:
    kit::Module* m_module = nullptr;
    std::unique_ptr<CDeviceLine> m_link;
    int m_stopFd = -1;
    bool m_putBack = false;
};

#endif
