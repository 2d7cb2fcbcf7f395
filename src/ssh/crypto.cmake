# Wire encoding and the SSH transport's cryptographic building blocks.
target_sources(corvane_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kex_ecdh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kex_dh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_key.cpp
)
