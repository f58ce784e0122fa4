#include "commands/LineStart.h"

#include "base/Report.h"

std::unique_ptr<OpenedDevice> OpenLogThenLine(const char* command, Session& session, const DeviceArgs& opt,
                                              LogFile& log)
{
    std::string error;
    if (!opt.log.empty() && !log.Open(opt.log, opt.hex, opt.timestamp, &error, opt.logBoth)) {
        Fail(command, error, EXIT_FAILED);
        return nullptr;
    }
    std::unique_ptr<OpenedDevice> opened(new OpenedDevice(command, session, opt));
    if (!opened->Ok())
        opened.reset();
    return opened;
}
