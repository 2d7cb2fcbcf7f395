# The suites both builds have: they need no Linux peer (sshd, the Python
# servers, a keyring, POSIX file kinds). The Windows build runs them under Wine
# (scripts/windows/test).

# Unit suites: nothing beyond the build.
foreach(name test_text test_naming test_write_window test_upload_limits test_vps_config test_user_message test_pending
             test_ssh_wire test_ssh_crypto test_ssh_kex test_ssh_host_key test_private_key test_ssh_packet_codec)
  corvane_add_test(${name} ${name}.cpp)
endforeach()
corvane_add_test(test_printed_name test_printed_name.cpp ${PROJECT_SOURCE_DIR}/tools/printed_name.cpp)
target_include_directories(test_printed_name PRIVATE ${PROJECT_SOURCE_DIR}/tools)
corvane_add_test(test_transfer_progress test_transfer_progress.cpp ${PROJECT_SOURCE_DIR}/tools/terminal_progress.cpp
  ${PROJECT_SOURCE_DIR}/tools/console_text.cpp)
target_include_directories(test_transfer_progress PRIVATE ${PROJECT_SOURCE_DIR}/tools)

# The layers over in-memory seams: key-exchange negotiation, the transport on
# a memory device, a channel on a recording connection, SFTP on a scripted stream.
corvane_add_test(test_ssh_negotiation test_ssh_negotiation.cpp)
corvane_add_test(test_ssh_transport test_ssh_transport.cpp memory_device.h)
corvane_add_test(test_ssh_channel test_ssh_channel.cpp)
corvane_add_test(test_sftp_client test_sftp_client.cpp)

# The fuzz targets' entry points (fuzz/targets) built with the normal compiler:
# every input kept in fuzz/regressions must be refused cleanly, every seed in
# fuzz/corpus must pass without a crash.
file(GLOB fuzz_target_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/targets/*.cpp)
corvane_add_test(test_fuzz_regressions test_fuzz_regressions.cpp ${fuzz_target_sources})
target_include_directories(test_fuzz_regressions PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/src/ssh)
target_compile_definitions(test_fuzz_regressions PRIVATE CORVANE_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")

# The screens' logic against fakes (test_home_screen, which makes named pipes
# and sockets, is Linux's alone), and the QML views; each build says where
# they draw.
if(TARGET corvane_screens)
  foreach(name test_root_switch test_config_screen test_passphrase_prompt)
    corvane_add_test(${name} ${name}.cpp fakes.h)
    target_link_libraries(${name} PRIVATE corvane_screens)
  endforeach()
  corvane_add_test(test_views test_views.cpp fakes.h)
  target_link_libraries(test_views PRIVATE corvane_screens corvane_desktop Qt6::Gui Qt6::Qml Qt6::Quick
    Qt6::QuickControls2)
  target_compile_definitions(test_views PRIVATE CORVANE_QML_DIR="${PROJECT_SOURCE_DIR}/qml")
endif()
