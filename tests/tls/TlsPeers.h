// Starting the peers of the TLS tests: the python3 peer beside this file
// (tls_peer.py) and the openssl command, each as a child process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace Halvrin::Testing::Tls {

// `python3 tls_peer.py arguments...`
std::unique_ptr<ChildProcess> StartPythonPeer(const std::vector<std::string>& arguments);

// `openssl arguments...`
std::unique_ptr<ChildProcess> StartOpenssl(const std::vector<std::string>& arguments);

// The number after `prefix` in a line such as "PORT 4711"; 0 when there is none.
unsigned short PortFromLine(const std::string& line, const std::string& prefix);

} // namespace Halvrin::Testing::Tls
