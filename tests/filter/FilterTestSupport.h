// Small helpers of the filter tests: blocks made from text, and the chain behind a
// handle, whose dispatch operations a link would call.
#pragma once

#include <cstring>
#include <string>

#include "Filter/IFilterChain.h"
#include "Frame/Handles.h"
#include "Network/FilterChain.h"
#include "System/Imports.h"

namespace Halvrin::Network::Testing {

inline System::SmartHeap::_Block* BlockOf(const std::string& text)
{
    System::SmartHeap::_Block* block = System::SmartHeap::Alloc(static_cast<unsigned int>(text.size()));
    if (block != nullptr)
        std::memcpy(block, text.data(), text.size());
    return block;
}

inline Impl::IFilterChain& ChainBehind(FilterChain::_Handle* chain)
{
    return *Impl::AsInterface(chain);
}

} // namespace Halvrin::Network::Testing
