# The logging library's settings, log files, exit flush and fatal paths.
# Included from the top level after every folder is added, so the call path
# (base_log) and the libraries it builds on exist by now.
set(QEL_LOGX_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(base_logx
  ${QEL_LOGX_DIR}/log_flags.cc
  ${QEL_LOGX_DIR}/log_file.cc
  ${QEL_LOGX_DIR}/logflush.cc
  ${QEL_LOGX_DIR}/log_spam.cc)
target_link_libraries(base_logx
  PUBLIC base_log base_logsink base_flag base_init base_build base_stackdump base_core)

qel_test(base_log_flags_test SOURCES ${QEL_LOGX_DIR}/log_flags_test.cc LIBS base_logx)
qel_test(base_log_file_test SOURCES ${QEL_LOGX_DIR}/log_file_test.cc LIBS base_logx)
# The exit paths are watched from outside, in children that ran the
# program's ordered start-up (base/startup's probe).
qel_test(base_logflush_test SOURCES ${QEL_LOGX_DIR}/logflush_test.cc
  LIBS base_logx base_startup_testing)
target_compile_definitions(base_logflush_test PRIVATE
  QEL_STARTUP_PROBE="$<TARGET_FILE:startup_probe>")
add_dependencies(base_logflush_test startup_probe)
