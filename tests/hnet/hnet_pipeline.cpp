// hnet_pipeline FIRST-ARGUMENTS... -- SECOND-ARGUMENTS...: runs two hnet.exe from this
// program's folder with the standard output of the first piped into the standard
// input of the second, as a console's `|` does, and waits for both. The first takes
// this program's standard input, the second its standard output; both share its
// standard error. Prints "first exited S1, second exited S2" to standard error and
// exits 0 when both exited 0, 1 otherwise.
//
// The checks run it under the emulator to see what a Linux reader of a Windows
// program's output cannot: that hnet ends its standard output while it runs on.
#include <cstdio>
#include <string>
#include <vector>

#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// One argument quoted for CommandLineToArgvW and the C runtime's parser.
std::wstring Quoted(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::wstring HnetBesideUs()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            std::wstring text(path.data(), length);
            return text.substr(0, text.find_last_of(L"\\/") + 1) + L"hnet.exe";
        }
        path.resize(path.size() * 2);
    }
}

// Starts hnet with `arguments` and the given standard handles, which must be
// inheritable; every other handle stays out of the child, so that the pipe's ends
// are held only where they belong.
HANDLE Start(const std::vector<std::wstring>& arguments, HANDLE input, HANDLE output, HANDLE error)
{
    const std::wstring program = HnetBesideUs();
    std::wstring line = Quoted(program);
    for (const std::wstring& argument : arguments)
        line += L" " + Quoted(argument);
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

HANDLE Inheritable(HANDLE handle)
{
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::wstring> first, second;
    bool inSecond = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if (!inSecond && argument == L"--")
            inSecond = true;
        else
            (inSecond ? second : first).push_back(argument);
    }
    if (!inSecond || first.empty() || second.empty()) {
        std::fputs("usage: hnet_pipeline FIRST-ARGUMENTS... -- SECOND-ARGUMENTS...\n", stderr);
        return 2;
    }
    // Neither end is inheritable as made: each child gets its end alone, through a
    // copy made for it and closed here once it has started.
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
        std::fputs("hnet_pipeline: cannot make the pipe\n", stderr);
        return 1;
    }
    HANDLE error = Inheritable(GetStdHandle(STD_ERROR_HANDLE));
    HANDLE firstInput = Inheritable(GetStdHandle(STD_INPUT_HANDLE));
    HANDLE firstOutput = Inheritable(writeEnd);
    CloseHandle(writeEnd);
    HANDLE firstProcess = Start(first, firstInput, firstOutput, error);
    CloseHandle(firstInput);
    CloseHandle(firstOutput);
    HANDLE secondInput = Inheritable(readEnd);
    CloseHandle(readEnd);
    HANDLE secondOutput = Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
    HANDLE secondProcess = firstProcess != nullptr ? Start(second, secondInput, secondOutput, error) : nullptr;
    CloseHandle(secondInput);
    CloseHandle(secondOutput);
    CloseHandle(error);
    if (firstProcess == nullptr || secondProcess == nullptr) {
        std::fputs("hnet_pipeline: cannot start hnet.exe\n", stderr);
        if (firstProcess != nullptr)
            TerminateProcess(firstProcess, 1);
        return 1;
    }
    HANDLE both[2] = { firstProcess, secondProcess };
    WaitForMultipleObjects(2, both, TRUE, INFINITE);
    DWORD firstStatus = 1, secondStatus = 1;
    GetExitCodeProcess(firstProcess, &firstStatus);
    GetExitCodeProcess(secondProcess, &secondStatus);
    std::fprintf(stderr, "first exited %lu, second exited %lu\n", static_cast<unsigned long>(firstStatus),
        static_cast<unsigned long>(secondStatus));
    return firstStatus == 0 && secondStatus == 0 ? 0 : 1;
}
