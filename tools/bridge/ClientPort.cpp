/*
 * Words a client's change of the line for the log; an unknown parity code shows as "?".
 */
#include "bridge/ClientPort.h"

#include "SerialSettings.h"

const char* ParityName(unsigned char code)
{
    const tq::ParityRow* row = tq::ParityOfRfc2217(code);
    return row != nullptr ? row->name : "?";
}

const char* FlowName(unsigned char code)
{
    return code == rfc2217::FLOW_HARDWARE ? "RTS/CTS" : code == rfc2217::FLOW_XONXOFF ? "XON/XOFF" : "none";
}

// Called once the change is made, so Describe gives the new settings.
void ClientPort::Changed(const std::string& what) const
{
    Say(m_label.c_str(), "client " + m_client + " set " + what + "; the line runs " + m_line.Describe());
}
