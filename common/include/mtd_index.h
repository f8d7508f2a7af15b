// The number of an MTD partition, looked up by its name in /proc/mtd.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The partition number 0 to 9 of the partition called `name`, or a negative
// code: -1 when /proc/mtd cannot be opened or holds no such partition, -2 when
// it cannot be examined, -100 when a line of the table has another layout
// (two-digit partition numbers included).
int mtd_index_by_name(const char *name);

#ifdef __cplusplus
}
#endif
