// What a connector, acceptor or datagram link keeps to reach the pool: the pool, the
// completion function and the completion I/O task made for the two.
//
// The holder has no mutable state after construction; any thread may queue and post
// through it. The pool belongs to the application and must outlive the holder.
#pragma once

#include <memory>

#include "Async/AsyncResult.h"
#include "Async/IAsyncIOTask.h"

namespace Halvrin::Network::Impl {

class AsyncIOTaskHolder {
public:
    // Callers pass DispatchCompletion. A null pool stores InvalidHandle and throws
    // SetupFailed (whatever the function is); a null function stores InvalidArgument
    // and throws SetupFailed.
    AsyncIOTaskHolder(ThreadPool::Callback completion, ThreadPool::_Handle* pool);
    ~AsyncIOTaskHolder();
    AsyncIOTaskHolder(const AsyncIOTaskHolder&) = delete;
    AsyncIOTaskHolder& operator=(const AsyncIOTaskHolder&) = delete;

    ThreadPool::_Handle* GetPool() const noexcept { return pool_; }
    IAsyncIOTask& GetTask() const noexcept { return *task_; }

    // Hands the record to the pool as a work item: it completes with 0 bytes on a
    // pool thread and is destroyed there. True: the pool owns the record. False
    // (the pool refused, or a null record with InvalidArgument): the caller still does.
    bool Queue(AsyncResult* record);

    // Posts on the record's socket with the record's overlapped; see IAsyncIOTask for
    // the codes and for who owns the record afterwards. A null record is refused with
    // InvalidArgument.
    bool PostRecv(AsyncResult* record, void* buffer, unsigned int length);
    bool PostRecvWhenReadable(AsyncResult* record, unsigned int length, const Sockets::RecvBufferSource* source);
    bool PostSend(AsyncResult* record, const void* buffer, unsigned int length);
    bool PostRecvFrom(AsyncResult* record, Sockets::sockaddr* from, int* fromLength, void* buffer, unsigned int length);
    bool PostSendTo(
        AsyncResult* record, const Sockets::sockaddr* to, int toLength, const void* buffer, unsigned int length);

private:
    ThreadPool::_Handle* const pool_;
    const ThreadPool::Callback completion_;
    std::unique_ptr<IAsyncIOTask> task_;
};

} // namespace Halvrin::Network::Impl
