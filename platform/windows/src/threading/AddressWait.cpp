/*
 * Puts a thread to sleep while an atomic int holds a given value and wakes one sleeper, through
 * system functions looked up on first use. A return from the wait proves nothing about the word,
 * so callers must load it again; a waker must change the word before WakeOne.
 */
#include "threading/AddressWait.h"

#include <windows.h>

namespace Halvrin::System::Threading::Internal {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "the word is waited on as a plain int");

using WaitOnAddressFunction = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeByAddressFunction = VOID(WINAPI*)(PVOID);

// WaitOnAddress and WakeByAddressSingle, looked up once: they live in KernelBase.dll
// from Windows 8 on. Without them a waiter yields its processor and looks again.
struct AddressWaitFunctions {
    WaitOnAddressFunction wait = nullptr;
    WakeByAddressFunction wake = nullptr;

    AddressWaitFunctions()
    {
        if (HMODULE module = ::GetModuleHandleW(L"kernelbase.dll")) {
            wait = reinterpret_cast<WaitOnAddressFunction>(
                reinterpret_cast<void*>(::GetProcAddress(module, "WaitOnAddress")));
            wake = reinterpret_cast<WakeByAddressFunction>(
                reinterpret_cast<void*>(::GetProcAddress(module, "WakeByAddressSingle")));
        }
        // Both or neither: a thread that slept without a working wake would stay asleep.
        if (wait == nullptr || wake == nullptr)
            wait = nullptr, wake = nullptr;
    }
};

const AddressWaitFunctions& Functions()
{
    static const AddressWaitFunctions functions;
    return functions;
}

} // namespace

void WaitWhileEquals(std::atomic<int>& word, int value) noexcept
{
    const AddressWaitFunctions& functions = Functions();
    if (functions.wait == nullptr) {
        ::SwitchToThread();
        return;
    }
    // The system compares the word with this copy before sleeping: if value is 1 and the word is
    // already 0, the call returns at once and no wake is missed.
    int expected = value;
    functions.wait(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof(int), INFINITE);
}

void WakeOne(std::atomic<int>& word) noexcept
{
    const AddressWaitFunctions& functions = Functions();
    if (functions.wake != nullptr)
        functions.wake(reinterpret_cast<PVOID>(&word));
}

} // namespace Halvrin::System::Threading::Internal
