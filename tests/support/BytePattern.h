#ifndef TQSER_TEST_BYTEPATTERN_H
#define TQSER_TEST_BYTEPATTERN_H

#include <cstddef>
#include <string>

// A deterministic byte pattern, so that a lost, doubled or reordered byte
// shows in a comparison.
std::string BytePattern(std::size_t size, unsigned seed = 1);

#endif
