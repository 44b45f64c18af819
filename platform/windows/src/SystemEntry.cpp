// The entry of Halvrin.System.dll. The socket layer is ready for every program on the
// System library from the start, as on Linux, so the DLL starts Winsock when it is
// loaded and cleans it up when it is unloaded. The network library's own start-up
// and clean-up pair with Winsock's count on top of this one.
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: {
        // The library keeps no per-thread state that the loader would have to announce.
        ::DisableThreadLibraryCalls(module);
        WSADATA data {};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0 ? TRUE : FALSE;
    }
    case DLL_PROCESS_DETACH:
        ::WSACleanup();
        return TRUE;
    default:
        return TRUE;
    }
}
