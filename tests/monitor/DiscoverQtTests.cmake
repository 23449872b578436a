# Run by CTest when it reads the tests: one entry per test function of every QtTest suite of the
# monitor's test program, asked from the program itself so that a new function needs no edit
# here. Set by the including file: MONITOR_TESTS (the program), MONITOR_TEST_ENV (the entries'
# environment), MONITOR_TEST_TIMEOUT.
if(NOT EXISTS "${MONITOR_TESTS}")
    add_test(monitor.NOT_BUILT "${MONITOR_TESTS}")
    return()
endif()
execute_process(COMMAND "${MONITOR_TESTS}" --list-suites
    OUTPUT_VARIABLE _suites ERROR_VARIABLE _errors RESULT_VARIABLE _rc TIMEOUT 300)
if(NOT _rc EQUAL 0)
    add_test(monitor.LIST_FAILED "${MONITOR_TESTS}" --list-suites)
    return()
endif()
string(REGEX REPLACE "\n$" "" _suites "${_suites}")
string(REPLACE "\n" ";" _suites "${_suites}")
foreach(_suite IN LISTS _suites)
    execute_process(COMMAND "${MONITOR_TESTS}" --suite ${_suite} -functions
        OUTPUT_VARIABLE _functions ERROR_VARIABLE _errors RESULT_VARIABLE _rc
        TIMEOUT 300)
    if(NOT _rc EQUAL 0)
        add_test(monitor.${_suite}.LIST_FAILED "${MONITOR_TESTS}" --suite ${_suite} -functions)
        continue()
    endif()
    string(REPLACE "\n" ";" _functions "${_functions}")
    foreach(_line IN LISTS _functions)
        if(_line MATCHES "^([A-Za-z0-9_]+)\\(\\)$")
            set(_name monitor.${_suite}.${CMAKE_MATCH_1})
            add_test(${_name} "${MONITOR_TESTS}" --suite ${_suite} ${CMAKE_MATCH_1})
            set_tests_properties(${_name} PROPERTIES TIMEOUT ${MONITOR_TEST_TIMEOUT}
                ENVIRONMENT "${MONITOR_TEST_ENV}")
        endif()
    endforeach()
endforeach()
