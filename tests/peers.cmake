# Test peers for the SSH/SFTP client tests: a real sshd fixture (TestSshd) and
# the scriptable recording server on asyncssh (TestServer). Link
# corvane_test_peers and include "peers/test_sshd.h" / "peers/test_server.h".
add_library(corvane_test_peers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/peers/peer_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peers/test_sshd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peers/test_server.cpp
)
target_include_directories(corvane_test_peers PUBLIC
  ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/peers)
target_link_libraries(corvane_test_peers PUBLIC Qt6::Core Qt6::Network Qt6::Test)
target_compile_definitions(corvane_test_peers PRIVATE
  CORVANE_PEERS_SERVER_DIR="${CMAKE_CURRENT_LIST_DIR}/server")

corvane_add_test(test_peers ${CMAKE_CURRENT_LIST_DIR}/test_peers.cpp)
target_link_libraries(test_peers PRIVATE corvane_test_peers)
set_tests_properties(test_peers PROPERTIES TIMEOUT 600 LABELS peers)
