// The worker threads of a mode: each worker runs its loop over its share of the links
// on a thread of its own, and what they counted is summed once they have all returned;
// and the base of the modes, which differ only in their workers and how they start.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "LoadPattern.h"
#include "LoadRun.h"
#include "TlsClient.h"

namespace Load {

// Worker has Run() and Result() (a Tally). The workers outlive their threads.
template <class Worker> class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads() { Join(); }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    template <class... Arguments> Worker& Add(Arguments&&... arguments)
    {
        workers_.push_back(std::make_unique<Worker>(std::forward<Arguments>(arguments)...));
        return *workers_.back();
    }

    Worker& operator[](std::size_t index) { return *workers_[index]; }

    // Starts every worker's Run on a thread of its own.
    void Launch()
    {
        for (auto& worker : workers_)
            threads_.emplace_back([&worker = *worker] { worker.Run(); });
    }

    // Prepares every worker (its readiness loop, say) and, when all could be, launches
    // them; false when one could not.
    bool PrepareAndLaunch()
    {
        for (auto& worker : workers_)
            if (!worker->Prepare())
                return false;
        Launch();
        return true;
    }

    // Waits for every thread (the workers return once `stopping` is set and they have
    // drained) and sums what the workers counted.
    Tally JoinAndSum()
    {
        Join();
        Tally total;
        for (auto& worker : workers_)
            total.Add(worker->Result());
        return total;
    }

private:
    void Join()
    {
        for (auto& thread : threads_)
            if (thread.joinable())
                thread.join();
    }

    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

// A mode whose Start makes its workers (each with the settings, the control and the
// pattern) and launches them; its TLS context, when the settings ask for TLS, serves
// every worker.
template <class Worker> class ThreadedMode : public Mode {
public:
    ThreadedMode(const Settings& settings, Control& control)
        : settings_(settings)
        , control_(control)
        , tls_(settings.tls)
    { }

    Tally Finish() override { return workers_.JoinAndSum(); }

protected:
    const Settings settings_;
    Control& control_;
    const Pattern pattern_;
    const TlsClient tls_;
    // Last, so that the workers and their threads go before what they use.
    WorkerThreads<Worker> workers_;
};

} // namespace Load
