# Helpers shared by every folder's CMakeLists.

# plenvik_public_headers(<target> [HEADERS <header>...])
# The headers through which other targets use <target>, and nothing else of the tree: symbolic
# links to them under build/cmake/include/<target>/<folder>/, that folder the target's public
# include directory. An include still names a header by its path from the root
# ("app/core/clock.h"), but it finds only the headers of the targets it links, so the link
# graph is what a folder may include. Without HEADERS every header directly in the folder is
# public (the small platform layers).
function(plenvik_public_headers target)
  cmake_parse_arguments(P "" "" "HEADERS" ${ARGN})
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  if(NOT P_HEADERS)
    file(GLOB P_HEADERS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
      "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  endif()
  file(REMOVE_RECURSE "${root}")
  foreach(header ${P_HEADERS})
    set(source "${CMAKE_CURRENT_SOURCE_DIR}/${header}")
    if(NOT EXISTS "${source}")
      message(FATAL_ERROR "${target}: the public header ${folder}/${header} does not exist")
    endif()
    get_filename_component(dir "${root}/${folder}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${source}" "${root}/${folder}/${header}" SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "$<BUILD_INTERFACE:${root}>")
  else()
    target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${root}>")
  endif()
endfunction()

# plenvik_qml_files(<var> <file>...)
# QML files (and resources) kept in a folder's subfolders, such as qml/, go into the module's
# resources under their bare names (otherwise the subfolder stays in the qrc path); <var> is set
# to the list for qt_add_qml_module.
function(plenvik_qml_files var)
  foreach(file ${ARGN})
    get_filename_component(name ${file} NAME)
    set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS ${name})
  endforeach()
  set(${var} ${ARGN} PARENT_SCOPE)
endfunction()

# plenvik_add_test(NAME LABEL label [LOCK resource] SOURCES ... LIBS ...)
# A GoogleTest executable whose cases are registered with ctest under the folder's label. With
# LOCK, no two of its runs (a case, the whole executable) overlap with each other or with any
# other test that names the same resource (something of the machine's that only one can hold).
function(plenvik_add_test name)
  cmake_parse_arguments(T "QML" "LABEL;TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE plenvik_test_main ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/bin")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(test_environment "PLENVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};PLENVIK_OUTPUT_DIR=${PLENVIK_OUTPUT_DIR}")
  set(lock)
  if(T_LOCK)
    set(lock RESOURCE_LOCK ${T_LOCK})
  endif()
  # The discovery hands its properties on as one flat list, so a property's value must be one
  # item: a second variable in ENVIRONMENT would be read as a property's name.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${lock}
    ENVIRONMENT "PLENVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "PLENVIK_OUTPUT_DIR=set:${PLENVIK_OUTPUT_DIR}")
  # The whole executable once more in one process, every case after the others: state that one
  # case leaves behind (a registration, a connection to a deleted object, a coroutine still
  # waiting) shows here and not in the per-case runs.
  add_test(NAME ${name}.whole COMMAND ${name})
  math(EXPR whole_timeout "${T_TIMEOUT} * 10")
  set_tests_properties(${name}.whole PROPERTIES
    LABELS "${T_LABEL};whole" TIMEOUT ${whole_timeout} ENVIRONMENT "${test_environment}" ${lock})
endfunction()

# plenvik_use_netlab(<target>)
# Builds the network lab of the core's tests (tests/core/netns/netlab.*: namespaces, the web,
# DNS and node servers) into <target>, with the paths of the programs and files it uses, and
# makes those before <target>. Runs as root only.
function(plenvik_use_netlab target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/netns/netlab.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/netns)
  target_compile_definitions(${target} PRIVATE
    PLENVIK_CORE_TEST_LIB="$<TARGET_FILE:core_for_tests>"
    PLENVIK_CORE_RUN="$<TARGET_FILE:plenvik-core-run>"
    PLENVIK_HIVE="$<TARGET_FILE:plenvik-hive>"
    PLENVIK_NETLAB="$<TARGET_FILE:plenvik-netlab>"
    PLENVIK_TEST_PKI="${CMAKE_BINARY_DIR}/tests/core/pki"
    PLENVIK_CORE_TEST_SETTINGS_FILE="${CMAKE_BINARY_DIR}/tests/core/core-settings.json")
  add_dependencies(${target} plenvik-netlab plenvik-hive core_test_pki)
endfunction()

# Links a static QML backing library into a target even under --as-needed, so that its types
# and resources are loaded.
function(plenvik_link_whole target)
  foreach(lib ${ARGN})
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

# plenvik_use_mimalloc(<target>)
# The executable <target> allocates with mimalloc (Debian's libmimalloc-dev) instead of glibc's
# malloc: as the executable's own dependency, ahead of libc, it serves malloc and free (and so
# new and delete) for every library of the process. Linked even under --as-needed, which would
# drop it, since the executable calls none of its functions by name.
function(plenvik_use_mimalloc target)
  find_package(mimalloc REQUIRED)
  target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed mimalloc -Wl,--pop-state)
endfunction()

# The code-signing team identifier that the application and the helper are signed for.
set(PLENVIK_TEAM_ID "QV7P424MAC" CACHE STRING "Code-signing team identifier (ten capital letters or digits)")

# plenvik_codesign(TARGET IDENTIFIER)
# Signs the target's file after each link with the build's key (TARGET_FILE.sig beside it).
function(plenvik_codesign target identifier)
  add_dependencies(${target} plenvik_signing_key)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND plenvik-codesign sign --key "${PLENVIK_SIGNING_KEY}" --identifier "${identifier}"
            --team "${PLENVIK_TEAM_ID}" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(plenvik_add_subfolders)
  file(GLOB parts LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(part ${parts})
    if(EXISTS "${part}/CMakeLists.txt")
      add_subdirectory(${part})
    endif()
  endforeach()
endfunction()
