#ifndef TQSER_SERUSB_H
#define TQSER_SERUSB_H

#include "SerBase.h"

// Placeholder for a USB device: every operation keeps the base default, and
// the manager never hands one out.
class TQSER_API CSerUsb : public CSerBase {
public:
    CSerUsb();
    ~CSerUsb() override;
};

#endif
