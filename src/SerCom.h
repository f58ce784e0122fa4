#ifndef TQSER_SERCOM_H
#define TQSER_SERCOM_H

#include "SerBase.h"
#include "SerialDef.h"
#include "SerialSettings.h"

// A serial port reached through termios. The definition names the node and
// the line settings, for example ttyUSB0:115200,N,8,1.
class TQSER_API CSerCom : public CSerBase {
public:
    explicit CSerCom(int port);
    explicit CSerCom(const char* def);
    ~CSerCom() override;

    using CSerBase::Write;

    int Open(const char* def) override;
    int Close() override;
    int IsOpened() override;
    int GetHandle() override;
    int SetBaud(int baud) override;
    int Purge() override;
    int Read(unsigned char* buf, int size, int timeout) override;
    int Write(const unsigned char* data, int len) override;
    void UpdParams(const char* def) override;

    virtual void InitCom();
    virtual void UpdNote();
    // Lowers m_bWait and raises it again, for a host thread that watches it;
    // nothing in the module reads the flag. Kept, with WaitProc, because the
    // class is exported as it is: a host built against it calls Wait by its
    // slot in the virtual table.
    virtual int Wait();

    static int GetDefKind(const char* name);
    static int GetDefType(const char* def);
    static int WaitProc(void* device);

    // Open passes the parity letter "O", "E" or "N" and the flow letter "N";
    // the letters "S" for parity and "H" and "S" for flow are there for
    // hosts that call it themselves. The lower-case name is the exported
    // interface's; 0 when the line runs the settings, -1 when not.
    int set_opt(int fd, int nSpeed, int nBits, char cParity, int nStop, char cFlow);

    enum { NAME_SIZE = tq::SERIAL_NAME_SIZE };

    // The codes of m_nParity and m_nStopBits, as definitions and notes give
    // them. Mark and space parity run as none. The stop-bits code 1 is one
    // and a half, the default; the line runs it as one stop bit, and only
    // the code 2 sends two.
    enum {
        PARITY_NONE = tq::SERIAL_PARITY_NONE,
        PARITY_ODD = tq::SERIAL_PARITY_ODD,
        PARITY_EVEN = tq::SERIAL_PARITY_EVEN,
        PARITY_MARK = tq::SERIAL_PARITY_MARK,
        PARITY_SPACE = tq::SERIAL_PARITY_SPACE
    };
    enum { STOP_BITS_1 = tq::SERIAL_STOP_1, STOP_BITS_1_5 = tq::SERIAL_STOP_1_5, STOP_BITS_2 = tq::SERIAL_STOP_2 };

    char m_szName[NAME_SIZE];
    int m_nBaud;
    int m_nParity;
    int m_nDataBits;
    int m_nStopBits;
    int m_hCom;
    bool m_bWait;
    // The last port name did not fit m_szName: Open refuses rather than
    // reach a node the definition did not name.
    bool m_bNameCut;

private:
    int LineLost();
    void InitDefaults();
};

#endif
