# Go's build cache, keyed by content like the compiler cache: kept in the user's cache
# folder, so a fresh clone or another build folder does not compile Go's standard library
# and x/crypto again. VORN_GO_CACHE chooses another folder.
set(VORN_GO_CACHE "" CACHE PATH "Go build cache (empty: <user cache folder>/vorn-desktop/go-build)")
if(VORN_GO_CACHE STREQUAL "")
  if(IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(VORN_GO_CACHE_DIR "$ENV{XDG_CACHE_HOME}/vorn-desktop/go-build")
  elseif(IS_ABSOLUTE "$ENV{HOME}")
    set(VORN_GO_CACHE_DIR "$ENV{HOME}/.cache/vorn-desktop/go-build")
  else()
    set(VORN_GO_CACHE_DIR "${CMAKE_BINARY_DIR}/gocache")
  endif()
else()
  set(VORN_GO_CACHE_DIR "${VORN_GO_CACHE}")
endif()
