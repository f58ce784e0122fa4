// A host of the module: loads tqSer.so, opens the serial device named on
// the command line, sends a line and reads the echo back.
//   g++ host.cpp $(pkg-config --cflags tqser) \
//       -DTQSER_PLUGIN="\"$(pkg-config --variable=plugin tqser)\"" -ldl
#include <dlfcn.h>
#include <cstdio>
#include <cstring>

#include "ISerManager.h"

#ifndef TQSER_PLUGIN
#error "define TQSER_PLUGIN as the module's path in quotes (pkg-config --variable=plugin tqser)"
#endif

int main(int argc, char** argv)
{
    const char* def = argc > 1 ? argv[1] : "ttyUSB0:115200,N,8,1";
    void* so = dlopen(TQSER_PLUGIN, RTLD_NOW);
    if (!so) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto getManager = reinterpret_cast<PFN_GetSerManager>(dlsym(so, "GetSerManager"));
    auto freeManager = reinterpret_cast<PFN_FreeSerManager>(dlsym(so, "FreeSerManager"));
    if (!getManager || !freeManager) {
        std::fprintf(stderr, "%s: not a tqSer module\n", TQSER_PLUGIN);
        return 1;
    }

    const char ping[] = "ping\r\n";
    const int want = static_cast<int>(std::strlen(ping));
    unsigned char buf[256];
    int got = 0;
    ISerBase* dev = getManager()->GetSer(def, 0);  // 0: the class from the definition
    if (dev && dev->Open(def) == 1) {
        dev->Write(reinterpret_cast<const unsigned char*>(ping), want);
        // Each serial Read waits up to 100 ms: give the echo a second.
        for (int i = 0; i < 10 && got < want; ++i) {
            const int n = dev->Read(buf + got, static_cast<int>(sizeof buf) - got, 0);
            if (n < 0)
                break;
            got += n;
        }
        dev->Close();  // the manager never closes devices
        std::printf("%s: %d of %d bytes back\n", def, got, want);
    } else {
        std::fprintf(stderr, "%s: cannot open\n", def);
    }
    freeManager();  // destroys every device
    dlclose(so);
    return got == want && std::memcmp(buf, ping, want) == 0 ? 0 : 1;
}
