#ifndef TQSER_SERDIO_H
#define TQSER_SERDIO_H

#include "SerBase.h"

// Digital I/O through the driver node /dev/tqdio. No settings: the
// definition is only kept as the note.
class TQSER_API CSerDio : public CSerBase {
public:
    explicit CSerDio(const char* def);
    ~CSerDio() override;

    using CSerBase::Write;

    int Open(const char* def) override;
    int Close() override;
    int IsOpened() override;
    int GetHandle() override;
    // 1 when the positioning and the driver read succeeded, 0 when either
    // failed; not a count.
    int Read(unsigned char* buf, int size, int timeout) override;
    // data[0] is the line, data[1] the level; 0 when the driver took the
    // request, -1 when it refused it.
    int Write(const unsigned char* data, int len) override;

    int m_hDio;
};

#endif
