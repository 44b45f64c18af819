#include "threading/ThreadName.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <vector>

namespace Halvrin::System::Threading::Internal {

// Windows keeps names of any length.
const unsigned int kThreadNameLimit = 0;

namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);

// SetThreadDescription came late to kernel32, and the toolchain's import library may
// lack it: it is looked up once, and where it is missing threads stay unnamed.
SetThreadDescriptionFunction FindSetThreadDescription()
{
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr)
        return nullptr;
    FARPROC found = ::GetProcAddress(kernel, "SetThreadDescription");
    SetThreadDescriptionFunction function = nullptr;
    static_assert(sizeof(function) == sizeof(found));
    std::memcpy(&function, &found, sizeof(function));
    return function;
}

} // namespace

void NameCallingThread(const char* name)
{
    static const SetThreadDescriptionFunction setDescription = FindSetThreadDescription();
    if (setDescription == nullptr)
        return;
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    if (length <= 0)
        return;
    std::vector<wchar_t> wide(static_cast<std::size_t>(length));
    if (::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), length) != length)
        return;
    setDescription(::GetCurrentThread(), wide.data());
}

} // namespace Halvrin::System::Threading::Internal
