# The desktop program: shell, screens and QML views (paths from the project root).
qt_add_executable(corvane src/main.cpp)
qt_add_qml_module(corvane
  URI Corvane
  VERSION 1.0
  QML_FILES qml/Main.qml
)
target_link_libraries(corvane PRIVATE corvane_core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)
