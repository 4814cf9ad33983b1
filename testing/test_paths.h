#pragma once
// The paths a test program finds its checkout and helper programs by. They differ from one
// clone to the next, so the build writes them into one small source of the tree's own
// (vt_test_paths in cmake/vt.cmake) and hands every test program this header and the names
// (VT_SOURCE_DIR and the others) of the ones it uses: a path in a compile command would make
// each object differ between clones, and ccache could share none of them.
namespace vt::test_paths {

extern const char source_dir[];
extern const char drive_source_dir[];  // source_dir through Wine's drive Z:
extern const char fake_daw_plugin[];
extern const char clap_host[];
extern const char clap_module[];
extern const char session_peer[];
extern const char test_client[];
extern const char crash_child[];

}  // namespace vt::test_paths
