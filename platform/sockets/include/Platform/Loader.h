// The library loader's entry point, as the platform gives it. A shared library
// defines one entry function and names it with HALVRIN_LIBRARY_ENTRY; the platform
// calls it with ProcessAttach when the library is loaded (after the library's static
// objects are built) and with ProcessDetach when it is unloaded (before they are
// destroyed). Linux has no thread notifications, so ThreadAttach and ThreadDetach
// never come and DisableThreadLibraryCalls has nothing to switch off.
#pragma once

namespace Halvrin::Platform::Loader {

enum class Reason { ProcessAttach, ProcessDetach, ThreadAttach, ThreadDetach };

using ModuleHandle = void*;
using EntryFunction = bool (*)(ModuleHandle module, Reason reason);

inline bool DisableThreadLibraryCalls(ModuleHandle) { return true; }

// Runs the entry for attach when built and for detach when destroyed. Defined as a
// static object last in the translation unit that holds the library's entry, so that
// the objects before it exist for both calls.
class EntryRegistration {
public:
    explicit EntryRegistration(EntryFunction entry) : entry_(entry), attached_(entry_(nullptr, Reason::ProcessAttach)) {}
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

#define HALVRIN_LIBRARY_ENTRY(function) \
    static ::Halvrin::Platform::Loader::EntryRegistration halvrinLibraryEntry_{function}
