# Run by `cmake --install` and CPack: writes the manual page and the service
# files for the final prefix, then installs them with the platform's files.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
set(TARNWICK_AGENT_PATH "${_prefix}/${TARNWICK_BINDIR}/tarnwick-agent")
set(TARNWICK_UNIT_PATH "${_prefix}/${TARNWICK_SYSTEMD_USER_UNIT_DIR}/tarnwick-agent.service")
set(TARNWICK_UDEV_PATH "${_prefix}/${TARNWICK_UDEV_RULES_DIR}/70-tarnwick-agent.rules")
set(TARNWICK_PLIST_PATH "${_prefix}/${TARNWICK_LAUNCHD_DIR}/app.tarnwick.print-agent.plist")

if(TARNWICK_PLATFORM STREQUAL "macos")
  set(TARNWICK_MAN_SERVICE_FILES ".TP\n.I ${TARNWICK_PLIST_PATH}\nThe launchd agent, to be copied to\n.IR ~/Library/LaunchAgents .\n.TP\n.I ~/Library/Logs/tarnwick-agent.log\nThe log of the agent when launchd runs it, rotated at 10 MiB: older lines are in\n.IR tarnwick-agent.log.1 .")
else()
  set(TARNWICK_MAN_SERVICE_FILES ".TP\n.I ${TARNWICK_UNIT_PATH}\nThe systemd user unit.\n.TP\n.I ${TARNWICK_UDEV_PATH}\nThe udev rule that gives the user at the seat, and the members of group lp,\naccess to USB receipt printers.")
endif()

# One directory per destination, so that installs running side by side do not mix.
string(MD5 _dest "$ENV{DESTDIR}|${_prefix}")
set(_stage "${TARNWICK_STAGE_DIR}/${_dest}")
file(MAKE_DIRECTORY "${_stage}")
configure_file("${TARNWICK_SOURCE_DIR}/packaging/tarnwick-agent.1.in" "${_stage}/tarnwick-agent.1" @ONLY)
file(INSTALL DESTINATION "${_prefix}/${TARNWICK_MANDIR}/man1" TYPE FILE FILES "${_stage}/tarnwick-agent.1")

if(TARNWICK_PLATFORM STREQUAL "macos")
  configure_file("${TARNWICK_SOURCE_DIR}/packaging/app.tarnwick.print-agent.plist.in"
                 "${_stage}/app.tarnwick.print-agent.plist" @ONLY)
  file(INSTALL DESTINATION "${_prefix}/${TARNWICK_LAUNCHD_DIR}" TYPE FILE
       FILES "${_stage}/app.tarnwick.print-agent.plist")
else()
  configure_file("${TARNWICK_SOURCE_DIR}/packaging/tarnwick-agent.service.in"
                 "${_stage}/tarnwick-agent.service" @ONLY)
  file(INSTALL DESTINATION "${_prefix}/${TARNWICK_SYSTEMD_USER_UNIT_DIR}" TYPE FILE
       FILES "${_stage}/tarnwick-agent.service")
  file(INSTALL DESTINATION "${_prefix}/${TARNWICK_UDEV_RULES_DIR}" TYPE FILE
       FILES "${TARNWICK_SOURCE_DIR}/packaging/70-tarnwick-agent.rules")
endif()

file(REMOVE_RECURSE "${_stage}")
