target_sources(corvane_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/packet_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sftp_client.cpp
)
