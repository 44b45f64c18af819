// The unit that a pool's queues carry: an intrusive node with the function that runs
// it. Completions of overlapped operations are nodes inside their OVERLAPPED record,
// so completing I/O allocates nothing; work items are nodes of their own.
#pragma once

namespace Halvrin::System::Engine {

struct WorkNode {
    WorkNode* next;
    // Runs the node on a pool thread. The node may be freed by the call.
    void (*run)(WorkNode* node);
};

// A FIFO of nodes, linked through `next`. Not locked by itself.
class WorkList {
public:
    using Node = WorkNode;

    bool Empty() const { return head_ == nullptr; }
    WorkNode* Front() const { return head_; }

    void PushBack(WorkNode* node)
    {
        node->next = nullptr;
        if (tail_ != nullptr)
            tail_->next = node;
        else
            head_ = node;
        tail_ = node;
    }

    // Moves every node of `other` to the back of this list.
    void Splice(WorkList& other)
    {
        if (other.head_ == nullptr)
            return;
        if (tail_ != nullptr)
            tail_->next = other.head_;
        else
            head_ = other.head_;
        tail_ = other.tail_;
        other.head_ = other.tail_ = nullptr;
    }

    WorkNode* PopFront()
    {
        WorkNode* node = head_;
        if (node != nullptr) {
            head_ = node->next;
            if (head_ == nullptr)
                tail_ = nullptr;
            node->next = nullptr;
        }
        return node;
    }

private:
    WorkNode* head_ = nullptr;
    WorkNode* tail_ = nullptr;
};

} // namespace Halvrin::System::Engine
