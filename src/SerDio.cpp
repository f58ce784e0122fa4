#include "SerDio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Identifiers.h"
#include "SysUtil.h"

namespace {

// The driver serves the input block from this byte offset.
const off_t DIO_INPUT_OFFSET = 6;
const unsigned long DIO_LEVEL_LOW = 0;
const unsigned long DIO_LEVEL_HIGH = 1;

}  // namespace

CSerDio::CSerDio(const char* def) : CSerBase(def)
{
    m_nKind = SER_KIND_DIO;
    m_nPort = 1;
    m_strNote = "TQI1:";
    if (def)
        m_strNote = def;
    m_hDio = -1;
}

// Destroying a device never closes it; the host closes what it opened.
CSerDio::~CSerDio() = default;

int CSerDio::Open(const char* def)
{
    if (def)
        m_strNote = def;
    // Reopening must not leave the earlier descriptor without an owner.
    Close();
    int fd = tq::AboveStdio(open(tq::DIO_NODE, O_RDWR | O_CLOEXEC));
    m_hDio = fd < 0 ? -1 : fd;
    return IsOpened();
}

// Close asks the device's own (virtual) IsOpened, and always succeeds.
int CSerDio::Close()
{
    if (IsOpened())
        tq::CloseFd(&m_hDio);
    return 1;
}

int CSerDio::IsOpened()
{
    return m_hDio != -1 ? 1 : 0;
}

int CSerDio::GetHandle()
{
    return m_hDio;
}

int CSerDio::Read(unsigned char* buf, int size, int)
{
    if (!IsOpened() || !buf || size < 0)
        return -1;
    // Unpositioned, the read would hand out some other block of the driver.
    if (lseek(m_hDio, DIO_INPUT_OFFSET, SEEK_SET) < 0)
        return 0;
    // 1 only when the driver handed over a block: a read of nothing (the
    // node holds no input at the offset) is no success.
    return read(m_hDio, buf, static_cast<size_t>(size)) > 0 ? 1 : 0;
}

int CSerDio::Write(const unsigned char* data, int len)
{
    // The request needs both the line and the level byte.
    if (!IsOpened() || !data || len < 2)
        return -1;
    const unsigned long request = data[1] == 0 ? DIO_LEVEL_LOW : DIO_LEVEL_HIGH;
    const int line = data[0] + 1;
    return ioctl(m_hDio, request, line) < 0 ? -1 : 0;
}
