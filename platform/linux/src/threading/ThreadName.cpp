#include "threading/ThreadName.h"

#include <pthread.h>

namespace Halvrin::System::Threading::Internal {

// Linux keeps 15 bytes and the terminating zero.
const unsigned int kThreadNameLimit = 15;

void NameCallingThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

} // namespace Halvrin::System::Threading::Internal
