// Attributes and user data of a TCP link, and their release at destruction.
#include "Async/ScopedLock.h"
#include "Frame/LastError.h"
#include "TCP/Link.h"
#include "TCP/LinkHandle.h"

namespace Halvrin::Network::Impl::TCP {

bool Link::SetData(void* data, const ReleaseFunction& release, void* userData)
{
    data_ = data;
    dataRelease_ = release;
    dataReleaseUserData_ = userData;
    SetLastError(ErrorCode::Success);
    return true;
}

bool Link::SetData(void* data)
{
    data_ = data;
    SetLastError(ErrorCode::Success);
    return true;
}

void* Link::GetData()
{
    SetLastError(ErrorCode::Success);
    return data_;
}

std::optional<Link::Attributes::iterator> Link::FindEntry(const char* name)
{
    if (!attributes_)
        return std::nullopt;
    const auto found = attributes_->entries.find(name);
    if (found == attributes_->entries.end())
        return std::nullopt;
    return found;
}

bool Link::AddAttribute(const char* name, void* value, const ReleaseFunction& release, void* userData)
{
    if (name == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(attributeLock_);
    if (!attributes_)
        attributes_.reset(new AttributeMap);
    Attributes& entries = attributes_->entries;
    const auto place = entries.lower_bound(name);
    if (place != entries.end() && place->first == name) {
        SetLastError(ErrorCode::AlreadyExists);
        return false;
    }
    // The name is copied once, here; the lookups compare against the copy in place.
    entries.emplace_hint(place, MPHeapString(name), AttributeEntry { value, release, userData });
    SetLastError(ErrorCode::Success);
    return true;
}

bool Link::AddAttribute(const char* name, void* value)
{
    return AddAttribute(name, value, nullptr, nullptr);
}

bool Link::RemoveAttribute(const char* name)
{
    if (name == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(attributeLock_);
    const auto found = FindEntry(name);
    if (!found) {
        SetLastError(ErrorCode::NotFound);
        return false;
    }
    attributes_->entries.erase(*found);
    SetLastError(ErrorCode::Success);
    return true;
}

bool Link::FindAttribute(const char* name, void** value)
{
    if (name == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        return false;
    }
    ScopedLock guard(attributeLock_);
    const auto found = FindEntry(name);
    if (!found) {
        SetLastError(ErrorCode::NotFound);
        return false;
    }
    if (value != nullptr)
        *value = (*found)->second.value;
    SetLastError(ErrorCode::Success);
    return true;
}

void Link::RunReleaseFunctions()
{
    // The walk goes over a copy taken under attributeLock, so every attribute present
    // now gets its call exactly once, even when a release function adds or removes
    // attributes of this link. The functions themselves run without the lock: they
    // are the application's code, which runs holding nothing of the library's.
    Attributes present;
    {
        ScopedLock guard(attributeLock_);
        if (attributes_) {
            try {
                present = attributes_->entries;
            } catch (const std::bad_alloc&) {
                // No memory for a copy: the entries themselves are taken, so each still
                // gets its call; the link's map is left empty for the release functions.
                present.swap(attributes_->entries);
            }
        }
    }
    Network::Link::_Handle* const handle = ToHandle(this);
    for (const auto& entry : present) {
        if (entry.second.release != nullptr)
            entry.second.release(handle, entry.second.userData);
    }
    if (dataRelease_ != nullptr)
        dataRelease_(handle, dataReleaseUserData_);
}

} // namespace Halvrin::Network::Impl::TCP
