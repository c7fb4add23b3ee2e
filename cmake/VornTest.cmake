# vorn_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS l...])
# One GoogleTest executable; its cases are registered with CTest one by one with the
# label "<kinds>:<subsystem>", for instance "quick:ssh" or "slow:client" (kinds default to
# "quick"; the subsystem is the test's folder). CTest matches labels as regular
# expressions, so -L slow picks the slow tests and -L ':ssh$' one subsystem's. The
# executable joins the target tests_<subsystem> so a subsystem's suite builds alone.
function(vorn_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_LABELS)
    set(T_LABELS quick)
  endif()
  get_filename_component(subsystem ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  # One label only: the discovery script would split a list of labels apart.
  string(JOIN "," kinds ${T_LABELS})
  if(NOT TARGET tests_${subsystem})
    add_custom_target(tests_${subsystem})
  endif()
  add_dependencies(tests_${subsystem} ${T_NAME})
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${kinds}:${subsystem}" DISCOVERY_TIMEOUT 60)
endfunction()
