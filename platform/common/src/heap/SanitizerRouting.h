// Under AddressSanitizer and ThreadSanitizer the heaps hand every allocation to malloc
// and free, so that the sanitizer sees each block's bounds and life: a block recycled
// through a private cache would hide an overflow or a use after free.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HALVRIN_HEAP_ROUTES_TO_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HALVRIN_HEAP_ROUTES_TO_MALLOC 1
#endif
#endif

#ifndef HALVRIN_HEAP_ROUTES_TO_MALLOC
#define HALVRIN_HEAP_ROUTES_TO_MALLOC 0
#endif
