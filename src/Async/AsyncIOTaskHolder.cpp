/*
 * Moves records to the thread pool in two ways. Queue hands a record over as a plain work item,
 * while the Post calls start a socket operation through the task that the constructor builds from
 * the same pool and completion function. A post takes both the socket and the overlapped from the
 * record, so the record needs its socket before it is posted; queueing uses the overlapped alone.
 */
#include "Async/AsyncIOTaskHolder.h"

#include "Async/AsyncIOTask_IOCP.h"
#include "Frame/LastError.h"
#include "Frame/SetupFailed.h"

namespace Halvrin::Network::Impl {
namespace {

bool RefusedRecord(const AsyncResult* record)
{
    // Asked before the callers fetch the socket or the overlapped, which would otherwise be called
    // on a null record.
    if (record != nullptr)
        return false;
    SetLastError(ErrorCode::InvalidArgument);
    return true;
}

} // namespace

AsyncIOTaskHolder::AsyncIOTaskHolder(ThreadPool::Callback completion, ThreadPool::_Handle* pool)
    : pool_(pool)
    , completion_(completion)
{
    // The error code is stored before the exception is thrown, so it is already in place when a
    // handler runs.
    if (pool_ == nullptr) {
        SetLastError(ErrorCode::InvalidHandle);
        throw SetupFailed("AsyncIOTaskHolder: no thread pool");
    }
    if (completion_ == nullptr) {
        SetLastError(ErrorCode::InvalidArgument);
        throw SetupFailed("AsyncIOTaskHolder: no completion function");
    }
    // Built in the body, after both checks, so that the task never receives a null pool or
    // function.
    task_ = std::make_unique<AsyncIOTask_IOCP>(pool_, completion_);
}

AsyncIOTaskHolder::~AsyncIOTaskHolder()
{
    task_.reset();
}

bool AsyncIOTaskHolder::Queue(AsyncResult* record)
{
    if (RefusedRecord(record))
        return false;
    return ThreadPool::QueueWorkItem(pool_, completion_, 0, 0, record->GetOverlapped());
}

bool AsyncIOTaskHolder::PostRecv(AsyncResult* record, void* buffer, unsigned int length)
{
    if (RefusedRecord(record))
        return false;
    // Only the record is checked here; the task itself refuses an invalid socket or a null buffer.
    return task_->Recv(record->GetSocket(), record->GetOverlapped(), buffer, length);
}

bool AsyncIOTaskHolder::PostRecvWhenReadable(
    AsyncResult* record, unsigned int length, const Sockets::RecvBufferSource* source)
{
    if (RefusedRecord(record))
        return false;
    return task_->RecvWhenReadable(record->GetSocket(), record->GetOverlapped(), length, source);
}

bool AsyncIOTaskHolder::PostSend(AsyncResult* record, const void* buffer, unsigned int length)
{
    if (RefusedRecord(record))
        return false;
    return task_->Send(record->GetSocket(), record->GetOverlapped(), buffer, length);
}

bool AsyncIOTaskHolder::PostRecvFrom(
    AsyncResult* record, Sockets::sockaddr* from, int* fromLength, void* buffer, unsigned int length)
{
    if (RefusedRecord(record))
        return false;
    return task_->RecvFrom(record->GetSocket(), record->GetOverlapped(), from, fromLength, buffer, length);
}

bool AsyncIOTaskHolder::PostSendTo(
    AsyncResult* record, const Sockets::sockaddr* to, int toLength, const void* buffer, unsigned int length)
{
    if (RefusedRecord(record))
        return false;
    return task_->SendTo(record->GetSocket(), record->GetOverlapped(), to, toLength, buffer, length);
}

} // namespace Halvrin::Network::Impl
