/*
 * Sets and reads the options of one socket by key. The int and bool overloads funnel into SetRaw
 * and GetRaw, which check the key, resolve it to a level and an option, and only then load the
 * socket and make the socket call, converting units for extension keys. A failed read leaves the
 * caller's output unwritten.
 */
#include "Frame/LinkConfig.h"

#include "Frame/LastError.h"
#include "Frame/LinkConfigExtensionKeys.h"

namespace Halvrin::Network::Impl::TCP {
namespace {

// Where a key's option lives: one of the four original keys, or an extension key,
// which may count in other units than its option.
struct ResolvedKey {
    int level = 0;
    int option = 0;
    const ExtensionKey* extension = nullptr;
};

// Tries the option table first, so a key present in both tables would get its plain meaning.
// `extension` stays null for a table key, which tells the callers not to convert units. The key
// must not be null, since both lookups measure its length.
bool Resolve(const char* key, ResolvedKey& resolved)
{
    OptionEntry entry {};
    if (FindOption(key, entry)) {
        resolved.level = entry.level;
        resolved.option = entry.option;
        return true;
    }
    if (const ExtensionKey* extension = FindExtensionKey(key)) {
        resolved.level = extension->level;
        resolved.option = extension->option;
        resolved.extension = extension;
        return true;
    }
    return false;
}

} // namespace

bool LinkConfig::SetValue(const char* key, int value)
{
    return SetRaw(key, value);
}

bool LinkConfig::SetValue(const char* key, bool value)
{
    return SetRaw(key, value ? 1 : 0);
}

bool LinkConfig::GetValue(const char* key, int* value)
{
    if (value == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    return GetRaw(key, value);
}

bool LinkConfig::GetValue(const char* key, bool* value)
{
    if (value == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    // Reads into a local int, because GetRaw writes a whole int and the caller's bool may be
    // smaller. GetRaw has already stored the last error on either outcome.
    int raw = 0;
    if (!GetRaw(key, &raw))
        return false;
    *value = raw != 0;
    return true;
}

bool LinkConfig::SetRaw(const char* key, int value)
{
    if (key == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ResolvedKey entry {};
    if (!Resolve(key, entry)) {
        SetLastError(ErrorCode::NotFound);
        return false;
    }
    // With 1000 key units to one option unit, 1500 is set as 2 and reads back as 2000; a bool true
    // becomes 1, then rounds up to 1.
    if (entry.extension != nullptr)
        value = ToOptionValue(*entry.extension, value);
    // Loaded once, so the check and the call below use the same handle even if MarkSocketClosed
    // runs in between.
    const Sockets::SOCKET socket = socket_.load(std::memory_order_acquire);
    if (socket == Sockets::INVALID_SOCKET
        || Sockets::setsockopt(socket, entry.level, entry.option, reinterpret_cast<const char*>(&value), sizeof(value))
            == Sockets::SOCKET_ERROR) {
        SetLastError(ErrorCode::SocketOptionFailed);
        return false;
    }
    SetLastError(ErrorCode::Success);
    return true;
}

// `value` is written only when the option was read.
bool LinkConfig::GetRaw(const char* key, int* value)
{
    if (key == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ResolvedKey entry {};
    if (!Resolve(key, entry)) {
        SetLastError(ErrorCode::NotFound);
        return false;
    }
    const Sockets::SOCKET socket = socket_.load(std::memory_order_acquire);
    int buffer = 0;
    int length = sizeof(buffer);
    if (socket == Sockets::INVALID_SOCKET
        || Sockets::getsockopt(socket, entry.level, entry.option, reinterpret_cast<char*>(&buffer), &length)
            == Sockets::SOCKET_ERROR) {
        SetLastError(ErrorCode::SocketOptionFailed);
        return false;
    }
    *value = entry.extension != nullptr ? FromOptionValue(*entry.extension, buffer) : buffer;
    SetLastError(ErrorCode::Success);
    return true;
}

} // namespace Halvrin::Network::Impl::TCP
