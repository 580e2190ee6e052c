# The copy of the camera extension that the app carries and installs: a folder
# <identifier>.systemextension with bin/orvanecam-extension, the two systemd user
# unit templates and an Info file (identifier, short version, build). It stands at
# <app>/lib/orvanecam/SystemExtensions/, <app> being the folder above the one that
# holds the app's executable: the build tree itself, or the install prefix.
if(NOT TARGET orvanecam-extension)
  return()
endif()

set(ORVANECAM_BUILD_NUMBER 1 CACHE STRING "The build number in the embedded extension's Info (CFBundleVersion)")
set(ORVANECAM_EXTENSION_IDENTIFIER com.vextor82.OrvaneCam.Extension)
set(ORVANECAM_EMBEDDED_EXTENSIONS ${PROJECT_BINARY_DIR}/lib/orvanecam/SystemExtensions
  CACHE INTERNAL "Where the build tree holds the embedded extension")
set(bundle ${ORVANECAM_EMBEDDED_EXTENSIONS}/${ORVANECAM_EXTENSION_IDENTIFIER}.systemextension)

file(CONFIGURE OUTPUT ${bundle}/Info CONTENT
"CFBundleIdentifier=${ORVANECAM_EXTENSION_IDENTIFIER}
CFBundleShortVersionString=${PROJECT_VERSION}
CFBundleVersion=${ORVANECAM_BUILD_NUMBER}
")

set(unit_copies)
foreach(unit ${ORVANECAM_EXTENSION_UNITS})
  get_filename_component(name ${unit} NAME)
  list(APPEND unit_copies ${bundle}/${name})
endforeach()
add_custom_command(
  OUTPUT ${bundle}/bin/orvanecam-extension ${unit_copies}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle}/bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:orvanecam-extension> ${bundle}/bin/orvanecam-extension
  COMMAND ${CMAKE_COMMAND} -E copy ${ORVANECAM_EXTENSION_UNITS} ${bundle}/
  DEPENDS orvanecam-extension ${ORVANECAM_EXTENSION_UNITS}
  COMMENT "Embedding the camera extension")
add_custom_target(orvanecam_embedded_extension ALL DEPENDS ${bundle}/bin/orvanecam-extension ${unit_copies})

set(installed_bundle lib/orvanecam/SystemExtensions/${ORVANECAM_EXTENSION_IDENTIFIER}.systemextension)
install(PROGRAMS $<TARGET_FILE:orvanecam-extension> DESTINATION ${installed_bundle}/bin)
install(FILES ${ORVANECAM_EXTENSION_UNITS} ${bundle}/Info DESTINATION ${installed_bundle})
