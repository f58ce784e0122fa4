/*
 * Passes 1 to the base constructor and adds nothing else.
 */
#include "SerUsb.h"

CSerUsb::CSerUsb() : CSerBase(1) {}

CSerUsb::~CSerUsb() = default;
