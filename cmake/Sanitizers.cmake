# HALVRIN_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# HALVRIN_SANITIZE=thread with ThreadSanitizer. The heaps of the System stand-in see the
# same switch through __SANITIZE_ADDRESS__ / __has_feature and hand allocation to the
# sanitizer's malloc, so that it can see every block.
if(HALVRIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(HALVRIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that ThreadSanitizer does not model atomic_thread_fence. The pool's one
  # fence orders a wake-up decision, not access to data (queues are under locks).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT HALVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVRIN_SANITIZE must be empty, 'address' or 'thread'")
endif()
