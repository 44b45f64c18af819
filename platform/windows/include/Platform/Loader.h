// The library loader's entry on Windows (see Platform/LoaderEntry.h): the DLL's
// DllMain. The runtime builds the static objects before it calls DllMain for the
// attach and destroys them after the detach, and thread notifications come until
// DisableThreadLibraryCalls switches them off.
#pragma once

#include "Platform/LoaderEntry.h"

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>

namespace Halvrin::Platform::Loader {

inline bool DisableThreadLibraryCalls(ModuleHandle module)
{
    return ::DisableThreadLibraryCalls(static_cast<HMODULE>(module)) != FALSE;
}

// What DllMain hands the entry: the loader's reason as a Reason. A reason the entry
// does not know is passed over as a success.
inline BOOL CallEntry(EntryFunction entry, HINSTANCE module, DWORD reason)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return entry(module, Reason::ProcessAttach) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        return entry(module, Reason::ProcessDetach) ? TRUE : FALSE;
    case DLL_THREAD_ATTACH:
        return entry(module, Reason::ThreadAttach) ? TRUE : FALSE;
    case DLL_THREAD_DETACH:
        return entry(module, Reason::ThreadDetach) ? TRUE : FALSE;
    default:
        return TRUE;
    }
}

// The same entry when the library's code is linked into a program instead of a DLL
// (the internal static library of the tests): the loader calls no DllMain of a
// program, so a static object runs the attach when it is built and the detach when it
// is destroyed, as on Linux. Inside a DLL it does nothing and DllMain does the work.
class ProgramEntryRegistration {
public:
    explicit ProgramEntryRegistration(EntryFunction entry)
        : entry_(entry)
        , attached_(InProgram() && entry_(::GetModuleHandleW(nullptr), Reason::ProcessAttach))
    { }
    ~ProgramEntryRegistration()
    {
        if (attached_)
            entry_(::GetModuleHandleW(nullptr), Reason::ProcessDetach);
    }
    ProgramEntryRegistration(const ProgramEntryRegistration&) = delete;
    ProgramEntryRegistration& operator=(const ProgramEntryRegistration&) = delete;

private:
    // Whether this code lies in the process's program rather than in a DLL.
    static bool InProgram()
    {
        static const char marker = 0;
        HMODULE module = nullptr;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                reinterpret_cast<LPCWSTR>(&marker), &module))
            return false;
        return module == ::GetModuleHandleW(nullptr);
    }

    EntryFunction entry_;
    bool attached_;
};

} // namespace Halvrin::Platform::Loader

// A FALSE from the attach makes the loader refuse the DLL. Defined last in the
// translation unit that holds the library's entry, so that in a program the objects
// before it exist for both calls.
#define HALVRIN_LIBRARY_ENTRY(function)                                                                                \
    extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)                                             \
    {                                                                                                                  \
        return ::Halvrin::Platform::Loader::CallEntry(function, module, reason);                                       \
    }                                                                                                                  \
    static ::Halvrin::Platform::Loader::ProgramEntryRegistration halvrinProgramEntry_                                  \
    {                                                                                                                  \
        function                                                                                                       \
    }
