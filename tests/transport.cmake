# The SSH client and the drop service against real peers.
corvane_add_test(test_ssh_client ${CMAKE_CURRENT_LIST_DIR}/test_ssh_client.cpp)
target_link_libraries(test_ssh_client PRIVATE corvane_test_peers)
set_tests_properties(test_ssh_client PROPERTIES TIMEOUT 900)

corvane_add_test(test_sftp_service ${CMAKE_CURRENT_LIST_DIR}/test_sftp_service.cpp)
target_link_libraries(test_sftp_service PRIVATE corvane_test_peers)
set_tests_properties(test_sftp_service PROPERTIES TIMEOUT 900)

corvane_add_test(test_corvane_drop ${CMAKE_CURRENT_LIST_DIR}/test_corvane_drop.cpp)
target_link_libraries(test_corvane_drop PRIVATE corvane_test_peers)
target_compile_definitions(test_corvane_drop PRIVATE CORVANE_DROP_PATH="$<TARGET_FILE:corvane-drop>")
add_dependencies(test_corvane_drop corvane-drop)
