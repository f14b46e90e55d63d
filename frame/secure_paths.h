// The path policy: host paths are an administrator's opt-in and, in secure
// mode, must lie inside the secure directories; network paths are mapped
// onto a base directory and confined beneath it.
#pragma once

#include "frame/confined_path.h"
#include "wire/zem_request_data.h"

// Builds the secure directory list (secure mode only): the temporary
// directory, host attribute temp_dir, and SecureDirectories from
// zem_settings.ini in qk_dat_dir, separated by ';'.
void load_secure_directories();
// Releases the list.
void free_secure_directories();
// The list as built, or null.
const char *secure_directories();

// 1 when path lies strictly inside one of the secure directories (compared
// case-sensitively, as the file system does) and has no "..", else 0.
int is_secure_path(const char *path);

// 1 to let the request through; 0 after reporting the refused local path
// (the caller answers the refusal with -51970).
int check_request_paths(const zem_request_data *record);

// True for "1", "yes", "true" and "on", in any case.
bool is_true_value(const char *value);
// Whether records with ZEM_FLAG_LOCAL_PATH go on to the path policy: in
// secure mode always (the secure directories judge them), else only while
// host attribute zem_allow_local_paths allows them.
bool host_paths_allowed();

// The path an action of the record works on: a store's destination (its
// source when the destination is empty), every other action's source.
const char *action_path(const zem_request_data *record, int action);

// The path policy for one action of a record, the same for every action:
//  - a host path (ZEM_FLAG_LOCAL_PATH) outside secure mode only while
//    zem_allow_local_paths allows it (-51984); in secure mode only inside the secure directories
//    (-51970) and confined beneath the one it names, elsewhere as it is;
//  - any other path is mapped onto netdir_path, or onto the temporary
//    directory with ZEM_FLAG_TEMP_BASE ('/' and '\' separate components,
//    empty and "." ones are dropped, one with ".." cannot be mapped:
//    -51970), and confined beneath that directory: links lead out of it only
//    while zem_follow_symlinks is a true value;
//  - a remove never names the directory a path is confined to (-51968).
// 0 with *out set; otherwise the code, reported with the path (-51991
// without arguments when memory ran out).
int resolve_request_path(const zem_request_data *record, int action, ConfinedPath *out);
