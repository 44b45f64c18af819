// The library loader's entry on Linux (see Platform/LoaderEntry.h): a static object of
// the library runs the entry for the attach when it is built and for the detach when
// it is destroyed. Linux has no thread notifications, so ThreadAttach and ThreadDetach
// never come and DisableThreadLibraryCalls has nothing to switch off.
#pragma once

#include "Platform/LoaderEntry.h"

namespace Halvrin::Platform::Loader {

inline bool DisableThreadLibraryCalls(ModuleHandle)
{
    return true;
}

// Runs the entry for attach when built and for detach when destroyed. Defined as a
// static object last in the translation unit that holds the library's entry, so that
// the objects before it exist for both calls.
class EntryRegistration {
public:
    explicit EntryRegistration(EntryFunction entry)
        : entry_(entry)
        , attached_(entry_(nullptr, Reason::ProcessAttach))
    { }
    ~EntryRegistration()
    {
        if (attached_)
            entry_(nullptr, Reason::ProcessDetach);
    }
    EntryRegistration(const EntryRegistration&) = delete;
    EntryRegistration& operator=(const EntryRegistration&) = delete;

    // Whether the attach step succeeded.
    bool Attached() const { return attached_; }

private:
    EntryFunction entry_;
    bool attached_;
};

} // namespace Halvrin::Platform::Loader

#define HALVRIN_LIBRARY_ENTRY(function)                                                                                \
    static ::Halvrin::Platform::Loader::EntryRegistration halvrinLibraryEntry_                                         \
    {                                                                                                                  \
        function                                                                                                       \
    }
