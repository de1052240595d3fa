# The build's identity for `korvi-mcp -version`: the commit
# (`git rev-parse --short HEAD`, "unknown" outside a git checkout) and the
# build date (UTC, YYYY-MM-DD): SOURCE_DATE_EPOCH when set, else the commit's
# date, never the time of the build, so that the same tree gives the same
# bytes. "unknown" when there is neither.
#
# Included by the top-level CMakeLists.txt (korvi_build_info), or run as a
# script to print what a configure would take:
#   cmake -DSOURCE_DIR=<tree> -P cmake/build-info.cmake   ->  <commit> <date>

function(korvi_build_info source_dir out_commit out_date)
  set(commit unknown)
  set(commit_epoch "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                    WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
      set(commit ${out})
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct HEAD
                      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND out MATCHES "^[0-9]+$")
        set(commit_epoch ${out})
      endif()
    endif()
  endif()
  set(date unknown)
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself; without it the commit's
  # time stands in for a moment.
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    string(TIMESTAMP date "%Y-%m-%d" UTC)
  elseif(NOT commit_epoch STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_epoch})
    string(TIMESTAMP date "%Y-%m-%d" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out_commit} ${commit} PARENT_SCOPE)
  set(${out_date} ${date} PARENT_SCOPE)
endfunction()

# The files whose change moves HEAD (a commit, a checkout), so that a
# configured build notices a new commit and configures again.
function(korvi_build_info_depends source_dir out_files)
  set(files "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    # HEAD itself, and the branch it names (a commit moves that one).
    set(refs HEAD)
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                    WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE branch RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT branch STREQUAL "")
      list(APPEND refs ${branch})
    endif()
    foreach(ref ${refs})
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${ref}
                      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE path RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND EXISTS "${path}")
        list(APPEND files "${path}")
      endif()
    endforeach()
  endif()
  set(${out_files} ${files} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  korvi_build_info("${SOURCE_DIR}" commit date)
  message("${commit} ${date}")
endif()
