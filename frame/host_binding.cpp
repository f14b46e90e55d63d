/*
 * Holds the module's host state and reads host attributes through binding A. Plain and
 * range-checked integer readers are built on zem_get_attrib.
 */
#include "frame/host_binding.h"

#include <cerrno>
#include <cstdlib>

zem_handle g_host_handle = 0;
const host_api *g_host_api = nullptr;
host_binding *g_binding_a = nullptr;
host_binding *g_binding_b = nullptr;
const char *g_netdir_path = nullptr;

const char *zem_get_attrib(const char *name)
{
    // Before init any link may be missing, so this returns null instead of calling through it.
    if (!g_binding_a || !g_binding_a->api || !g_binding_a->api->host_get_attrib) return nullptr;
    return g_binding_a->api->host_get_attrib(g_binding_a->handle, name);
}

int zem_attrib_int(const char *name)
{
    const char *value = zem_get_attrib(name);
    return value ? std::atoi(value) : 0;
}

int zem_attrib_whole(const char *name, long low, long high, int fallback)
{
    const char *value = zem_get_attrib(name);
    if (!value || !*value) return fallback;
    errno = 0;
    char *end = nullptr;
    const long number = std::strtol(value, &end, 10);
    // Trailing text such as "12x", ERANGE overflow and values outside low..high all give fallback.
    // Leading spaces pass, since strtol skips them.
    if (errno != 0 || *end != '\0' || number < low || number > high) return fallback;
    return static_cast<int>(number);
}

const char *zem_netdir_path()
{
    return g_netdir_path;
}
