# What only the Windows build's suites have. CTest runs each through
# CMAKE_CROSSCOMPILING_EMULATOR (scripts/windows/run-suite: wine).

# The profile store of Windows itself: DPAPI through Wine.
corvane_add_test(test_dpapi_store test_dpapi_store.cpp)
target_link_libraries(test_dpapi_store PRIVATE crypt32)

# The views, in real windows of Wine's X server (scripts/windows/test gives
# it DISPLAY), drawn with what the program chooses (chooseGraphicsApi):
# offscreen on Windows there is nothing to draw with but Direct3D, whose
# shaders Wine cannot compile.
if(TARGET test_views)
  set_tests_properties(test_views PROPERTIES TIMEOUT 900 ENVIRONMENT "QT_QPA_PLATFORM=windows")
endif()

# Stand-ins the Windows suites start: the agents of Windows (OpenSSH's pipe
# and Pageant) holding keys from files, and a program holding a file open
# without sharing it.
add_executable(key_agent_double windows/key_agent_double.cpp)
target_link_libraries(key_agent_double PRIVATE corvane_ssh)
add_executable(hold_file windows/hold_file.cpp)
target_link_options(hold_file PRIVATE -municode -static)

# The agent client against both agents, played by key_agent_double.
corvane_add_test(test_windows_agent test_windows_agent.cpp)
add_dependencies(test_windows_agent key_agent_double)
target_link_libraries(test_windows_agent PRIVATE OpenSSL::Crypto)

# Picked files as Windows has them: long paths, files held without sharing.
corvane_add_test(test_windows_local_file test_windows_local_file.cpp)
add_dependencies(test_windows_local_file hold_file)
# The agents it starts are the whole Wine prefix's: the suites that look
# for an agent do not run beside it.
foreach(name test_config_screen test_views)
  if(TARGET ${name})
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK windows_agents)
  endif()
endforeach()
set_tests_properties(test_windows_agent PROPERTIES RESOURCE_LOCK windows_agents)
