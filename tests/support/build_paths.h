#pragma once
// Paths of this build that test programs read, each behind a macro of the
// same name in capitals (VEXTRA_COLLECTOR_PATH is vextra_collector_path).
// The build defines the ones a program uses in a source of its own
// (cmake/BuildPaths.cmake); a source tests the macro, as before, to know
// whether its program was given that path.

extern const char vextra_collector_path[];
extern const char vextra_postgres_server_script[];
extern const char vextra_library_path[];
extern const char vextra_linux_crash_host[];
extern const char vextra_web_pages_output[];
extern const char vextra_shipped_library[];
extern const char vextra_shipped_debug_file[];
extern const char vextra_source_dir[];
extern const char vextra_fuzz_dir[];
