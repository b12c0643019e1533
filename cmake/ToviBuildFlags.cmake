# Compiler and linker settings for every tree; what makes a fresh build quick.

# Line tables only: backtraces, sanitizer and valgrind reports still name file and line, while
# full debug info made the Linux tree 2 GB and its links slow.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

# lld links the many test programs several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TOVI_LINKER_LLD)
if(TOVI_LINKER_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# tovi_unity_build(<target>...)
# The libraries' sources compiled a batch to a unit, which parses the shared headers once per
# batch. Names with internal linkage must then differ within a batch: a clash of definitions
# fails the build, and a file whose helpers share a name with another's (an overload would
# change which one a call picks) is compiled alone, see tovi_unity_alone.
function(tovi_unity_build)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      tovi_unity_warnings(${target})
    endif()
  endforeach()
endfunction()

# GCC takes a source included into the unit for a header: a coroutine frame holding a type of
# the file's anonymous namespace would then warn.
function(tovi_unity_warnings target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# tovi_unity_groups(<target> GROUP <file name>... [GROUP <file name>...]...)
# A unity build of <target> in the groups given, each file by its name without the folder; the
# target's other files are compiled one by one.
function(tovi_unity_groups target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  tovi_unity_warnings(${target})
  set(group 0)
  foreach(item IN LISTS ARGN)
    if(item STREQUAL "GROUP")
      math(EXPR group "${group} + 1")
      continue()
    endif()
    foreach(source IN LISTS sources)
      get_filename_component(name ${source} NAME)
      if(name STREQUAL item)
        # A relative name would be taken from this file's folder, not the target's: the group
        # would then name a file that does not exist, and every file compile on its own.
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${folder})
        set_source_files_properties(${path} DIRECTORY ${folder}
                                    PROPERTIES UNITY_GROUP ${target}_${group})
      endif()
    endforeach()
  endforeach()
endfunction()

# tovi_unity_generated(<target> <regex> <batch>)
# The target's generated sources whose paths match <regex>, <batch> files a unit, in a unity
# build of groups (tovi_unity_groups); its other files are left as they are.
function(tovi_unity_generated target regex batch)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(count 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "${regex}")
      math(EXPR group "${count} / ${batch}")
      math(EXPR count "${count} + 1")
      set_source_files_properties(${source} DIRECTORY ${folder}
                                  PROPERTIES UNITY_GROUP ${target}_generated_${group})
    endif()
  endforeach()
endfunction()

# tovi_unity_alone(<folder> <file>...)
# Sources of <folder> (relative to it) compiled on their own in a unity build.
function(tovi_unity_alone folder)
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/${folder}/ OUTPUT_VARIABLE files)
  set_source_files_properties(${files} DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
