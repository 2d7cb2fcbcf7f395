# The desktop program: shell, screens and QML views (paths from the project root).

# The screens' logic, without a GUI, so tests drive it directly.
add_library(corvane_screens STATIC
  src/root_switch.h src/root_switch.cpp
  src/config_screen.h src/config_screen.cpp
  src/home_screen.h src/home_screen.cpp
  src/file_picker.h src/file_picker.cpp
)
target_link_libraries(corvane_screens PUBLIC corvane_core Qt6::Core)

set(CORVANE_QML_FILES
  qml/Main.qml
  qml/Root.qml
  qml/BusyView.qml
  qml/ErrorView.qml
  qml/ConfigView.qml
  qml/HomeView.qml
  qml/TitleBar.qml
  qml/Panel.qml
  qml/FormField.qml
  qml/GearIcon.qml
  qml/EyeIcon.qml
)

qt_add_executable(corvane src/main.cpp)
qt_add_qml_module(corvane
  URI Corvane
  VERSION 1.0
  QML_FILES ${CORVANE_QML_FILES}
)
target_link_libraries(corvane PRIVATE corvane_screens Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)

# Writes PNGs of the views with a made-up profile and listing (docs/screenshot.png).
qt_add_executable(corvane_screenshot tools/screenshot.cpp)
target_link_libraries(corvane_screenshot PRIVATE corvane_screens Qt6::Gui Qt6::Qml Qt6::Quick
  Qt6::QuickControls2)
target_compile_definitions(corvane_screenshot PRIVATE
  CORVANE_QML_DIR="${PROJECT_SOURCE_DIR}/qml")
