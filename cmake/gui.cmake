# The desktop program: the process entry, the Qt shell and the core.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel Network)

file(GLOB ARV_QT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/qt/*.cpp
     ${CMAKE_SOURCE_DIR}/src/platform/qt/*.h)
add_executable(arvelune-desktop ${CMAKE_SOURCE_DIR}/src/main.cpp ${ARV_QT_SOURCES})
set_target_properties(arvelune-desktop PROPERTIES AUTOMOC ON)
# Qt's signal keywords are macros; the shell interface has a method named emit.
target_compile_definitions(arvelune-desktop PRIVATE QT_NO_KEYWORDS)
target_compile_options(arvelune-desktop PRIVATE ${ARV_WARNINGS})
qt_add_resources(arvelune-desktop arvelune_icons PREFIX / BASE ${CMAKE_SOURCE_DIR}
                 FILES ${CMAKE_SOURCE_DIR}/icons/icon.png ${CMAKE_SOURCE_DIR}/icons/icon.ico)
target_link_libraries(arvelune-desktop PRIVATE arvelune_core Qt6::Widgets Qt6::WebEngineWidgets
                                               Qt6::WebChannel Qt6::Network)
install(TARGETS arvelune-desktop RUNTIME DESTINATION bin)
