/*
 * Carries bytes between OpenSSL and heap blocks through a custom BIO that reads from one queue and
 * writes to the other. Received blocks are queued whole and freed by the read that drains them.
 * Written bytes gather in a current block, which is sealed behind the finished ones when the next
 * reservation does not fit. Both queues keep a running byte count for the control callback. The
 * BIO owns only the small pair of pointers to them, so both queues must outlive it.
 */
#include "BlockBio.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "System/SmartHeap.h"

namespace Halvrin::Network::Tls::Impl {
namespace SmartHeap = System::SmartHeap;

namespace {

// The smallest block the output starts: a handshake's flight, written record by
// record without a reservation, mostly fits one. A program's write reserves its own.
constexpr unsigned int SmallestOutputBlock = 4 * 1024;

struct Ends {
    InputQueue* input;
    OutputQueue* output;
};

int WriteToOutput(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    if (size <= 0)
        return 0;
    auto* ends = static_cast<Ends*>(BIO_get_data(bio));
    // All or nothing, never a partial count. The retry flags stay cleared, so -1 reaches OpenSSL
    // as a real failure and not as a request to write again.
    return ends->output->Write(data, static_cast<unsigned int>(size)) ? size : -1;
}

int ReadFromInput(BIO* bio, char* out, int capacity)
{
    BIO_clear_retry_flags(bio);
    if (capacity <= 0)
        return 0;
    auto* ends = static_cast<Ends*>(BIO_get_data(bio));
    const unsigned int got = ends->input->Read(out, static_cast<unsigned int>(capacity));
    if (got == 0) {
        // This flag makes SSL_get_error answer SSL_ERROR_WANT_READ; a bare -1 would count as a
        // fatal error.
        BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(got);
}

long Control(BIO* bio, int command, long, void*)
{
    auto* ends = static_cast<Ends*>(BIO_get_data(bio));
    // The counters can exceed a 32-bit long, so a larger count is reported as the greatest long.
    const auto clamp = [](unsigned long long value) {
        return static_cast<long>(std::min<unsigned long long>(value, std::numeric_limits<long>::max()));
    };
    switch (command) {
    // Written bytes are already in the queue, but the answer must be 1: the handshake flushes its
    // BIO and stops on 0.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        return clamp(ends->input->Pending());
    case BIO_CTRL_WPENDING:
        return clamp(ends->output->Pending());
    default:
        return 0;
    }
}

int Create(BIO* bio)
{
    // OpenSSL refuses to read or write a BIO that is not marked as initialised. The queues are
    // attached later, by NewBlockBio.
    BIO_set_init(bio, 1);
    return 1;
}

int Destroy(BIO* bio)
{
    delete static_cast<Ends*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

// Made once and never freed: every connection of the process uses it.
const BIO_METHOD* Method()
{
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halvrin blocks");
        if (made != nullptr
            && (BIO_meth_set_write(made, &WriteToOutput) != 1 || BIO_meth_set_read(made, &ReadFromInput) != 1
                || BIO_meth_set_ctrl(made, &Control) != 1 || BIO_meth_set_create(made, &Create) != 1
                || BIO_meth_set_destroy(made, &Destroy) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

} // namespace

InputQueue::~InputQueue()
{
    for (const Piece& piece : pieces_)
        SmartHeap::Free(piece.block);
}

bool InputQueue::Push(SmartHeap::_Block* block, unsigned int size)
{
    if (size == 0) {
        SmartHeap::Free(block);
        return true;
    }
    try {
        // A failed push_back leaves the deque as it was, and the count grows only once the entry
        // is in.
        pieces_.push_back({ block, 0, size });
    } catch (const std::bad_alloc&) {
        SmartHeap::Free(block);
        return false;
    }
    pending_ += size;
    return true;
}

unsigned int InputQueue::Read(void* out, unsigned int capacity)
{
    unsigned int got = 0;
    // With pieces of 5 and 10 bytes and a capacity of 8, the first round copies 5 and frees that
    // block, the second copies 3 and leaves the offset at 3. Pending falls from 15 to 7.
    while (got < capacity && !pieces_.empty()) {
        Piece& piece = pieces_.front();
        const unsigned int part = std::min(capacity - got, piece.size - piece.offset);
        std::memcpy(static_cast<char*>(out) + got, reinterpret_cast<const char*>(piece.block) + piece.offset, part);
        got += part;
        piece.offset += part;
        if (piece.offset == piece.size) {
            SmartHeap::Free(piece.block);
            pieces_.pop_front();
        }
    }
    pending_ -= got;
    return got;
}

OutputQueue::~OutputQueue()
{
    for (const Filled& filled : filled_)
        SmartHeap::Free(filled.block);
    if (current_ != nullptr)
        SmartHeap::Free(current_);
}

void OutputQueue::Seal()
{
    if (current_ == nullptr || currentSize_ == 0)
        return;
    // Room for the entry first, so that a failure leaves the block where it was.
    filled_.push_back({ current_, currentSize_ });
    current_ = nullptr;
    currentSize_ = 0;
    currentCapacity_ = 0;
}

bool OutputQueue::Reserve(unsigned int size)
{
    // With 4000 of 4096 bytes used, a request for 200 finds only 96 free: the block is sealed at
    // 4000 bytes and a new one is started.
    if (current_ != nullptr && currentCapacity_ - currentSize_ >= size)
        return true;
    if (current_ != nullptr && currentSize_ == 0) {
        // Too small and still empty: a larger one takes its place.
        SmartHeap::Free(current_);
        current_ = nullptr;
        currentCapacity_ = 0;
    }
    try {
        Seal();
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (current_ == nullptr) {
        current_ = SmartHeap::Alloc(std::max(size, SmallestOutputBlock));
        if (current_ == nullptr)
            return false;
        currentCapacity_ = SmartHeap::GetSize(current_);
        currentSize_ = 0;
    }
    return currentCapacity_ - currentSize_ >= size;
}

bool OutputQueue::Write(const void* data, unsigned int size)
{
    if (!Reserve(size))
        return false;
    std::memcpy(reinterpret_cast<char*>(current_) + currentSize_, data, size);
    currentSize_ += size;
    pending_ += size;
    return true;
}

SmartHeap::_Block* OutputQueue::Take(unsigned int& size)
{
    size = 0;
    // Sealed blocks are older than the current one, so it is handed out only when none is left.
    // Its fields are then reset, so that the next write cannot append to a block the caller now
    // owns.
    if (filled_.empty()) {
        if (current_ == nullptr || currentSize_ == 0)
            return nullptr;
        SmartHeap::_Block* const block = current_;
        size = currentSize_;
        current_ = nullptr;
        currentSize_ = 0;
        currentCapacity_ = 0;
        pending_ -= size;
        return block;
    }
    const Filled front = filled_.front();
    filled_.pop_front();
    size = front.size;
    pending_ -= size;
    return front.block;
}

BIO* NewBlockBio(InputQueue* input, OutputQueue* output)
{
    const BIO_METHOD* method = Method();
    if (method == nullptr)
        return nullptr;
    Ends* ends = new (std::nothrow) Ends { input, output };
    if (ends == nullptr)
        return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
        // The pair belongs to the BIO only after BIO_set_data; from then on Destroy frees it.
        delete ends;
        return nullptr;
    }
    BIO_set_data(bio, ends);
    return bio;
}

} // namespace Halvrin::Network::Tls::Impl
