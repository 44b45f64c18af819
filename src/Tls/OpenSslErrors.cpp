#include "OpenSslErrors.h"

#include <openssl/err.h>

namespace Halvrin::Network::Tls::Impl {

std::string TakeOpenSslErrors()
{
    std::string text;
    char line[256];
    // ERR_get_error removes the oldest error and returns 0 once none is left.
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof(line));
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text;
}

void ClearOpenSslErrors()
{
    // Clearing walks every slot of the queue; looking at it is a fraction of that, and
    // the queue is empty on nearly every call (one per record read or written).
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

} // namespace Halvrin::Network::Tls::Impl
