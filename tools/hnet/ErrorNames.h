// The names of the library's error codes, for messages: a user reads "ConnectFailed",
// never a bare number.
#pragma once

#include <stdexcept>
#include <string>

namespace Hnet {

// A failure while running a command; the message is the one line the user sees.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The name of an ErrorCode value; "Unknown" for a value the library never stores.
const char* ErrorName(unsigned int code);

// The name of the calling thread's last error.
const char* LastErrorName();

// A failure of a library call: "`what`: <the last error's name>".
Failure LibraryFailure(const std::string& what);

} // namespace Hnet
