# An installed launcher is self-contained: it runs on a player's Linux that
# has no Qt, no libtorrent and none of their dependencies.
#
#   bin/        the programs, which find their libraries through $ORIGIN/../lib
#   bin/qt.conf points Qt at ../plugins before the launcher sets its own
#               plug-in path (the platform plug-in is loaded before that)
#   lib/        every shared library the programs and plug-ins need, except
#               those of packaging/bundle-exclude.list; each with $ORIGIN
#   plugins/    the Qt plug-ins the launcher loads, with $ORIGIN/../../lib
#   share/licenses/<package>/copyright   the licences of what lib/ and
#               plugins/ hold, and bundled.txt saying which file came from
#               which Debian package and version
include(GNUInstallDirs)

install(TARGETS velto-launcher RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/qt.conf DESTINATION bin)

set(VELTO_QT_PLUGIN_DIR "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}" CACHE PATH "Qt plug-ins to ship with the launcher")

# What a desktop launcher loads: the X11 platform (offscreen and minimal for
# headless runs), input methods, the skin's image formats and the TLS
# back-ends. The embedded platforms (eglfs, linuxfb, vnc, ...) stay out: they
# would bring libinput, udev and their kin for no player's benefit.
set(VELTO_PLUGINS
    platforms/libqxcb.so
    platforms/libqoffscreen.so
    platforms/libqminimal.so
    xcbglintegrations/libqxcb-glx-integration.so
    xcbglintegrations/libqxcb-egl-integration.so
    platforminputcontexts/libcomposeplatforminputcontextplugin.so
    platforminputcontexts/libibusplatforminputcontextplugin.so
    imageformats/libqgif.so
    imageformats/libqico.so
    imageformats/libqjpeg.so
    imageformats/libqsvg.so
    iconengines/libqsvgicon.so
    tls/libqopensslbackend.so
    tls/libqcertonlybackend.so)
set(velto_plugin_sources "")
foreach(plugin IN LISTS VELTO_PLUGINS)
    set(source "${VELTO_QT_PLUGIN_DIR}/${plugin}")
    if(NOT EXISTS "${source}")
        message(WARNING "Qt plug-in ${source} not found: the installed launcher goes without it")
        continue()
    endif()
    get_filename_component(kind "${plugin}" DIRECTORY)
    install(FILES "${source}" DESTINATION plugins/${kind})
    list(APPEND velto_plugin_sources "${source}")
endforeach()

if(NOT VELTO_BUNDLE_LIBS)
    install(DIRECTORY DESTINATION lib)
    return()
endif()

find_program(VELTO_PATCHELF patchelf REQUIRED)
find_program(VELTO_DPKG_QUERY dpkg-query)

# Qt's OpenSSL back-end opens libssl and libcrypto with dlopen, by soname; the
# loader then searches the run path of the library that asks (libQt6Core's
# $ORIGIN). libtorrent links them today, but the TLS back-end must not depend
# on that.
set(VELTO_DLOPENED "")
foreach(name libssl.so.3 libcrypto.so.3)
    string(MAKE_C_IDENTIFIER "VELTO_DLOPEN_${name}" var)
    find_library(${var} NAMES ${name} REQUIRED)
    list(APPEND VELTO_DLOPENED "${${var}}")
endforeach()

# The exclude list as anchored regular expressions of sonames.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/bundle-exclude.list" velto_exclude_lines)
set(VELTO_BUNDLE_EXCLUDE "")
foreach(line IN LISTS velto_exclude_lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX MATCH "^[^ \t]+" soname "${line}")
    if(soname AND NOT line MATCHES "[ \t]dependency[ \t]*$")
        string(REGEX REPLACE "([.+])" "\\\\\\1" soname "${soname}")
        list(APPEND VELTO_BUNDLE_EXCLUDE "^${soname}$")
    endif()
endforeach()

# velto-publish is defined later, in tools/: the copying is deferred to the
# end of the top directory, so it runs after every program's install rule.
function(velto_bundle_runtime)
    set(files "")
    foreach(program velto-launcher velto-publish)
        if(TARGET ${program})
            list(APPEND files "$<TARGET_FILE:${program}>")
        endif()
    endforeach()
    install(CODE "
        set(VELTO_BUNDLE_PROGRAMS [==[${files}]==])
        set(VELTO_BUNDLE_PLUGIN_SOURCES [==[${velto_plugin_sources}]==])
        set(VELTO_BUNDLE_DLOPENED [==[${VELTO_DLOPENED}]==])
        set(VELTO_BUNDLE_EXCLUDE [==[${VELTO_BUNDLE_EXCLUDE}]==])
        set(VELTO_PATCHELF [==[${VELTO_PATCHELF}]==])
        set(VELTO_DPKG_QUERY [==[${VELTO_DPKG_QUERY}]==])
        include([==[${PROJECT_SOURCE_DIR}/cmake/BundleRuntime.cmake]==])
    ")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velto_bundle_runtime)
