# LLVM's linker when installed: it links the test programs several times faster than
# the default one, and the many test programs are relinked in every build folder.
find_program(VORN_LLD ld.lld)
if(VORN_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()
