# Tests of what surrounds the agent: the installed files, the packages and the demo.
set(_product_tests ${CMAKE_CURRENT_LIST_DIR})

foreach(check systemd launchd udev man)
  add_test(NAME installed_files.${check}
           COMMAND ${_product_tests}/installed_files_test.sh ${check} ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(installed_files.${check} PROPERTIES LABELS integration SKIP_RETURN_CODE 77
                       ENVIRONMENT TARNWICK_TEST_NAME=installed_files.${check})
endforeach()

# The scripts' CUPS helpers, with stand-ins for lpstat and id.
add_test(NAME scripts.common COMMAND ${_product_tests}/common_sh_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts.common PROPERTIES LABELS unit)

foreach(kind deb tgz source)
  add_test(NAME package.${kind} COMMAND ${_product_tests}/package_test.sh ${kind} ${PROJECT_BINARY_DIR})
  set_tests_properties(package.${kind} PROPERTIES LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300
                       ENVIRONMENT TARNWICK_TEST_NAME=package.${kind})
endforeach()

# The Homebrew formula parses, with Debian's ruby.
add_test(NAME homebrew_formula.parses COMMAND ${_product_tests}/formula_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(homebrew_formula.parses PROPERTIES LABELS integration SKIP_RETURN_CODE 77
                     ENVIRONMENT TARNWICK_TEST_NAME=homebrew_formula.parses)

if(TARNWICK_BUILD_TOOLS)
  add_test(NAME demo COMMAND ${_product_tests}/demo_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  # The demo may start and stop cupsd: never beside another test that uses CUPS.
  set_tests_properties(demo PROPERTIES LABELS demo SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK cups
                       ENVIRONMENT TARNWICK_TEST_NAME=demo)
endif()
