/*
 * Brings a device up in steps; a failed step returns early with the link unset, so callers must
 * check Ok() before using Line(). The device comes from the module's manager, is wrapped in a link
 * with its settings and then opened, and the destructor undoes this in reverse. Reading the
 * arguments comes first and fills the options the constructor works from.
 */
#include "line/OpenedDevice.h"

#include "base/Options.h"
#include "base/Report.h"
#include "base/Signals.h"

OpenedDevice::OpenedDevice(const char* command, Session& session, const DeviceArgs& opt)
{
    m_module = session.Load();
    if (m_module == nullptr)
        return;
    m_stopFd = CatchStopSignals();
    const CheckedDef& def = opt.def;
    ISerBase* dev = m_module->Manager()->GetSer(def.def.c_str(), def.type);
    if (dev == nullptr) {
        Fail(command, "the manager makes no device for '" + def.def + "' with type " + Hex32(def.type), EXIT_FAILED);
        return;
    }
    auto link = std::make_unique<CDeviceLine>(dev, def.type, def.def, opt.lock);
    if (!def.path.empty())
        link->FollowPath(def.path, def.settings);
    link->Settings().WantFlow(opt.flow);
    link->Settings().LowerAtOpen(opt.lowerDtr, opt.lowerRts);
    std::string why;
    if (!link->Open(&why)) {
        Fail(command, why, EXIT_FAILED);
        return;
    }
    // Handed over only once Open succeeded: on a failure the local link goes at the return, Ok()
    // stays false and the destructor puts nothing back.
    m_link = std::move(link);
    m_putBack = !opt.noReset;
}

OpenedDevice::~OpenedDevice()
{
    if (m_link && m_putBack)
        m_link->PutBack();
    // Devices outlive Close until the manager goes; the host closes first.
    m_link.reset();
    if (m_module != nullptr)
        m_module->FreeManager();
}

int ReadDeviceCommand(const char* command, const char* usage, Session& session, const Args& args,
                      ParsedArgs* parsed, DeviceArgs* opt)
{
    const int early = ReadCommand(command, usage, session, args, CommandOptions(command), Positional::Any, parsed);
    if (early >= 0)
        return early;
    const std::string error = ReadDeviceArgs(*parsed, opt);
    if (!error.empty())
        return Fail(command, error, EXIT_USAGE);
    return -1;
}
