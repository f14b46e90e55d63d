// The parts that interrupted stores left beside their targets, for a
// resume. Each is removed once it has been kept for zem_part_keep_hours
// (24 when absent or not a whole number from 1 on), at a tick of the
// service's purge clock; a part that a store is writing then is left. At
// most kKeptPartsTracked are tracked: past that the oldest goes early.
// Parts left by an earlier run of the host are not tracked. Service thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/confined_path.h"

inline constexpr size_t kKeptPartsTracked = 65536;
inline constexpr int kDefaultPartKeepHours = 24;

// Notes the part `part_name` beside `target`, kept from now on.
void note_kept_part(const ConfinedPath &target, const std::string &part_name);
// Advances the clock to now_ms and removes the parts kept long enough.
void expire_kept_parts(int64_t now_ms);
// Forgets every part (the parts themselves stay): the service stops.
void forget_kept_parts();
// The setting zem_part_keep_hours.
int part_keep_hours();
