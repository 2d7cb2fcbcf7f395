# The client against the hostile scenarios of the test server.
corvane_add_test(test_hostile_server ${CMAKE_CURRENT_LIST_DIR}/test_hostile_server.cpp)
target_link_libraries(test_hostile_server PRIVATE corvane_test_peers)
set_tests_properties(test_hostile_server PROPERTIES TIMEOUT 900)
