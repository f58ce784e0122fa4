#ifndef TQSER_TOOL_LINESETTINGS_H
#define TQSER_TOOL_LINESETTINGS_H

#include <functional>
#include <string>

#include "ISerBase.h"
#include "Rfc2217.h"

// A serial line as a remote client controls it: each change becomes a new
// definition that the line is opened with again, as any host's would, and
// is kept only when the line runs it; the modem lines and the break go
// through the open line's descriptor.
class CLineSettings : public rfc2217::IComPort {
public:
    // Opens the line with a definition, taking whatever locks the caller
    // holds on it along; true when it is open.
    using Reopen = std::function<bool(const std::string& def)>;

    // `def` is the definition `dev` runs now: NODE:SPEED,PARITY,DATA,STOP.
    CLineSettings(ISerBase* dev, const std::string& def, Reopen reopen);

    const std::string& Definition() const { return m_def; }

    std::uint32_t SetBaud(std::uint32_t baud) override;
    unsigned char SetDataSize(unsigned char size) override;
    unsigned char SetParity(unsigned char parity) override;
    unsigned char SetStopSize(unsigned char stop) override;
    bool SetModemLine(bool dtr, bool on) override;
    bool ModemLine(bool dtr) override;
    void SetBreak(bool on) override;
    void Purge(unsigned char which) override;
    unsigned char ModemState() override;

private:
    // One field of the settings changed; the old definition comes back
    // when the line does not run the new one.
    bool Try(long speed, char parity, int data, const char* stop);
    std::string Compose(long speed, char parity, int data, const char* stop) const;
    long LineSpeed() const;
    bool TwoStopBits() const;

    std::string m_node;
    long m_speed = 9600;
    char m_parity = 'N';
    int m_data = 8;
    std::string m_stop = "1";
    std::string m_def;
    ISerBase* m_dev;
    Reopen m_reopen;
    bool m_dtr = true;
    bool m_rts = true;
};

#endif
