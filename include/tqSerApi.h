#ifndef TQSER_API_H
#define TQSER_API_H

// The module is built with hidden visibility; what a host may reach carries
// this mark.
#if defined(__GNUC__)
#define TQSER_API __attribute__((visibility("default")))
#else
#define TQSER_API
#endif

#endif
