// The steps of fuzz_text: each takes texts from the input and hands them to a function
// of the interface that reads text from the caller (endpoint addresses, option keys,
// filter names, attribute names, binding addresses, connect hosts), then checks what
// the interface promises about the result.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Network/Acceptor.h"
#include "Network/Filter.h"
#include "Network/FilterChain.h"
#include "support/InputReader.h"

namespace Halvrin::Fuzzing {

// What one input made; EndInput takes all of it down again.
struct TextSession {
    Network::FilterChain::_Handle* chain = nullptr;
    struct NamedFilter {
        Network::Filter::_Handle* handle;
        std::string name; // the name it stands under in the chain
        bool inChain;
    };
    std::vector<NamedFilter> filters;
    std::map<std::string, void*> attributes; // added to the standing link
    Network::Acceptor::_Handle* acceptor = nullptr;
    std::set<std::pair<std::string, unsigned short>> bindings;
    int connects = 0;
};

void RunTextStep(TextSession& session, InputReader& input);
void EndInput(TextSession& session);

} // namespace Halvrin::Fuzzing
