# Precompiled headers: the Qt, QCoro and standard headers nearly every file
# includes, compiled once per group and reused by the group's other targets.
# GCC takes a precompiled header only where every macro it was made with is
# defined alike, and QtTest's headers test QT_GUI_LIB, QT_WIDGETS_LIB and
# QT_NETWORK_LIB, so there are two groups:
#   core  (made by corvane_base): every library and program;
#   tests (made by corvane_test_support): the suites without Qt GUI.
# The others are compiled as they are.
option(CORVANE_PRECOMPILED_HEADERS "Precompile the headers most files include" ON)

set(CORVANE_CORE_HEADERS
  <algorithm> <chrono> <functional> <memory> <optional> <vector>
  <QByteArray> <QByteArrayView> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QList>
  <QObject> <QPointer> <QString> <QStringList> <QTimer>
  <QCoroTask>)
set(CORVANE_TEST_HEADERS ${CORVANE_CORE_HEADERS}
  <QElapsedTimer> <QProcess> <QRegularExpression> <QSignalSpy> <QStandardPaths> <QTemporaryDir>
  <QTest>)

# corvane_precompile_headers(owner HEADERS...): owner makes the group's header.
function(corvane_precompile_headers owner)
  if(CORVANE_PRECOMPILED_HEADERS)
    target_precompile_headers(${owner} PRIVATE ${ARGN})
  endif()
endfunction()

# corvane_reuse_headers(owner TARGETS...): the targets take owner's header.
function(corvane_reuse_headers owner)
  if(NOT CORVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()

# corvane_reuse_test_headers(DIRECTORY): each executable of that directory
# that links the test support and no Qt GUI takes the tests' header.
function(corvane_reuse_test_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND "corvane_test_support" IN_LIST links
       AND NOT "Qt6::Gui" IN_LIST links AND NOT "corvane_desktop" IN_LIST links)
      corvane_reuse_headers(corvane_test_support ${target})
    endif()
  endforeach()
endfunction()
