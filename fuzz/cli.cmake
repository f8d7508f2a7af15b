# The administrator shell's line editor: byte streams through a pipe in
# place of a terminal, with history and a completion hook.
set(cli_dir ${PROJECT_SOURCE_DIR}/admin-shell)
device_fuzz_target(NAME cli_editor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cli_editor.cpp ${cli_dir}/editor/editor.cpp ${cli_dir}/editor/history.cpp)
target_include_directories(cli_editor PRIVATE ${cli_dir}/editor)
