# install_update and recover_update: a release staged beside the install folder and
# swapped in by journalled renames, recovered at every start.
target_sources(qv_commands PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/install_update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stage_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swap_journal.cpp)
target_link_libraries(qv_commands PRIVATE qv_zip)
