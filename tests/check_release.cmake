# Catches a release ZIP that misses the player's file name, the read-me or vishost.exe, holds a
# stale program, ships debug sections or a program that needs DLLs Windows lacks, or whose
# read-me has Unix line ends (Notepad before 2018 shows them as one line) or another version than
# the ZIP's name.
#   cmake -DBUILD_DIR=... -DVERSION=... -DOBJDUMP=... -DSTRIP=... -P check_release.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target release
                RESULT_VARIABLE built OUTPUT_QUIET)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the release target failed")
endif()
set(zip ${BUILD_DIR}/tessaflare-build2-${VERSION}.zip)
set(unpacked ${BUILD_DIR}/release-check)
file(REMOVE_RECURSE ${unpacked})
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip}
                WORKING_DIRECTORY ${unpacked} RESULT_VARIABLE unpackedOk)
file(GLOB entries RELATIVE ${unpacked} ${unpacked}/*)
list(SORT entries)
if(NOT unpackedOk EQUAL 0 OR NOT entries STREQUAL "read-me.txt;vis_quadspin.dll;vishost.exe")
  message(FATAL_ERROR "release ZIP ${zip} holds '${entries}'")
endif()

# The programs are the ones built: the DLL as it is (linked stripped), vishost stripped here.
file(SHA256 ${unpacked}/vis_quadspin.dll packed)
file(SHA256 ${BUILD_DIR}/bin/quadspin.dll built)
if(NOT packed STREQUAL built)
  message(FATAL_ERROR "vis_quadspin.dll in the ZIP is not the built quadspin.dll")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                ${STRIP} --strip-all -o ${unpacked}/built-vishost.exe
                ${BUILD_DIR}/bin/vishost.exe)
file(SHA256 ${unpacked}/vishost.exe packed)
file(SHA256 ${unpacked}/built-vishost.exe built)
if(NOT packed STREQUAL built)
  message(FATAL_ERROR "vishost.exe in the ZIP is not the built vishost.exe")
endif()

# Each program carries no debug sections and imports only DLLs that every Windows has.
set(imports_vis_quadspin.dll KERNEL32 USER32 GDI32 OPENGL32 GLU32 msvcrt)
set(imports_vishost.exe KERNEL32 USER32 GDI32 OPENGL32 msvcrt ole32 SHELL32 WINMM MFPlat
    MFReadWrite ksuser)
foreach(program vis_quadspin.dll vishost.exe)
  execute_process(COMMAND ${OBJDUMP} -h -p ${unpacked}/${program} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE dumped)
  if(NOT dumped EQUAL 0)
    message(FATAL_ERROR "objdump cannot read ${program}")
  endif()
  if(dump MATCHES "\\.debug")
    message(FATAL_ERROR "${program} ships debug sections")
  endif()
  string(TOUPPER "${imports_${program}}" allowed)
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  if(NOT names)
    message(FATAL_ERROR "no imports read from ${program}")
  endif()
  foreach(line ${names})
    string(REGEX REPLACE "DLL Name: (.+)\\.[dD][lL][lL]$" "\\1" name "${line}")
    string(TOUPPER "${name}" name)
    if(NOT name IN_LIST allowed)
      message(FATAL_ERROR "${program} imports ${line}: not a DLL of every Windows")
    endif()
  endforeach()
endforeach()

# The read-me: Windows line ends throughout, the ZIP's version, nothing left unfilled.
# NOTE: file(READ) as text drops carriage returns, so the line ends are read as bytes.
file(READ ${unpacked}/read-me.txt bytes HEX)
string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
string(REPLACE "0d 0a " "" bytes " ${bytes}")
if(bytes MATCHES " 0[ad] ")
  message(FATAL_ERROR "read-me.txt has a line end that is not CR LF")
endif()
file(READ ${unpacked}/read-me.txt readme)
if(NOT readme MATCHES "^Tessaflare Build 2, version ${VERSION} " OR readme MATCHES "@")
  string(REGEX MATCH "^[^\n]*" first "${readme}")
  message(FATAL_ERROR "read-me.txt does not begin with version ${VERSION}: '${first}'")
endif()
file(REMOVE_RECURSE ${unpacked})
message(STATUS "release ZIP ${zip}: ${entries}")
