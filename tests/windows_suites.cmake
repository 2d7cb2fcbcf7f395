# The suites of the Windows build. CTest runs each through
# CMAKE_CROSSCOMPILING_EMULATOR (scripts/windows/run-suite: wine).
foreach(name test_text test_naming test_write_window test_vps_config test_user_message
             test_ssh_wire test_ssh_crypto test_ssh_kex test_ssh_host_key test_private_key
             test_ssh_packet_codec test_ssh_negotiation test_ssh_channel test_sftp_client)
  corvane_add_test(${name} ${name}.cpp)
endforeach()
corvane_add_test(test_ssh_transport test_ssh_transport.cpp memory_device.h)
corvane_add_test(test_printed_name test_printed_name.cpp ${PROJECT_SOURCE_DIR}/tools/printed_name.cpp)
target_include_directories(test_printed_name PRIVATE ${PROJECT_SOURCE_DIR}/tools)
corvane_add_test(test_transfer_progress test_transfer_progress.cpp ${PROJECT_SOURCE_DIR}/tools/terminal_progress.cpp
  ${PROJECT_SOURCE_DIR}/tools/console_text.cpp)
target_include_directories(test_transfer_progress PRIVATE ${PROJECT_SOURCE_DIR}/tools)

file(GLOB fuzz_target_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/targets/*.cpp)
corvane_add_test(test_fuzz_regressions test_fuzz_regressions.cpp ${fuzz_target_sources})
target_include_directories(test_fuzz_regressions PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/src/ssh)
target_compile_definitions(test_fuzz_regressions PRIVATE CORVANE_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")

# The profile store of Windows itself: DPAPI through Wine.
corvane_add_test(test_dpapi_store test_dpapi_store.cpp)
target_link_libraries(test_dpapi_store PRIVATE crypt32)

if(TARGET corvane_screens)
  # test_home_screen makes named pipes and sockets: Linux only.
  foreach(name test_root_switch test_config_screen test_passphrase_prompt)
    corvane_add_test(${name} ${name}.cpp fakes.h)
    target_link_libraries(${name} PRIVATE corvane_screens)
  endforeach()
endif()
# The views, in real windows of Wine's X server (scripts/windows/test gives
# it DISPLAY), drawn with what the program chooses (chooseGraphicsApi):
# offscreen on Windows there is nothing to draw with but Direct3D, whose
# shaders Wine cannot compile.
if(TARGET Qt6::Quick)
  add_executable(test_views test_views.cpp fakes.h)
  target_link_libraries(test_views PRIVATE corvane_drop corvane_test_support corvane_screens corvane_desktop Qt6::Test Qt6::Gui
    Qt6::Qml Qt6::Quick Qt6::QuickControls2)
  target_compile_definitions(test_views PRIVATE CORVANE_QML_DIR="${PROJECT_SOURCE_DIR}/qml"
    CORVANE_TEST_SERVER_DIR="${CMAKE_CURRENT_SOURCE_DIR}/server")
  add_test(NAME test_views COMMAND test_views)
  set_tests_properties(test_views PROPERTIES TIMEOUT 900
    ENVIRONMENT "QT_QPA_PLATFORM=windows")
endif()
