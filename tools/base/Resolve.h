#ifndef TQSER_TOOL_RESOLVE_H
#define TQSER_TOOL_RESOLVE_H

#include <string>

// Host names for the network definitions and --listen: the tool resolves
// them, the module is given the IPv4 address.

// "localhost", or a name with a dot that starts with a letter and ends in
// a label that is not a number (plc.local, gw.example.net), either with the
// root's dot at its end: text no serial node is named by, nor an address.
bool IsHostName(const std::string& host);

// Text a host name may be (letters, digits, '-' and '.', starting with a
// letter or digit), that is no address: where only a host can stand (the
// host of --listen or --connect), any such text is looked up.
bool IsNameText(const std::string& host);

// The first IPv4 address of `host` as a dotted quad; false and `*error`,
// naming the host, when it has none.
bool ResolveIpv4(const std::string& host, std::string* address, std::string* error);

// How messages show `address`: "plc.local (10.0.0.5)" when this run
// resolved it from that name, else the address itself.
std::string HostShown(const std::string& address);

#endif
