# The screens' logic against fakes, and the QML views loaded offscreen.
set(CORVANE_UI_TESTS test_root_switch test_config_screen test_home_screen)
foreach(name ${CORVANE_UI_TESTS})
  corvane_add_test(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp ${CMAKE_CURRENT_LIST_DIR}/fakes.h)
  target_link_libraries(${name} PRIVATE corvane_screens)
endforeach()

corvane_add_test(test_views ${CMAKE_CURRENT_LIST_DIR}/test_views.cpp ${CMAKE_CURRENT_LIST_DIR}/fakes.h)
target_link_libraries(test_views PRIVATE corvane_screens Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)
target_compile_definitions(test_views PRIVATE CORVANE_QML_DIR="${PROJECT_SOURCE_DIR}/qml")
set_tests_properties(test_views PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
