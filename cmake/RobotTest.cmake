# robot_add_test(NAME <name> SOURCES <src...> [LIBS <lib...>] [LABELS <label...>]
#                [LAUNCHER <cmd...>] [TIMEOUT <s>])
#
# One test binary is one CTest entry. A test labelled "threaded" also joins the
# target `threaded_tests`, which is all the ThreadSanitizer build compiles.
# LAUNCHER prefixes the command line (the DDS tests run under a namespace wrapper).
if(NOT TARGET threaded_tests)
  add_custom_target(threaded_tests)
endif()

function(robot_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;LAUNCHER" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} robot_test_main)
  add_test(NAME ${T_NAME} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "no_proxy=localhost,127.0.0.1;NO_PROXY=localhost,127.0.0.1")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    if("threaded" IN_LIST T_LABELS)
      add_dependencies(threaded_tests ${T_NAME})
    endif()
  endif()
endfunction()
