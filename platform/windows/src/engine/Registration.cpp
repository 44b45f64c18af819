#include "engine/Registration.h"

#include <new>
#include <unordered_map>

#include "engine/CompletionPool.h"

namespace Halvrin::System::Engine::Bindings {
namespace {

// Posts only read the table, so they take the lock shared and never wait for each
// other; binds, closes and destruction change it.
struct Table {
    SRWLOCK lock = SRWLOCK_INIT;
    // A null pool marks a socket whose pool was destroyed while it was still bound.
    std::unordered_map<SocketHandle, CompletionPool*> pools;
};

Table& TheTable()
{
    // Never destroyed: sockets may still be closed while the process exits.
    static Table* const table = new Table;
    return *table;
}

class Exclusive {
public:
    explicit Exclusive(Table& table)
        : table_(table)
    {
        ::AcquireSRWLockExclusive(&table_.lock);
    }
    ~Exclusive() { ::ReleaseSRWLockExclusive(&table_.lock); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

private:
    Table& table_;
};

class Shared {
public:
    explicit Shared(Table& table)
        : table_(table)
    {
        ::AcquireSRWLockShared(&table_.lock);
    }
    ~Shared() { ::ReleaseSRWLockShared(&table_.lock); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

private:
    Table& table_;
};

} // namespace

bool Record(SocketHandle socket, CompletionPool* pool)
{
    Table& table = TheTable();
    Exclusive guard(table);
    try {
        table.pools.insert_or_assign(socket, pool);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool Remove(SocketHandle socket)
{
    Table& table = TheTable();
    Exclusive guard(table);
    return table.pools.erase(socket) != 0;
}

CompletionPool* CountOperation(SocketHandle socket)
{
    Table& table = TheTable();
    // Counted while the lock is held: a destruction detaches the socket under the
    // exclusive lock, so once it has, no post can count on the pool any more.
    Shared guard(table);
    const auto found = table.pools.find(socket);
    if (found == table.pools.end() || found->second == nullptr)
        return nullptr;
    found->second->OperationPosted();
    return found->second;
}

void UncountOperation(CompletionPool* pool)
{
    pool->OperationNotPosted();
}

std::vector<SocketHandle> DetachAll(CompletionPool* pool)
{
    std::vector<SocketHandle> detached;
    Table& table = TheTable();
    Exclusive guard(table);
    for (auto& [socket, owner] : table.pools) {
        if (owner == pool) {
            owner = nullptr;
            detached.push_back(socket);
        }
    }
    return detached;
}

} // namespace Halvrin::System::Engine::Bindings
