corvane_add_test(test_ssh_wire ${CMAKE_CURRENT_LIST_DIR}/test_ssh_wire.cpp)
corvane_add_test(test_ssh_crypto ${CMAKE_CURRENT_LIST_DIR}/test_ssh_crypto.cpp)
corvane_add_test(test_ssh_kex ${CMAKE_CURRENT_LIST_DIR}/test_ssh_kex.cpp)
corvane_add_test(test_ssh_host_key ${CMAKE_CURRENT_LIST_DIR}/test_ssh_host_key.cpp)
