# Sanitizer builds compile at -O0: code generation is most of their build time, and
# the tests mostly wait on sockets and timers, so they run quickly enough unoptimised.
# The instrumentation makes g++ 12 see uninitialised reads in the standard library
# (std::regex, std::function) that are not there; the plain build keeps that warning.
if(NOT VORN_SANITIZE STREQUAL "")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
endif()
if(VORN_SANITIZE STREQUAL "address")
  add_compile_options(-O0 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VORN_SANITIZE STREQUAL "thread")
  add_compile_options(-O0 -fsanitize=thread -fno-omit-frame-pointer)
  # ThreadSanitizer does not model standalone fences; asio's handler fences only repeat
  # the ordering its queue mutex already gives, so this build leaves them out.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  add_link_options(-fsanitize=thread)
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORN_SANITIZE must be empty, 'address' or 'thread'")
endif()
