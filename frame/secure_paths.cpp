#include "frame/secure_paths.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "corvel.h"
#include "frame/host_binding.h"
#include "frame/zem_report.h"
#include "tessel.h"
#include "trellis.h"

static char *g_secure_dirs = nullptr;

static std::string temporary_directory()
{
    char buffer[4096];
    if (os_get_tmp_dir(-1, 0, buffer, sizeof buffer) != OS_STATUS_SUCCESS) return "/tmp";
    return buffer;
}

static char *copy_to_block(const std::string &text)
{
    char *block = static_cast<char *>(maw_malloc(text.size() + 1));
    if (block) std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

// SecureDirectories from zem_settings.ini in qk_dat_dir, or "" when absent.
static std::string settings_secure_directories()
{
    const char *dat_dir = zem_get_attrib("qk_dat_dir");
    if (!dat_dir) return {};
    const std::string settings = std::string(dat_dir) + '/' + "zem_settings.ini";
    if (!os_is_file_exist(settings.c_str())) return {};
    std::string value;
    if (tessel *reader = new_tessel()) {
        if (tessel_add_ini_file_source(reader, settings.c_str()) == 0) {
            const char *found = tessel_get_attrib_val(reader, nullptr, nullptr, "SecureDirectories");
            if (found) value = found;
        }
        delete_tessel(reader);
    }
    return value;
}

void load_secure_directories()
{
    free_secure_directories();
    std::string list = temporary_directory();
#ifndef ZEM_LEGACY_BUILD
    // The older build knows only the system temporary directory.
    const char *temp_dir = zem_get_attrib("temp_dir");
    if (temp_dir && *temp_dir) list += std::string(";") + temp_dir;
#endif
    const std::string configured = settings_secure_directories();
    if (!configured.empty()) list += ";" + configured;
    g_secure_dirs = copy_to_block(list);
}

void free_secure_directories()
{
    maw_free(g_secure_dirs);
    g_secure_dirs = nullptr;
}

const char *secure_directories()
{
    return g_secure_dirs;
}

// The first secure directory that path lies strictly inside, in *directory;
// false when there is none.
static bool find_secure_directory(const char *path, std::string *directory)
{
    if (!path || !g_secure_dirs) return false;
    if (os_strstr(path, "..")) return false;
    char *copy = os_strdup(g_secure_dirs);
    if (!copy) return false;
    bool found = false;
    for (char *entry = os_strtok(copy, ";"); entry; entry = os_strtok(nullptr, ";")) {
        // The entry with a separator appended must prefix the path exactly:
        // the directory itself is not inside it, and /Data is not /data.
        const std::string prefix = std::string(entry) + '/';
        if (std::strncmp(prefix.c_str(), path, prefix.size()) == 0) {
            *directory = entry;
            found = true;
            break;
        }
    }
    os_strdup_free(copy);
    return found;
}

int is_secure_path(const char *path)
{
    std::string directory;
    return find_secure_directory(path, &directory) ? 1 : 0;
}

const char *action_path(const zem_request_data *record, int action)
{
    if (action == ZEM_STORE && record->destination && *record->destination) return record->destination;
    return record->source;
}

int check_request_paths(const zem_request_data *record)
{
    if (!(record->flags & ZEM_FLAG_LOCAL_PATH)) return 1;
    const char *path = action_path(record, record->action);
    if (is_secure_path(path)) return 1;
    zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_SECURE, path ? path : "", 0);
    return 0;
}

bool is_true_value(const char *value)
{
    if (!value) return false;
    for (const char *yes : {"1", "yes", "true", "on"})
        if (strcasecmp(value, yes) == 0) return true;
    return false;
}

static bool host_is_secure()
{
    return g_binding_a && g_binding_a->api && g_binding_a->api->host_is_secure_mode &&
           g_binding_a->api->host_is_secure_mode();
}

bool host_paths_allowed()
{
    // Secure mode is itself the administrator's opt-in: its secure
    // directories judge host paths, without a second setting.
    return host_is_secure() || is_true_value(zem_get_attrib("zem_allow_local_paths"));
}

static bool follow_links_out()
{
    return is_true_value(zem_get_attrib("zem_follow_symlinks"));
}

// The components of a network path below its base, joined with '/'.
static int map_components(const char *path, std::string *relative)
{
    char *mapped = nullptr;
    // Mapped onto the root, the result is '/' followed by the components.
    const os_status status = os_qknetpath_create_net_path(path, "/", &mapped, os_get_current_os_type());
    if (status != OS_STATUS_SUCCESS || !mapped) {
        maw_free(mapped);
        if (status == OS_STATUS_BAD_PATH) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_SECURE, path, 0);
            return ZEM_RC_NOT_SECURE;
        }
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NO_MEMORY, 0);
        return ZEM_RC_NO_MEMORY;
    }
    relative->assign(mapped + 1);
    maw_free(mapped);
    return 0;
}

int resolve_request_path(const zem_request_data *record, int action, ConfinedPath *out)
{
    const char *given = action_path(record, action);
    const char *path = given ? given : "";
    if (record->flags & ZEM_FLAG_LOCAL_PATH) {
        if (!host_paths_allowed()) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_HOST_PATHS_REFUSED, path, 0);
            return ZEM_RC_HOST_PATHS_REFUSED;
        }
        if (!host_is_secure()) {
            *out = ConfinedPath::host(path);
            return 0;
        }
        // In secure mode a host path stays beneath the secure directory it
        // names, links included, as a network path stays beneath its base.
        std::string directory;
        if (!find_secure_directory(path, &directory)) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_SECURE, path, 0);
            return ZEM_RC_NOT_SECURE;
        }
        *out = ConfinedPath::beneath(directory, path + directory.size() + 1, follow_links_out());
        if (action == ZEM_REMOVE && out->names_base()) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_REMOVE_BASE_REFUSED, out->shown().c_str(), 0);
            return ZEM_RC_REMOVE_BASE_REFUSED;
        }
        return 0;
    }
    std::string base;
    if (record->flags & ZEM_FLAG_TEMP_BASE) {
        // Only beneath a folder the administrator named: the host's own
        // temporary directory holds other programs' files.
        const char *named = zem_get_attrib("zem_temp_base");
        if (!named || !*named) {
            zem_report(ZEM_MSG_ERROR, ZEM_RC_TEMP_BASE_REFUSED, path, 0);
            return ZEM_RC_TEMP_BASE_REFUSED;
        }
        base = named;
    } else {
        const char *netdir = zem_netdir_path();
        base = netdir ? netdir : "";
    }
    if (base.empty()) {
        // Nothing to confine to: as a path that cannot be mapped.
        zem_report(ZEM_MSG_ERROR, ZEM_RC_NOT_SECURE, path, 0);
        return ZEM_RC_NOT_SECURE;
    }
    std::string relative;
    if (const int failure = map_components(path, &relative)) return failure;
    *out = ConfinedPath::beneath(base, relative, follow_links_out());
    if (action == ZEM_REMOVE && out->names_base()) {
        zem_report(ZEM_MSG_ERROR, ZEM_RC_REMOVE_BASE_REFUSED, out->shown().c_str(), 0);
        return ZEM_RC_REMOVE_BASE_REFUSED;
    }
    return 0;
}
