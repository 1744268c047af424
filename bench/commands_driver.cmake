# Stand-in for quorvale-invoke while the command table does not yet run
# download_file and hash_sha1; bench/hash and bench/download prefer the harness.
add_executable(qv_bench_commands commands_driver.cpp)
target_link_libraries(qv_bench_commands PRIVATE qv_commands qv_warnings)
