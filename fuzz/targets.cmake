# The fuzz targets, each as <name>:<library layer it links>. <name>_fuzz.cpp becomes fuzz_<name>
# in the libFuzzer build (fuzz/CMakeLists.txt) and fuzz_replay_<name> in the test build
# (tests/CMakeLists.txt), which replays fuzz/corpus/<name>/.
set(KERV_FUZZ_TARGETS
    timefmt:kerv_support
    json_read:kerv_support
    config:kerv_store
    singbox_lists:kerv_singbox
    logstream:kerv_tracking
    stats:kerv_tracking
    sync_panel:kerv_sync
    api:kerv_api)
