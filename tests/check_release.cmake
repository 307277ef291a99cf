# Catches a release ZIP that misses the player's file name, the read-me, holds a stale DLL or
# ships its debug sections.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target release
                RESULT_VARIABLE built OUTPUT_QUIET)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the release target failed")
endif()
set(unpacked ${BUILD_DIR}/release-check)
file(REMOVE_RECURSE ${unpacked})
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${BUILD_DIR}/tessaflare-build2.zip
                WORKING_DIRECTORY ${unpacked} RESULT_VARIABLE unpackedOk)
file(GLOB entries RELATIVE ${unpacked} ${unpacked}/*)
list(SORT entries)
if(NOT unpackedOk EQUAL 0 OR NOT entries STREQUAL "read-me.txt;vis_quadspin.dll")
  message(FATAL_ERROR "release ZIP holds '${entries}'")
endif()
file(SHA256 ${unpacked}/vis_quadspin.dll packed)
file(SHA256 ${BUILD_DIR}/bin/quadspin.dll built)
if(NOT packed STREQUAL built)
  message(FATAL_ERROR "vis_quadspin.dll in the ZIP is not the built quadspin.dll")
endif()
# What a user installs carries no debug sections.
execute_process(COMMAND ${OBJDUMP} -h ${unpacked}/vis_quadspin.dll OUTPUT_VARIABLE sections
                RESULT_VARIABLE dumped)
if(NOT dumped EQUAL 0)
  message(FATAL_ERROR "objdump cannot read vis_quadspin.dll")
endif()
if(sections MATCHES "\\.debug")
  message(FATAL_ERROR "vis_quadspin.dll ships debug sections:\n${sections}")
endif()
file(REMOVE_RECURSE ${unpacked})
message(STATUS "release ZIP: ${entries}")
