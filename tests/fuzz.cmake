# The fuzz targets' entry points (fuzz/targets) built with the normal compiler:
# every input kept in fuzz/regressions must be refused cleanly, every seed in
# fuzz/corpus must pass without a crash.
file(GLOB fuzz_target_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/targets/*.cpp)
corvane_add_test(test_fuzz_regressions ${CMAKE_CURRENT_LIST_DIR}/test_fuzz_regressions.cpp ${fuzz_target_sources})
target_include_directories(test_fuzz_regressions PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/src/ssh)
target_compile_definitions(test_fuzz_regressions PRIVATE CORVANE_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
