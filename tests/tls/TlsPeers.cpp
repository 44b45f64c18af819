/*
 * Launches the external TLS peers as child processes and reads the port number one of them prints.
 */
#include "TlsPeers.h"

#include <cstdlib>

namespace Halvrin::Testing::Tls {
namespace {

std::string PeerScript()
{
    const std::string here = __FILE__;
    // Keeps the slash: "a/b.cpp" gives "a/". With no slash, npos + 1 wraps to 0 and the prefix is
    // empty.
    return here.substr(0, here.find_last_of('/') + 1) + "tls_peer.py";
}

} // namespace

std::unique_ptr<ChildProcess> StartPythonPeer(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all { "python3", PeerScript() };
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(all);
}

std::unique_ptr<ChildProcess> StartOpenssl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all { "openssl" };
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(all);
}

unsigned short PortFromLine(const std::string& line, const std::string& prefix)
{
    // Matches only at the start of the line.
    if (line.rfind(prefix, 0) != 0)
        return 0;
    const long port = std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    // "PORT 4711" with prefix "PORT " gives 4711; 70000 or text without digits gives 0.
    return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 0;
}

} // namespace Halvrin::Testing::Tls
