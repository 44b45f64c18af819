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

// How long one address wait lasts before the thread looks in on the system.
constexpr DWORD ApcTurnMs = 20;

} // namespace

void WaitWhileEquals(std::atomic<int>& word, int value) noexcept
{
    const AddressWaitFunctions& functions = Functions();
    if (functions.wait == nullptr) {
        ::SwitchToThread();
        return;
    }
    int expected = value;
    if (functions.wait(reinterpret_cast<volatile VOID*>(&word), &expected, sizeof(int), ApcTurnMs))
        return;
    // Timed out: one zero wait on a kernel object before the caller waits again. It
    // returns at once and runs nothing of the program's (it is not alertable); under
    // wine it is also the call that lets this thread finish the overlapped operations
    // it started, whose completions wine carries out on the starting thread and whose
    // futex-based address wait never gives it the chance. A thread that posted a
    // receive and then waits here for its completion (a Stop) would otherwise wait for
    // good.
    ::WaitForSingleObject(::GetCurrentThread(), 0);
}

void WakeOne(std::atomic<int>& word) noexcept
{
    const AddressWaitFunctions& functions = Functions();
    if (functions.wake != nullptr)
        functions.wake(reinterpret_cast<PVOID>(&word));
}

} // namespace Halvrin::System::Threading::Internal
