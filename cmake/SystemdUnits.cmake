# Installs systemd units where the install-time prefix says: for /usr the
# folder where the system's systemd looks for units of packages
# (systemdsystemunitdir of systemd.pc, /lib/systemd/system on Debian 12, that
# folder when systemd.pc is missing); under any other prefix below it, where
# systemd does not look, with a message that says so. The choice is made when
# installing, so that "cmake --install --prefix X" keeps the units under X.
# KELMO_SYSTEMD_UNIT_DIR, when given, is used as it is.
set(KELMO_SYSTEMD_UNIT_DIR "" CACHE PATH "Where systemd units are installed (empty: chosen from the install prefix)")
# Build trees configured before this rule cached the configure-time choice
# for a prefix other than /usr; that choice is made when installing now.
if(KELMO_SYSTEMD_UNIT_DIR STREQUAL "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(KELMO_SYSTEMD_UNIT_DIR "" CACHE PATH "Where systemd units are installed (empty: chosen from the install prefix)" FORCE)
endif()

find_package(PkgConfig QUIET)
set(kelmo_package_unit_dir "/lib/systemd/system")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(kelmo_pc_unit_dir systemd systemdsystemunitdir)
  if(kelmo_pc_unit_dir)
    set(kelmo_package_unit_dir "${kelmo_pc_unit_dir}")
  endif()
endif()

# Units given as NAME.in templates are configured when installing, so that
# their ExecStart names the binaries under the prefix they are installed
# with, also for "cmake --install --prefix X" on a tree configured for
# another prefix.
function(kelmo_install_units)
  set(files "")
  set(templates "")
  foreach(file ${ARGN})
    get_filename_component(path "${file}" ABSOLUTE)
    if(path MATCHES "\\.in$")
      string(APPEND templates " \"${path}\"")
    else()
      string(APPEND files " \"${path}\"")
    endif()
  endforeach()
  set(configured "${CMAKE_CURRENT_BINARY_DIR}/units-for-install")
  install(CODE "
    set(kelmo_units \"${KELMO_SYSTEMD_UNIT_DIR}\")
    if(NOT kelmo_units)
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(kelmo_units \"${kelmo_package_unit_dir}\")
      else()
        set(kelmo_units \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
        message(STATUS \"systemd units installed under \${kelmo_units}, where systemd does not look: link them with 'systemctl link', or install with the prefix /usr\")
      endif()
    endif()
    set(CMAKE_INSTALL_FULL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${CMAKE_INSTALL_FULL_BINDIR}\")
      set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${CMAKE_INSTALL_FULL_BINDIR}\")
    endif()
    set(kelmo_unit_files ${files})
    foreach(template ${templates})
      get_filename_component(name \"\${template}\" NAME)
      string(REGEX REPLACE \"[.]in$\" \"\" name \"\${name}\")
      configure_file(\"\${template}\" \"${configured}/\${name}\" @ONLY)
      list(APPEND kelmo_unit_files \"${configured}/\${name}\")
    endforeach()
    file(INSTALL DESTINATION \"\${kelmo_units}\" TYPE FILE FILES \${kelmo_unit_files})
  ")
endfunction()
