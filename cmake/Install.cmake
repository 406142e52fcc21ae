# An installed launcher is self-contained: the executable finds its libraries
# in ../lib and the launcher replaces Qt's plug-in search path with ../plugins,
# so every plug-in it loads after start-up (image formats, the TLS backend)
# has to be shipped there.
include(GNUInstallDirs)

install(TARGETS velto-launcher
    RUNTIME_DEPENDENCY_SET velto_runtime_deps
    RUNTIME DESTINATION bin)

if(VELTO_BUNDLE_LIBS)
    install(RUNTIME_DEPENDENCY_SET velto_runtime_deps
        DESTINATION lib
        PRE_INCLUDE_REGEXES "libQt6" "libtorrent-rasterbar"
        PRE_EXCLUDE_REGEXES ".*"
        POST_EXCLUDE_FILES_STRICT "")
else()
    install(DIRECTORY DESTINATION lib)
endif()

set(VELTO_QT_PLUGIN_DIR "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}" CACHE PATH "Qt plug-ins to ship with the launcher")

foreach(kind platforms imageformats tls xcbglintegrations platforminputcontexts iconengines networkinformation)
    if(EXISTS "${VELTO_QT_PLUGIN_DIR}/${kind}")
        install(DIRECTORY "${VELTO_QT_PLUGIN_DIR}/${kind}" DESTINATION plugins
            FILES_MATCHING PATTERN "*.so")
    endif()
endforeach()
