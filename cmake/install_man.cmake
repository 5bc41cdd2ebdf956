# Run at install time (cmake --install, or CPack's staging install): a man
# page, the docs' directory it names as they are installed under this
# prefix, gzipped as Debian keeps man pages. The pages are written with the
# Debian path, /usr/share/doc/vantor, which the prefix replaces.
# In: page (the page's source), name, work (a directory of the build), docdir
# and mandir (relative to the prefix).
file(READ "${page}" text)
string(REPLACE "/usr/share/doc/vantor" "${CMAKE_INSTALL_PREFIX}/${docdir}" text "${text}")
file(MAKE_DIRECTORY "${work}")
file(WRITE "${work}/${name}.1" "${text}")
execute_process(COMMAND gzip -n -9 -f "${work}/${name}.1" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of the man page ${name}.1 failed (${status})")
endif()
file(INSTALL "${work}/${name}.1.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${mandir}/man1")
