#ifndef TQSER_TEST_RESOLVERFILES_H
#define TQSER_TEST_RESOLVERFILES_H

#include <gtest/gtest.h>

#include <string>

// Name look-ups that do not depend on the machine: a minimal system or a
// container image need not have /etc/services, nor an /etc/hosts that names
// localhost and the machine itself.
//
// UseOwnResolverFiles gives this process a host name and resolver files of
// its own, in private UTS and mount namespaces (an overlay on /etc, kept in
// memory; the system's files are untouched): OWN_HOST_NAME at
// OWN_HOST_ADDRESS with the canonical name OWN_HOST_CANONICAL, localhost at
// 127.0.0.1, IPV6_ONLY_HOST at fd00::1 alone, the service "http" at 80, and
// only the files consulted, so no look-up asks a name server. Needs the right to make namespaces (root);
// false with the reason otherwise. Call it while the process has one thread.
// Later calls give the first result.
bool UseOwnResolverFiles(std::string* why);

// True when names resolve as the tests expect: with the files above, or
// else with the system's own files if they already give localhost, "http"
// and the machine's name. False with the reason otherwise.
bool NamesResolve(std::string* why);

// Skips the test, with the reason, unless names resolve as expected.
#define REQUIRE_NAMES()                                  \
    if (std::string why_; !NamesResolve(&why_))          \
    GTEST_SKIP() << why_

extern const char* const OWN_HOST_NAME;
extern const char* const OWN_HOST_CANONICAL;
extern const char* const OWN_HOST_ADDRESS;
extern const char* const IPV6_ONLY_HOST;

#endif
