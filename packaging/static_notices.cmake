# Writes the notices of the static executable: every file that its link took
# from the system, by the link map that ld wrote, grouped by the Debian
# package that owns it, with that package's version and its copyright file
# (/usr/share/doc/PKG/copyright: copyright holders and licences), then the
# texts of the licences that those files refer to by their place on a Debian
# system, which other systems do not have. Run at build time, after each
# link (cmake/static.cmake), so it names the versions that were linked.
#
#   cmake -DMAP=FILE -DOUTPUT=FILE -DVERSION=V -DCONTACT=TEXT -DSYSTEM=TEXT
#         -DDPKG_QUERY=dpkg-query [-DCROSS_ARCH=ARCH] [-DSYSROOT=DIR]
#         -P static_notices.cmake
#
# CROSS_ARCH: the Debian architecture of a cross build
# (scripts/cross-build.sh), whose build command the notices give.
# SYSROOT: that build's sysroot of unpacked ARCH packages, with a dpkg
# database of its own (DIR/var/lib/dpkg): a file under DIR is looked up
# there, by its path inside DIR, and its package's copyright file is read
# from DIR.
cmake_minimum_required(VERSION 3.20...3.25)

foreach(var MAP OUTPUT VERSION CONTACT SYSTEM DPKG_QUERY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "static_notices.cmake: ${var} is not set")
  endif()
endforeach()

# The inputs of the link from outside the build tree: the object files that
# it loaded by absolute path (the C library's start files, the compiler's)
# and each archive of which it took members. Archives that it only searched
# appear in LOAD lines alone and are left out; so is the build tree's own
# code, named by paths relative to the directory of the link (the map's),
# but for the sysroot, which a cross build tree holds (CMake names the
# libraries there by relative paths too).
file(STRINGS "${MAP}" lines REGEX "^([^ (]+\\.a\\(|LOAD /[^ ]+\\.o$)")
get_filename_component(link_dir "${MAP}" DIRECTORY)
set(inputs "")
foreach(line IN LISTS lines)
  if(line MATCHES "^LOAD (/[^ ]+\\.o)$")
    file(REAL_PATH "${CMAKE_MATCH_1}" path)
  elseif(line MATCHES "^([^ (]+\\.a)\\(")
    set(path "${CMAKE_MATCH_1}")
    if(NOT IS_ABSOLUTE "${path}")
      if(NOT SYSROOT)
        continue()
      endif()
      file(REAL_PATH "${path}" path BASE_DIRECTORY "${link_dir}")
      string(FIND "${path}" "${SYSROOT}/" at)
      if(NOT at EQUAL 0)
        continue()
      endif()
    endif()
    file(REAL_PATH "${path}" path)
  endif()
  list(APPEND inputs "${path}")
endforeach()
list(REMOVE_DUPLICATES inputs)
list(SORT inputs)
if(NOT inputs)
  message(FATAL_ERROR "static_notices.cmake: ${MAP} names no input of the link")
endif()

# The root and dpkg-query's options of `path`: the sysroot's database for a
# file under SYSROOT (its path there in `inside_var`), else the machine's.
function(database_of path root_var query_var inside_var)
  set(root "")
  set(query "${DPKG_QUERY}")
  set(inside "${path}")
  if(SYSROOT)
    string(FIND "${path}" "${SYSROOT}/" at)
    if(at EQUAL 0)
      string(LENGTH "${SYSROOT}" length)
      set(root "${SYSROOT}")
      list(APPEND query "--admindir=${SYSROOT}/var/lib/dpkg")
      string(SUBSTRING "${path}" ${length} -1 inside)
    endif()
  endif()
  set(${root_var} "${root}" PARENT_SCOPE)
  set(${query_var} "${query}" PARENT_SCOPE)
  set(${inside_var} "${inside}" PARENT_SCOPE)
endfunction()

# The Debian package that owns `path`, as dpkg-query -S names it (with its
# architecture); under merged /usr dpkg may know the file by either path.
function(owner_of path out_var)
  database_of("${path}" root query path)
  set(candidates "${path}")
  if(path MATCHES "^/usr(/.*)$")
    list(APPEND candidates "${CMAKE_MATCH_1}")
  endif()
  foreach(candidate IN LISTS candidates)
    execute_process(COMMAND ${query} -S "${candidate}"
                    OUTPUT_VARIABLE found ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND found MATCHES "^([^ ,:]+(:[a-z0-9]+)?)(, [^:]+)?: ")
      set(${out_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "static_notices.cmake: no Debian package owns ${path}, "
                      "which the static link took: its notice is unknown")
endfunction()

# One section per copyright file: packages of the same source share one.
set(sections "")
foreach(path IN LISTS inputs)
  owner_of("${path}" package)
  database_of("${path}" root query inside)
  execute_process(
    COMMAND ${query} -W
            "-f=\${Package}|\${Version}|\${source:Package}|\${source:Version}"
            "${package}"
    OUTPUT_VARIABLE fields RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "static_notices.cmake: dpkg-query -W ${package} failed")
  endif()
  string(REPLACE "|" ";" fields "${fields}")
  list(GET fields 0 name)
  list(GET fields 1 version)
  list(GET fields 2 source)
  list(GET fields 3 source_version)
  set(copyright "/usr/share/doc/${name}/copyright")
  if(NOT EXISTS "${root}${copyright}")
    message(FATAL_ERROR "static_notices.cmake: ${root}${copyright} is missing "
                        "(package ${name}, which owns ${path})")
  endif()
  file(REAL_PATH "${root}${copyright}" real)
  string(MAKE_C_IDENTIFIER "${real}" id)
  if(NOT id IN_LIST sections)
    list(APPEND sections ${id})
    set(${id}_copyright "${copyright}")
    set(${id}_root "${root}")
    set(${id}_source "${source} ${source_version}")
    set(${id}_packages "")
    set(${id}_files "")
  endif()
  list(APPEND ${id}_packages "${name} ${version}")
  list(REMOVE_DUPLICATES ${id}_packages)
  get_filename_component(file "${path}" NAME)
  list(APPEND ${id}_files "${file}")
  list(REMOVE_DUPLICATES ${id}_files)
endforeach()

# In the order of the source packages' names.
set(order "")
foreach(id IN LISTS sections)
  list(APPEND order "${${id}_source}|${id}")
endforeach()
list(SORT order)
list(TRANSFORM order REPLACE "^.*[|]" "")
set(sections ${order})

set(rule "========================================================================")
set(thin "------------------------------------------------------------------------")
set(text "Libraries linked into crau-unpack ${VERSION} (${SYSTEM}, static build)

The executable bin/crau-unpack of this tarball holds code of the libraries
below, taken from the static libraries and start files of the Debian
packages named, at the versions named. crau-unpack itself is under the
Apache License 2.0 (LICENSE, beside this file). Each library's copyright
holders and licences follow, as the copyright file of its Debian package
gives them; the texts of the licences that those files refer to under
/usr/share/common-licenses are at the end.

")
foreach(id IN LISTS sections)
  list(LENGTH ${id}_packages count)
  set(packages_are "Debian package:")
  if(count GREATER 1)
    set(packages_are "Debian packages:")
  endif()
  list(JOIN ${id}_packages ", " packages)
  list(JOIN ${id}_files ", " files)
  string(APPEND text "  ${${id}_source}\n    ${packages_are} ${packages}\n"
                     "    files linked: ${files}\n")
endforeach()

# glibc's licence, the LGPL, asks more of an executable that holds the
# library's code: the means to link it again with a modified glibc.
set(libc "")
foreach(path IN LISTS inputs)
  if(path MATCHES "/libc\\.a$")
    set(libc "${path}")
  endif()
endforeach()
if(libc)
  if(CROSS_ARCH)
    set(build_commands "    scripts/cross-build.sh ${CROSS_ARCH} build-static -DCRAU_STATIC=ON")
  else()
    set(build_commands "    scripts/install-deps.sh build
    cmake -S . -B build-static -DCMAKE_BUILD_TYPE=Release -DCRAU_STATIC=ON
    cmake --build build-static")
  endif()
  string(APPEND text "
Relinking with a modified C library

The GNU C Library (glibc) is under the GNU Lesser General Public License,
version 2.1 or later. Of an executable that holds code of the library, as
this one does, that licence asks that its user can link it again with a
modified version of the library. crau-unpack meets it with its complete
source code, free software under the Apache License 2.0, available from
its developers:

    ${CONTACT}

On Debian 12, from the root of that source, these commands build the
static executable again (build-static/crau-unpack), linked with the C
library that the machine has in ${libc}, so that
a modified glibc installed there is the one linked in:

${build_commands}

The source code of each library above is that of its Debian source
package, at the version named (apt-get source PACKAGE=VERSION).
")
endif()

set(references "")
foreach(id IN LISTS sections)
  file(READ "${${id}_root}${${id}_copyright}" copyright)
  list(JOIN ${id}_packages ", " packages)
  string(APPEND text "\n${rule}\n${${id}_source}: ${${id}_copyright}\n"
                     "(${packages})\n${rule}\n\n${copyright}")
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9+-]+(\\.[0-9]+)*"
         found "${copyright}")
  list(APPEND references ${found})
endforeach()
list(REMOVE_DUPLICATES references)
list(SORT references)

# Each text once, under every name by which the copyright files refer to it
# (GPL is GPL-3 by a symbolic link).
set(texts "")
foreach(reference IN LISTS references)
  if(NOT EXISTS "${reference}")
    message(FATAL_ERROR "static_notices.cmake: ${reference} is missing")
  endif()
  file(REAL_PATH "${reference}" real)
  string(MAKE_C_IDENTIFIER "${real}" id)
  if(NOT id IN_LIST texts)
    list(APPEND texts ${id})
    set(${id}_file "${real}")
    set(${id}_names "")
  endif()
  list(APPEND ${id}_names "${reference}")
endforeach()
string(APPEND text "\n${rule}\nLicence texts referred to above\n${rule}\n")
foreach(id IN LISTS texts)
  list(JOIN ${id}_names ", " names)
  file(READ "${${id}_file}" licence)
  string(APPEND text "\n${thin}\n${names}\n${thin}\n\n${licence}")
endforeach()

file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
